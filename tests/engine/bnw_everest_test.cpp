// Height correction with a head whose probe, picks and places the test scripts: the order of
// its steps (tape inputs, the reference chip, the one socket, the tape output, the chip back),
// where the chip comes from, what a failure leaves, what a refusing head may never leave behind;
// then the height spread over each kind of medium.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ka_head_parse.h"
#include "engine/bnw_cali.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_everest.h"
#include "engine/service_fixture.h"
#include "head/ka_nozzle.h"
#include "media/kio_reelin.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "support/log_capture.h"

using namespace service_test;

namespace {

std::vector<std::shared_ptr<CSlot>> cells_of(const std::shared_ptr<CKio>& medium) { return medium->key_cells(); }

std::string node(const std::shared_ptr<CSlot>& slot) { return slot->node_name(); }

// Tape inputs and a tape output, A1 and A2 in the device application; a chip is seen in every
// slot; the machine's head replaced by the scripted one.
struct heights : service_machine {
  heights() : service_machine({"TapeIn-to-TapeOut"}) {
    chips_everywhere(vision);
    hwinfo(json(R"({"A1": {"device": "P1", "adapter": {"adapter": "X"}},
                    "A2": {"device": "P2", "adapter": {"adapter": "X"}}})"));
    // Distinct places, so that every slot's own X and Y show.
    int i = 0;
    for (const auto& [site, d] : ka_devices())
      for (const auto& [name, s] : d->GetSlotMap()) s->set_org(10.0 + i, 20.0 + i, 6.0), ++i;
    for (const std::shared_ptr<CKio>& m : {std::shared_ptr<CKio>(ka_reelin1()), std::shared_ptr<CKio>(ka_reelin2()),
                                          std::shared_ptr<CKio>(ka_reelout())})
      if (m)
        for (const auto& c : m->key_cells()) c->set_org(100.0 + i, 50.0 + i, 8.0), ++i;
  }
  std::shared_ptr<scripted_head> head() { return swap.head; }
  // A calibration in this process: with only A2 in use, A2's sockets get positions, A1 none.
  void calibrate_a2() {
    use(*device("A1"), false);
    const auto e = run(cali_start);
    EXPECT_FALSE(e) << info_of(e);
    use(*device("A1"), true);
  }
  head_swap swap;
};

}  // namespace

// Without a calibration the tape inputs are measured and the chip taken, then the device step
// refuses; the chip goes back all the same and "end" is written.
TEST(EverRun, InAFreshProcessItMeasuresTheTapesThenAsksForACalibration) {
  heights m;
  const auto tape = ka_reelin1();
  ASSERT_TRUE(tape);
  if (const auto second = ka_reelin2()) use(*second, false);
  const auto first = cells_of(tape).front();
  const auto error = run(ever_start);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, BE_GENERIC);
  EXPECT_EQ(info_of(error), "Please do calibration first.");
  const Json::Value r = ever_info_json();
  for (const auto& c : cells_of(tape)) EXPECT_TRUE(r[tape->KioTag()][c->GetSlotName()].isMember("delta")) << node(c);
  EXPECT_TRUE(r["end"].isIntegral());
  EXPECT_FALSE(r.isMember("error")) << "no slot failed";
  std::vector<std::string> expected;
  for (const auto& c : cells_of(tape)) expected.push_back("probe " + node(c));
  expected.push_back("pick " + node(first));
  expected.push_back("place " + node(first));
  EXPECT_EQ(m.head()->trace(), expected);
  for (const auto& c : m.head()->calls()) {
    EXPECT_EQ(c.nozzle, 0);
  }
}

// After a calibration: every tape input cell measured, the chip taken from the first, the first
// socket that calibrated well (A2's first: A1 was out of the calibration) placed into, measured
// and picked from, its height given to every socket of every device; each tape output cell
// placed into, measured (but an unused one), picked from; the chip back. The probe's limit is
// the slot's Z + 2.0.
TEST(EverRun, MeasuresOneSocketForAllAndEveryTapeOutputCell) {
  heights m;
  m.calibrate_a2();
  if (const auto second = ka_reelin2()) use(*second, false);
  const auto tape = ka_reelin1();
  const auto out = ka_reelout();
  ASSERT_TRUE(out);
  const auto outs = cells_of(out);
  ASSERT_GE(outs.size(), 3u);
  use(*out, false);  // visited all the same
  use(*outs[1], false);
  const auto first = cells_of(tape).front();
  const auto a2_first = device("A2")->key_cells().front();
  m.head()->heights[node(a2_first)] = 3.25;
  for (std::size_t k = 0; k < outs.size(); ++k) m.head()->heights[node(outs[k])] = 7.0 + static_cast<double>(k);
  std::map<std::string, std::pair<double, double>> xy;
  position_events events;
  for (const auto& [site, d] : ka_devices())
    for (const auto& s : d->key_cells()) xy[node(s)] = {s->x(), s->y()}, events.watch(s);

  const auto error = run(ever_start);
  ASSERT_FALSE(error) << info_of(error);

  std::vector<std::string> expected;
  for (const auto& c : cells_of(tape)) expected.push_back("probe " + node(c));
  expected.push_back("pick " + node(first));
  for (const char* step : {"place ", "probe ", "pick "}) expected.push_back(step + node(a2_first));
  for (const auto& c : outs) {
    expected.push_back("place " + node(c));
    if (c != outs[1]) expected.push_back("probe " + node(c));
    expected.push_back("pick " + node(c));
  }
  expected.push_back("place " + node(first));
  EXPECT_EQ(m.head()->trace(), expected);
  for (const auto& c : m.head()->calls())
    if (c.what == "probe" && c.node == node(a2_first)) EXPECT_EQ(c.limit, 6.0 + 2.0);

  for (const auto& [site, d] : ka_devices())
    for (const auto& s : d->key_cells()) {
      SCOPED_TRACE(node(s));
      EXPECT_EQ(s->z(), 3.25);
      EXPECT_EQ(std::make_pair(s->x(), s->y()), xy[node(s)]);
      EXPECT_EQ(events.count(s), s == a2_first ? 2 : 1);
    }
  const Json::Value r = ever_info_json();
  EXPECT_EQ(r["A2"].getMemberNames(), std::vector<std::string>{a2_first->GetSlotName()});
  EXPECT_FALSE(r.isMember("A1"));
  EXPECT_EQ(r["A2"][a2_first->GetSlotName()]["new_ord"].asString(),
            f_point_text(ka_point_t(xy[node(a2_first)].first, xy[node(a2_first)].second, 3.25)));
  EXPECT_EQ(r["A2"][a2_first->GetSlotName()]["delta"], "0.000 0.000 -2.750");
  EXPECT_EQ(r[out->KioTag()][outs[1]->GetSlotName()], json(R"({"error": "no_used"})"));
  EXPECT_EQ(ka_point_parse(r[out->KioTag()][outs[0]->GetSlotName()]["new_ord"].asString())->z(), 7.0);
  const double last = 7.0 + static_cast<double>(outs.size() - 1);
  for (const auto& c : outs) EXPECT_EQ(c->z(), last) << node(c);
}

// A calibration that placed no socket well leaves nothing to measure there; the run ends
// normally after the tape output.
TEST(EverRun, NoSocketCalibratedWellMeasuresNoSocket) {
  heights m;
  m.hwinfo(json("{}"));
  EXPECT_FALSE(run(cali_start));
  const auto error = run(ever_start);
  EXPECT_FALSE(error) << info_of(error);
  for (const auto& t : m.head()->trace()) EXPECT_EQ(t.find(" A"), std::string::npos) << t;
  EXPECT_FALSE(ever_info_json().isMember("A1"));
}

// Tape input 1 out of use is not measured, yet gives the chip when its first cell passed in an
// earlier run; tape input 2 gives it only when tape input 1's first cell has not passed.
TEST(EverRun, WhereTheReferenceChipComesFrom) {
  heights m;
  const auto one = ka_reelin1(), two = ka_reelin2();
  ASSERT_TRUE(one);
  ASSERT_TRUE(two) << "tq05a has two tape inputs";
  const auto first1 = cells_of(one).front(), first2 = cells_of(two).front();
  EXPECT_TRUE(run(ever_start));  // both measured; no calibration yet
  ASSERT_TRUE(ever_cell_passed(first1));

  use(*one, false);
  m.head()->heights.clear();
  const auto before = m.head()->calls().size();
  EXPECT_TRUE(run(ever_start));
  const auto calls = m.head()->calls();
  std::vector<std::string> second_run;
  for (std::size_t k = before; k < calls.size(); ++k) second_run.push_back(calls[k].what + " " + calls[k].node);
  for (const auto& c : cells_of(one))
    EXPECT_EQ(std::count(second_run.begin(), second_run.end(), "probe " + node(c)), 0) << node(c);
  EXPECT_EQ(second_run[second_run.size() - 2], "pick " + node(first1));

  use(*one, true);
  use(*first1, false);  // its entry now says "no_used": not passed
  const auto before3 = m.head()->calls().size();
  EXPECT_TRUE(run(ever_start));
  EXPECT_FALSE(ever_cell_passed(first1));
  const auto calls3 = m.head()->calls();
  EXPECT_EQ(calls3.back().what + " " + calls3.back().node, "place " + node(first2));
  EXPECT_GT(calls3.size(), before3);
}

// A slot where the camera sees no chip fails, here at the tape output; the chip still goes
// back to its cell. A stop asked for before a probe ends the run there.
TEST(EverRun, NoChipSeenAndAStopBeforeAProbe) {
  heights m;
  m.calibrate_a2();
  if (const auto second = ka_reelin2()) use(*second, false);
  const auto first = cells_of(ka_reelin1()).front();
  const auto outs = cells_of(ka_reelout());
  m.vision.answer_always("output_cell", match(0, 0, true, 0.05));  // the empty slot matches well
  auto error = run(ever_start);
  ASSERT_TRUE(error);
  EXPECT_EQ(info_of(error), "there isn't a chip inside the slot.");
  Json::Value r = ever_info_json();
  EXPECT_EQ(r[ka_reelout()->KioTag()][outs[0]->GetSlotName()], json(R"({"error": "no_pass"})"));
  EXPECT_EQ(r["error"], BE_GENERIC);
  EXPECT_EQ(r["error_message"].asString(), botex_text(*error));
  EXPECT_EQ(m.head()->trace().back(), "place " + node(first));

  // The stop is asked for once tape input 1's cell has its height; tape input 2's is not probed.
  chips_everywhere(m.vision);
  const auto two = ka_reelin2();
  ASSERT_TRUE(two);
  use(*two, true);
  boost::signals2::scoped_connection c = first->sig.connect([&](sig_s<SLOT_SIG> s) {
    if (s.code == SS_POSITION) bnw_request_pause();
  });
  const auto probes_before = m.head()->calls().size();
  error = run(ever_start);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, BE_NONERROR);
  EXPECT_EQ(info_of(error), "User requested a stop");
  r = ever_info_json();
  EXPECT_EQ(r[two->KioTag()][cells_of(two).front()->GetSlotName()], json(R"({"error": "no_pass"})"));
  const auto calls = m.head()->calls();
  ASSERT_EQ(calls.size(), probes_before + 1);
  EXPECT_EQ(calls.back().what + " " + calls.back().node, "probe " + node(first));
}

// A head that refuses or does nothing: the run ends with the slot named, and no height is
// stored that was never measured. A failing return of the chip while an earlier error unwinds
// is only logged; on the normal path it ends the run.
TEST(EverRun, AHeadThatRefusesNeverLeavesAnInventedHeight) {
  heights m;
  m.calibrate_a2();
  if (const auto second = ka_reelin2()) use(*second, false);
  const auto first = cells_of(ka_reelin1()).front();
  const auto a2_first = device("A2")->key_cells().front();
  struct row {
    const char* name;
    std::function<void(scripted_head&)> script;
    std::string error;
    std::shared_ptr<CSlot> untouched;  // keeps its Z
  };
  const std::vector<row> rows = {
      {"probe refuses", [](scripted_head& h) { h.probe_refuses = true; }, "Failed to probe height at " + node(first) + ".", first},
      {"probe leaves no height", [](scripted_head& h) { h.probe_leaves_nothing = true; },
       "Failed to probe height at " + node(first) + ".", first},
      {"probe raises", [](scripted_head& h) { h.probe_raises = true; }, "probe failed", first},
      {"pick refuses", [](scripted_head& h) { h.pick_refuses = true; }, "Failed to pick at " + node(first) + ".", a2_first},
      {"pick comes up empty", [](scripted_head& h) { h.pick_empty = true; }, "Failed to pick at " + node(first) + ".", a2_first},
      {"place refuses", [&](scripted_head& h) { h.place_fails_at = node(a2_first); },
       "Failed to place at " + node(a2_first) + ".", a2_first},
      {"return refuses", [&](scripted_head& h) { h.place_fails_at = node(first); }, "Failed to place at " + node(first) + ".", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    head_swap fresh;
    r.script(*fresh.head);
    const double z = r.untouched ? r.untouched->z() : 0;
    const auto error = run(ever_start);
    ASSERT_TRUE(error);
    EXPECT_EQ(info_of(error), r.error);
    if (r.untouched) EXPECT_EQ(r.untouched->z(), z);
    if (r.untouched == first) {
      EXPECT_EQ(ever_info_json()[ka_reelin1()->KioTag()][first->GetSlotName()], json(R"({"error": "no_pass"})"));
    }
  }
  // The place into the socket fails and the chip's return fails too: the first error ends the run.
  head_swap both;
  both.head->place_fails_at = node(first);
  {
    log_capture log;
    // Fail the device step by a socket where the camera sees nothing.
    m.vision.answer_always("socket_cell", match(0, 0, true, 0.05));
    const auto error = run(ever_start);
    ASSERT_TRUE(error);
    EXPECT_EQ(info_of(error), "there isn't a chip inside the slot.");
    EXPECT_TRUE(log.contains("the reference chip's return failed"));
  }
}

// No nozzle: the run refuses before anything moves.
TEST(EverRun, NoNozzleRefusesBeforeAnythingMoves) {
  heights m;
  const auto nozzles = ka_nozzles();
  ka_nozzles_set({});
  const auto error = run(ever_start);
  ka_nozzles_set(nozzles);
  ASSERT_TRUE(error);
  EXPECT_EQ(info_of(error), "abnormal nozzle number.");
  EXPECT_TRUE(m.head()->calls().empty());
  EXPECT_TRUE(ever_info_json()["end"].isIntegral());
}

// The height spread, one row per kind of medium a measured slot may belong to.
TEST(EverSpread, AMeasuredHeightReachesTheSlotsThatShareIt) {
  engine_test::engine_machine machine;
  struct row {
    const char* layout;
    std::function<std::shared_ptr<CKio>()> medium;
    bool all_sockets;  // the receivers are every socket of every device, else the medium's key cells
    bool none;         // nothing receives it
  };
  const std::vector<row> rows = {
      {"Tray-to-Tray", [] { return std::shared_ptr<CKio>(ka_devices().at("A1")); }, true, false},
      {"Tray-to-Tray", [] { return std::shared_ptr<CKio>(ka_tray()); }, false, false},
      {"TubeIn-to-TubeOut", [] { return std::shared_ptr<CKio>(ka_tubeout()); }, false, false},
      {"TubeIn-to-TubeOut", [] { return std::shared_ptr<CKio>(ka_tubein()); }, false, false},
      {"TapeIn-to-TapeOut", [] { return std::shared_ptr<CKio>(ka_reelout()); }, false, false},
      {"TapeIn-to-TapeOut", [] { return std::shared_ptr<CKio>(ka_reelin1()); }, false, true},
  };
  for (const auto& r : rows) {
    machine.rebuild({r.layout});
    const auto medium = r.medium();
    ASSERT_TRUE(medium) << r.layout;
    SCOPED_TRACE(std::string(r.layout) + " " + medium->KioTag());
    std::vector<std::shared_ptr<CSlot>> every;
    for (const auto& [site, d] : ka_devices())
      for (const auto& [name, s] : d->GetSlotMap()) every.push_back(s);
    for (const std::shared_ptr<CKio>& m : {std::shared_ptr<CKio>(ka_tray()), std::shared_ptr<CKio>(ka_tubein()),
                                          std::shared_ptr<CKio>(ka_tubeout()), std::shared_ptr<CKio>(ka_reelin1()),
                                          std::shared_ptr<CKio>(ka_reelout())})
      if (m)
        for (const auto& c : m->key_cells()) every.push_back(c);
    int i = 0;
    std::map<std::string, ka_point_t> before;
    for (const auto& s : every) s->set_org(10.0 + i, 30.0 + i, 4.0), ++i;
    const auto source = medium->key_cells().back();
    source->set_org(source->x(), source->y(), 9.5);
    position_events events;
    for (const auto& s : every) {
      before[node(s)] = ka_point_t(s->x(), s->y(), s->z());
      events.watch(s);
    }
    ever_spread_height(source);
    const auto cells = medium->key_cells();
    for (const auto& s : every) {
      SCOPED_TRACE(node(s));
      const bool receives = !r.none && (r.all_sockets ? s->GetKio().lock().get() != nullptr &&
                                                             dynamic_cast<CKaDevice*>(s->GetKio().lock().get()) != nullptr
                                                       : std::find(cells.begin(), cells.end(), s) != cells.end());
      EXPECT_EQ(s->x(), before[node(s)].x());
      EXPECT_EQ(s->y(), before[node(s)].y());
      EXPECT_EQ(s->z(), receives ? 9.5 : before[node(s)].z());
      if (receives)
        EXPECT_GE(events.count(s), 1);
      else
        EXPECT_EQ(events.count(s), 0);
    }
  }
}
