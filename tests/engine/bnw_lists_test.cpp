// The engine's media lists by media mode and tray options, the layout predicates and the
// rotation of the working device list.
#include "engine/bnw_lists.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine_test_util.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "media/kio_ancillary_tray.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin_ele.h"
#include "media/kio_trash_tray.h"
#include "records/parcel.h"

using namespace engine_test;
using strings = std::vector<std::string>;

// One machine is rebuilt for each row, so a list that kept anything from the row before would fail
// the next comparison. Tags are compared in order, which also fixes the order of the media within
// a list.
TEST(engine_lists, EachModeAndTraySwitchGivesItsLists) {
  struct row {
    media_switches s;
    strings sources, sinks, ng;
    std::string ancillary;  // "" none
    bool tray_as_trash;
  };
  // The two tray switches act together with the mode. In Tray-to-Tray the ancillary switch alone
  // gives AncTray as ancillary tray and NG1 for failed chips; with tray-as-trash added, AncTray
  // becomes the NG sink, no ancillary tray is left and is_tray_as_trash stays false. In
  // TapeIn-to-TapeOut the same switch turns Tray itself into the NG sink. Tray-to-TapeOut ignores
  // the ancillary switch.
  const std::vector<row> rows = {
      {{"TapeIn-to-Tray"}, {"TapeIn1", "TapeIn2"}, {"Tray"}, {"NG1"}, "", false},
      {{"TapeIn-to-TapeOut", false, true}, {"TapeIn1", "TapeIn2"}, {"TapeOut1"}, {"Tray"}, "", true},
      {{"Tray-to-Tray", true, false}, {"Tray"}, {"Tray"}, {"NG1"}, "AncTray", false},
      {{"Tray-to-Tray", true, true}, {"Tray"}, {"Tray"}, {"AncTray"}, "", false},
      {{"Tray-to-TapeOut", true, false}, {"Tray"}, {"TapeOut1"}, {"NG1"}, "", false},
      {{"TubeIn-to-TubeOut"}, {"TubeIn1"}, {"TubeOut1"}, {"NG1"}, "", false},
  };
  engine_machine machine(rows[0].s);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.s.mode + (r.s.use_ancillary_tray ? " ancillary" : "") + (r.s.tray_as_trash ? " tray-as-trash" : ""));
    machine.rebuild(r.s);
    EXPECT_EQ(tags(io_sources()), r.sources);
    EXPECT_EQ(tags(io_sinks()), r.sinks);
    EXPECT_EQ(tags(io_ng_sinks()), r.ng);
    EXPECT_EQ(bnw_ancillary_tray() ? bnw_ancillary_tray()->KioTag() : "", r.ancillary);
    EXPECT_EQ(is_tray_as_trash(), r.tray_as_trash);
    // This depends on the mode alone: both Tray-to-Tray rows expect true, whatever their switches.
    EXPECT_EQ(its_standalone_tray(), r.s.mode == "Tray-to-Tray");
    EXPECT_EQ(tags(io_devices()), (strings{"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"}));
    EXPECT_EQ(tags(io_devices_in_use()), tags(io_devices()));
    EXPECT_EQ(io_nozzles().size(), 4u);
  }
  // Lists left empty (the option refuses a mode outside the known ones, so the lists are
  // emptied here): the first-element predicates say no and nothing is routed.
  io_sources_set({});
  io_sinks_set({});
  EXPECT_FALSE(f_source_is_autotray());
  EXPECT_FALSE(f_source_is_manual_tray());
  EXPECT_FALSE(f_autotray_standalone());
  EXPECT_FALSE(sink_will_full());
  // The NG list still holds NG1 from the last row, so a passed chip without a sink raises and is
  // not sent to the NG tray instead.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid ng/code", [] { f_sink_for_code(0); }));
}

// The lists are set by hand with a single medium and no machine is built, so the answers can come
// only from that medium's type and the mode option.
TEST(engine_lists, TheFirstSourceAndSinkPredicatesTellTheTrayKindsApart) {
  media_test::media_env env;
  struct row {
    const char* what;
    std::shared_ptr<CKio> first;
    bool autotray, manual;
  };
  // An automatic tray answers yes to both predicates. Code that must treat the two kinds
  // differently has to ask f_source_is_autotray, as f_source_is_manual_tray alone does not
  // separate them.
  const std::vector<row> rows = {
      {"manual", std::make_shared<CManualTray>("MT", "Tray"), false, true},
      {"automatic", std::make_shared<CAutoTray>("AT", "Tray"), true, true},
      {"ancillary", std::make_shared<CAncillaryTray>("AncTray", "AncTray"), false, true},
      {"trash", std::make_shared<CTrashTray>("NG1", "NG1"), false, true},
      {"tape", std::make_shared<CTapeIn_air>("TapeIn1/air", "TapeIn1"), false, false},
  };
  options_set_machine_io("Tray-to-Tray");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    io_sources_set({r.first});
    io_sinks_set({r.first});
    EXPECT_EQ(f_source_is_autotray(), r.autotray);
    EXPECT_EQ(f_source_is_manual_tray(), r.manual);
    EXPECT_EQ(f_autotray_standalone(), r.autotray);
  }
  // The source is still the tape input of the last row, so the automatic tray now stands on the
  // sink side only, and the mode is no longer tray to tray.
  options_set_machine_io("Tray-to-TapeOut");
  io_sinks_set({std::make_shared<CAutoTray>("AT", "Tray")});
  EXPECT_FALSE(f_autotray_standalone());
  // The lists outlive the test, so the media made here are taken out before their environment
  // goes.
  io_sources_set({});
  io_sinks_set({});
}

TEST(engine_lists, TheWorkingListTurnsPastAFirstDeviceWithoutAFinishedChip) {
  engine_machine machine;
  const auto devices = ka_devices();
  const auto a1 = devices.at("A1"), a2 = devices.at("A2"), b1 = devices.at("B1");
  io_devices_in_use_set({a1, a2, b1});
  // One call turns the list by one place at most: A2 holds no chip either, yet it comes out first.
  io_devices_in_use_rotate();
  EXPECT_EQ(tags(io_devices_in_use()), (strings{"A2", "B1", "A1"}));

  // A1 first again, now holding a programmed chip: it stays first. A chip without a result
  // is not finished.
  io_devices_in_use_set({a1, a2, b1});
  const auto socket = a1->GetSlotMap().begin()->second;
  CParcel chip;
  // The socket gets only the chip's id, so the status set on the chip further down is seen without
  // loading it again.
  socket->Load(chip.id());
  io_devices_in_use_rotate();
  EXPECT_EQ(tags(io_devices_in_use()), (strings{"A2", "B1", "A1"}));
  // The call above moved A1 to the end, so the order is set again before the case where A1 must
  // stay.
  io_devices_in_use_set({a1, a2, b1});
  chip.set_status_code(0);
  io_devices_in_use_rotate();
  EXPECT_EQ(tags(io_devices_in_use()), (strings{"A1", "A2", "B1"}));
  // The chip is destroyed before the socket and the machine, being declared after them, so the
  // socket is emptied first.
  socket->Unload();

  io_devices_in_use_set({});
  EXPECT_TRUE(io_devices_in_use_rotate().empty());
}

// Three threads read while this one replaces and turns the lists. The test has no exact count to
// compare; it asks that no read meets a half-replaced list and that the lists are whole at the
// end.
TEST(engine_lists, ReadersOnSeveralThreadsWhileTheListsAreRebuilt) {
  engine_machine machine(media_switches{"Tray-to-Tray", true, false});
  std::atomic<bool> done{false};
  std::atomic<int64_t> seen{0};
  // As a status route and a script read them: every part of every list, and the predicates.
  auto reader = [&] {
    while (!done) {
      // The sum is kept local and added to the shared counter once a pass. Reading the tags makes
      // each pass go into the media themselves and not just count pointers.
      int64_t n = 0;
      for (const auto& d : io_devices()) n += d ? static_cast<int64_t>(d->KioTag().size()) : 0;
      for (const auto& d : io_devices_in_use()) n += d ? 1 : 0;
      for (auto* list : {&io_sources, &io_sinks, &io_ng_sinks})
        for (const auto& m : (*list)()) n += m ? static_cast<int64_t>(m->KioTag().size()) : 0;
      if (const auto tray = bnw_ancillary_tray()) n += static_cast<int64_t>(tray->KioTag().size());
      n += f_source_is_manual_tray() ? 1 : 0;
      seen += n;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  // The set-up replaces every list, and the engine turns its working list in between.
  for (int round = 0; round < 300; ++round) {
    bnw::bnw_setup();
    io_devices_in_use_rotate();
  }
  done = true;
  // Every thread must be joined before the vector goes, as destroying a joinable std::thread ends
  // the process. For the same reason nothing between start and join may return early.
  for (auto& t : readers) t.join();
  EXPECT_GT(seen.load(), 0);
  // Each device appears once after 300 set-ups: a set-up replaces the list and does not append to
  // it.
  EXPECT_EQ(tags(io_devices()), (strings{"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"}));
  EXPECT_EQ(tags(io_sources()), strings{"Tray"});
  EXPECT_EQ(tags(io_ng_sinks()), strings{"NG1"});
}

// The set-up runs with an environment but no devices or media. Queries answer with an empty list,
// null, zero or a plain yes or no, while calls that need a target raise.
TEST(engine_lists, AMachineNotBuiltGivesEmptyListsNoughtsAndErrorsNeverACrash) {
  media_test::media_env env;
  options_set_machine_io("Tray-to-Tray");
  bnw::bnw_setup();
  EXPECT_TRUE(io_devices().empty());
  EXPECT_TRUE(io_sources().empty());
  EXPECT_TRUE(io_sinks().empty());
  EXPECT_TRUE(io_ng_sinks().empty());
  EXPECT_FALSE(bnw_ancillary_tray());
  EXPECT_TRUE(io_nozzles().empty());
  EXPECT_EQ(f_devices_remnant(), 0);
  EXPECT_EQ(f_count_valid_sockets_all(), 0);
  EXPECT_EQ(f_count_used_nozzles(), 0);
  EXPECT_FALSE(f_device_placeable(nullptr));
  EXPECT_EQ(f_socket_mask_loaded(nullptr), 0u);
  EXPECT_FALSE(sink_will_full());
  // With no source at all this is true, so a yes does not prove that there ever was a source to
  // empty.
  EXPECT_TRUE(f_source_empty_all());
  EXPECT_FALSE(f_cell_by_name("Tray_A1"));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid ng/code", [] { f_sink_for_code(0); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid ng/code", [] { f_sink_for_code(1); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid pointer", [] { f_head_to_zero(); }));
  bnw_light_error();  // no alarm: nothing
  EXPECT_TRUE(bnw_reset());
  EXPECT_TRUE(io_devices_in_use_rotate().empty());
}
