#pragma once
// Shared by the output placing's and the output stage's tests: media that record the calls the
// run makes of them, put in place of the machine's output and NG places for one test, and the
// routing of result codes to them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/bnw_lists.h"
#include "engine/bnw_timer.h"
#include "input_fixture.h"
#include "lua/scriptify.h"
#include "media/media_fixture.h"
#include "run/brave_seams.h"
#include "support/lua_test_util.h"

namespace output_test {

// A medium of four cells that records its placing calls ("BeginPlace", "BeginCellPlace 1
// Cell1", ...) and the colours its slots take, with a place angle of its own.
class placing_medium : public media_test::test_kio {
 public:
  using test_kio::test_kio;

  static std::shared_ptr<placing_medium> make(const std::string& tag, double angle = 0.0) {
    auto m = std::make_shared<placing_medium>(tag, tag);
    m->cells = 4;
    m->conf_load();
    // Every cell empty and where the head reaches it, the cursor at the first: what an earlier
    // medium of that tag left in the running store is not this test's.
    for (const auto& [name, s] : m->GetSlotMap()) {
      if (s->Payload()) s->Unload();
      s->set_org(100, 50, 10);
    }
    m->place_next_set(0);
    m->angle = angle;
    // Room for every placing of a test (the room is kept under the open job).
    m->iocap_set(4);
    m->count_set(0);
    m->clear();
    return m;
  }

  double Place_Angle() override { return angle; }
  int BeginPlace() override { return note("BeginPlace"); }
  int EndPlace() override { return note("EndPlace"); }
  int BeginCellPlace(int n, const std::string& s) override { return note("BeginCellPlace " + cell(n, s)); }
  int EndCellPlace(int n, const std::string& s) override { return note("EndCellPlace " + cell(n, s)); }
  int AfterCellPlace(int n, const std::string& s) override { return note("AfterCellPlace " + cell(n, s)); }
  void sig_color_update(std::shared_ptr<CSlot> slot, SLOT_COLOR_CODE code) override {
    colours.push_back(code);
    test_kio::sig_color_update(std::move(slot), code);
  }

  std::shared_ptr<CSlot> cell(int i) { return GetSlotMap().at("Cell" + std::to_string(i)); }

  // The engine thread of a test is the test's own: no lock needed.
  std::vector<std::string> calls;
  std::vector<int> colours;
  double angle = 0.0;

 private:
  static std::string cell(int n, const std::string& s) { return std::to_string(n) + " " + s; }
  int note(const std::string& what) {
    calls.push_back(what);
    return 0;
  }
};

// The machine's output and NG places replaced by recording media for the scope's life; code 0
// goes to the output, every other code to the first NG place.
struct placing_media {
  std::shared_ptr<placing_medium> out = placing_medium::make("OUT1");
  std::shared_ptr<placing_medium> ng = placing_medium::make("NG1");
  bnw_media_t saved_sinks = io_sinks();
  bnw_media_t saved_ng = io_ng_sinks();

  placing_media() {
    io_sinks_set({out});
    io_ng_sinks_set({ng});
    route_pass_and_fail();
  }
  ~placing_media() {
    io_sinks_set(saved_sinks);
    io_ng_sinks_set(saved_ng);
    lua_uninit();
  }
  placing_media(const placing_media&) = delete;
  placing_media& operator=(const placing_media&) = delete;

  static void route_pass_and_fail() {
    lua_init();
    lua_test::run("function parcel_triage(code, n) if code == 0 then return 0 end return 1 end");
  }
};

// Each placed chip's auto-probe notification counted, with a hook called at each.
struct probe_notifications {
  int count = 0;
  std::function<void()> on_note;
  boost::signals2::scoped_connection connection = auto_probe_signal.connect([this] {
    ++count;
    if (on_note) on_note();
  });
};

}  // namespace output_test
