// The pick of finished chips from a device's sockets on the card library stand-in: the single
// failed pick, chips left behind by a multi-nozzle pick, the offsets of the chips measured
// against the reference pair, stale records on nozzles and a destination slot named by a pair.
#include "run/brave_output_pick.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "head/head_fixture.h"
#include "input_fixture.h"
#include "media/ka_socket.h"
#include "peer_sim.h"
#include "records/parcel.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace input_test;

namespace {

// A four-nozzle "S4" machine on the card stand-in, every nozzle and socket at one point.
struct out_pick_machine : input_machine {
  out_pick_machine() : input_machine(setup()) {
    // The tests set where chips are with chip_under() and where the nozzles and sockets stand with
    // set_org(). With all origins equal here, each pair starts with no offset against any other,
    // and a test moves only the origins it cares about.
    machine_conf.nozzle_vacuum_test = false;
    for (const auto& n : ka_nozzles()) n->set_org(0, 0, 0);
    for (const auto& [name, s] : device("A1")->GetSlotMap()) s->set_org(100, 50, 10);
    // The calls made while building the machine are dropped, so a test can read an empty journal
    // as proof that nothing moved.
    head_test::journal_clear();
  }
  static machine_setup setup() {
    machine_setup s;
    s.model = "tq05";
    s.io_model = "S4";
    s.card = machine_test::card::sim;
    return s;
  }
};

// Gives the index of the first call beginning with `start`, or -1. Callers that compare two
// indexes first check that the earlier one was found, since -1 would pass as "before" anything.
long out_first_call(const std::vector<std::string>& journal, const std::string& start) {
  for (size_t i = 0; i < journal.size(); ++i)
    if (journal[i].rfind(start, 0) == 0) return static_cast<long>(i);
  return -1;
}

// Pairs nozzle(0) with S1 up to nozzle(3) with S4, with no destination slot. The first entry is
// the reference pair for the offsets.
output_plan_t out_four_pairs() {
  output_plan_t plan;
  const char* names[4] = {"S1", "S2", "S3", "S4"};
  for (size_t i = 0; i < 4; ++i) plan.push_back({nozzle(i), socket("A1", names[i]), nullptr});
  return plan;
}

}  // namespace

TEST(brave_output_pick, ASingleFailedPickRaisesOrMarksTheSocketBad) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipping" : "raising");
    out_pick_machine machine;
    options_set_auto_skip_failed_socket(skip);
    const int64_t id = load(socket("A1", "S3"), 0);
    const output_plan_t plan{{nozzle(2), socket("A1", "S3"), nullptr}};
    log_capture log;
    const raised r = catch_botex([&] { output_pick_pairs(plan); });
    if (skip) {
      EXPECT_FALSE(r.thrown);
      // The skip only leaves a pending mark: IsBad() stays false until Sync_Bad() takes it over.
      // Code that reads the socket straight after the pick still sees it as good.
      EXPECT_FALSE(socket("A1", "S3")->IsBad());
      socket("A1", "S3")->Sync_Bad();
      EXPECT_TRUE(socket("A1", "S3")->IsBad());
    } else {
      EXPECT_EQ(r.code, BE_SENSOR);
      // The payload counts nozzles from 0, so this is nozzle(2), the one paired with S3.
      EXPECT_EQ(r.payload["nozzle"].asInt(), 2);
      EXPECT_EQ(r.payload["slot"].asString(), "S3");
      EXPECT_EQ(r.payload["io"].asString(), device("A1")->KioTag());
      EXPECT_TRUE(log.contains("Nozzle: 2"));
    }
    // Raised or skipped, the record stays with the socket and the nozzle stays empty, so the books
    // match where the chip really is.
    ASSERT_TRUE(socket("A1", "S3")->Payload());
    EXPECT_EQ(socket("A1", "S3")->Payload()->id(), id);
    EXPECT_FALSE(nozzle(2)->Payload());
    options_set_auto_skip_failed_socket(false);
    // Clearing the mark is pending in the same way as setting it, so it needs its own Sync_Bad()
    // to take effect.
    socket("A1", "S3")->MarkBad(false);
    socket("A1", "S3")->Sync_Bad();
  }
}

TEST(brave_output_pick, AnEmptyNozzleInATripLeavesItsChipAndTheOthersGetOffsetsFromTheReference) {
  struct row {
    const char* what;
    size_t empty;
  };
  // The second row leaves the reference nozzle itself without a chip: the others must still be
  // measured against the first pair's positions, whether or not that pair picked anything.
  for (const row& r : {row{"the third nozzle empty", 2}, row{"the reference nozzle empty", 0}}) {
    SCOPED_TRACE(r.what);
    out_pick_machine machine;
    const auto plan = out_four_pairs();
    // Each socket 18 mm further in X, each nozzle 18 mm further back: no offset but in Y.
    for (size_t i = 0; i < 4; ++i) {
      // For the third pair the socket is 36 further in X and the nozzle 36 back, which adds up to
      // 0, while Y is 52 against 50. Its chip gets the offset (0, 2, 0).
      plan[i].slot->set_org(100 + 18.0 * static_cast<double>(i), 50 + static_cast<double>(i), 10);
      plan[i].nozzle->set_org(-18.0 * static_cast<double>(i), 0, 0);
    }
    std::vector<int64_t> ids;
    for (const auto& entry : plan) ids.push_back(load(entry.slot, 0));
    // A value the calculation would not give here. The first chip must still carry it afterwards,
    // which shows that the reference chip's offset is left alone and not written as zero.
    CParcel(ids[0]).set_offset(ka_point_t(7, 7, 7));
    for (size_t i = 0; i < 4; ++i)
      if (i != r.empty) head_test::chip_under(static_cast<int>(i) + 1);  // the stand-in counts nozzles from 1
    // In a trip of several nozzles a missed chip does not raise, unlike the single failed pick:
    // its record just stays in its socket.
    EXPECT_NO_THROW(output_pick_pairs(plan));
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      if (i == r.empty) {
        EXPECT_FALSE(plan[i].nozzle->Payload());
        ASSERT_TRUE(plan[i].slot->Payload());
        EXPECT_EQ(plan[i].slot->Payload()->id(), ids[i]);
        continue;
      }
      ASSERT_TRUE(plan[i].nozzle->Payload());
      EXPECT_EQ(plan[i].nozzle->Payload()->id(), ids[i]);
      EXPECT_FALSE(plan[i].slot->Payload());
      const ka_point_t offset = plan[i].nozzle->Payload()->get_offset();
      const ka_point_t expected = i == 0 ? ka_point_t(7, 7, 7) : ka_point_t(0, static_cast<double>(i), 0);
      EXPECT_DOUBLE_EQ(offset.x(), expected.x());
      EXPECT_DOUBLE_EQ(offset.y(), expected.y());
      EXPECT_DOUBLE_EQ(offset.z(), expected.z());
    }
  }
}

TEST(brave_output_pick, TheOffsetAddsTheSocketAndNozzleDistancesInXYAndSubtractsInZ) {
  out_pick_machine machine;
  struct row {
    ka_point_t s, n, s0, n0, offset;
  };
  // In the second row Y is (60 - 50) + (2 - 0) = 12 and Z is (12 - 10) - (1 - 0) = 1. In the third
  // X is (90 - 100) + (3 - 1) = -8 and Z is 0 - (-2) = 2. The first row's 18 and -18 cancel out.
  for (const row& r : {row{{118, 50, 10}, {-18, 0, 0}, {100, 50, 10}, {0, 0, 0}, {0, 0, 0}},
                       row{{100, 60, 12}, {0, 2, 1}, {100, 50, 10}, {0, 0, 0}, {0, 12, 1}},
                       row{{90, 50, 10}, {3, 0, -2}, {100, 50, 10}, {1, 0, 0}, {-8, 0, 2}}}) {
    socket("A1", "S2")->set_org(r.s.x(), r.s.y(), r.s.z());
    nozzle(1)->set_org(r.n.x(), r.n.y(), r.n.z());
    socket("A1", "S1")->set_org(r.s0.x(), r.s0.y(), r.s0.z());
    nozzle(0)->set_org(r.n0.x(), r.n0.y(), r.n0.z());
    const ka_point_t got =
        output_multipick_offset("A1", *socket("A1", "S2"), *nozzle(1), *socket("A1", "S1"), *nozzle(0), 5);
    EXPECT_DOUBLE_EQ(got.x(), r.offset.x());
    EXPECT_DOUBLE_EQ(got.y(), r.offset.y());
    EXPECT_DOUBLE_EQ(got.z(), r.offset.z());
  }
}

TEST(brave_output_pick, AStaleRecordOnANozzleIsDroppedAndADestinationSlotIsRecorded) {
  out_pick_machine machine;
  // A record on the nozzle with no chip under it yet. The pick has to log and drop it, or the
  // nozzle would be booked with the wrong id.
  const int64_t stale = load(nozzle(0), 0);
  const int64_t id = load(socket("A1", "S1"), 0);
  const auto destination = ka_nozzles().back();  // any positioned slot
  head_test::chip_under(1);
  log_capture log;
  output_pick_pairs({{nozzle(0), socket("A1", "S1"), destination}});
  EXPECT_TRUE(log.contains("Found payload inside:" + nozzle(0)->GetSlotName() + ":" + std::to_string(stale)));
  ASSERT_TRUE(nozzle(0)->Payload());
  EXPECT_EQ(nozzle(0)->Payload()->id(), id);
  // The record keeps the destination by its node name, so any slot that has one serves here, even
  // a nozzle.
  EXPECT_EQ(nozzle(0)->Payload()->get_dest_slot(), destination->node_name());
}

TEST(brave_output_pick, AnEmptyPlanMovesNothing) {
  out_pick_machine machine;
  EXPECT_NO_THROW(output_pick_pairs({}));
  EXPECT_NO_THROW(output_nozzleto_socket({}));
  EXPECT_NO_THROW(output_pickfrom_socket({}));
  EXPECT_TRUE(head_test::calls_of("cmmSxMoveTo").empty());
}

TEST(brave_output_pick, EveryNozzleStartsTurningBeforeTheTravelAndThePickIsAtTheFirstSocketsHeightPlusTheGap) {
  out_pick_machine machine;
  options_set_motion_pp_pick_gap_at_socket(1.5);
  load(socket("A1", "S1"), 0);
  load(socket("A1", "S2"), 0);
  head_test::chip_under(1);
  head_test::chip_under(2);
  output_pick_pairs({{nozzle(0), socket("A1", "S1"), nullptr}, {nozzle(1), socket("A1", "S2"), nullptr}});
  // Put back before the first fatal assertion, which would otherwise leave the test early with the
  // gap still set for those that follow.
  options_reset_motion_pp_pick_gap_at_socket();
  const auto journal = head_test::journal_calls();
  const long line = out_first_call(journal, "cmmIxLineTo(");
  ASSERT_GE(line, 0);
  // The turns of the two nozzles not in the trip are started too.
  for (int axis : {4, 5, 6, 7}) {
    SCOPED_TRACE(axis);
    const long turn = out_first_call(journal, fmt::format("cmmCfgSetSpeedPattern({},", axis));
    ASSERT_GE(turn, 0);
    EXPECT_LT(turn, line);
  }
  // Socket height 10 plus gap 1.5, times 1000, gives 11500.0 as the position asked of axis 2.
  EXPECT_GE(out_first_call(journal, fmt::format("cmmSxMoveTo(2,{:.1f},0)", (10 + 1.5) * 1000)), 0);
  EXPECT_TRUE(nozzle(0)->Payload() && nozzle(1)->Payload());
}

TEST(brave_output_pick, ADeviceWorkerHeldPastItsDeadlineEndsThePickAfterTheHeadHasMoved) {
  // Declared before the machine and so destroyed after it: the device worker may still be talking
  // to this server while the machine is taken down.
  peersim::server peers;
  const uint16_t port = peers.add_peer("dev", "device");
  out_pick_machine machine;
  machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
  machine_conf.device_pincheck_timeout = 100;
  // The device application keeps the ready question unanswered until it is reset.
  peersim::answer silent;
  silent.act = peersim::answer::action::hold;
  peers.set_default("dev", "A1/ready", silent);
  options_set_skip_ready_check(0);
  for (const auto& [name, s] : device("A1")->GetSlotMap()) std::dynamic_pointer_cast<CSocket>(s)->hunger_set(1);
  device("A1")->Ready();
  // The pick may start only once the question has reached the peer. Otherwise the worker might not
  // be held yet and the deadline would not be what ends the pick.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : peers.log())
      if (e.target.find("A1/ready") != std::string::npos) return true;
    return false;
  }));

  const int64_t id = load(socket("A1", "S1"), 0);
  // A chip is there to be taken, so the raise below cannot come from a failed pick.
  head_test::chip_under(1);
  head_test::journal_clear();
  const raised r = catch_botex([] { output_pick_pairs({{nozzle(0), socket("A1", "S1"), nullptr}}); });
  EXPECT_EQ(r.code, BE_DEVICE);
  EXPECT_EQ(r.payload["device"].asString(), "A1");
  EXPECT_EQ(r.payload["info"].asString(), "Timedout while doing cleaning;");
  EXPECT_GE(out_first_call(head_test::journal_calls(), "cmmIxLineTo("), 0) << "the head went over the socket first";
  ASSERT_TRUE(socket("A1", "S1")->Payload());
  EXPECT_EQ(socket("A1", "S1")->Payload()->id(), id);
  EXPECT_FALSE(nozzle(0)->Payload());

  // Releases the held question, which lets the worker finish. The join is awaited here so that no
  // worker is left when the machine is destroyed.
  peers.reset();
  EXPECT_TRUE(eventually([&] { return device("A1")->Timed_Join(); }));
}
