#pragma once
// Shared by the engine tests: a gate a body waits on, starting a run the way every mode starter
// does, and the tower-light outputs as the card journal last saw them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "config/config.h"
#include "engine/bnw_engine.h"
#include "support/cmm/sim_card.h"
#include "support/gate.h"

namespace engine_test {

using ::gate;

// A mode starter: claims the engine with run word 0 and hands the body on under the name.
inline bool start(const std::string& name, std::function<void()> body) {
  return bnw::bnw_try_start(0, [&] { return bnw::bnw_start(std::move(body), name) != nullptr; });
}

// The four tower-light outputs as last written on the card stand-in (0 when never written).
inline bnw_light_words lamps() {
  bnw_light_words w;
  for (const auto& put : card_puts()) {
    if (put.channel == conf_alarm_red_o()) w.red = put.state;
    if (put.channel == conf_alarm_yellow_o()) w.yellow = put.state;
    if (put.channel == conf_alarm_green_o()) w.green = put.state;
    if (put.channel == conf_alarm_buzz_o()) w.buzz = put.state;
  }
  return w;
}

}  // namespace engine_test

inline void PrintTo(const bnw_light_words& w, std::ostream* os) {
  *os << "(red " << w.red << ", yellow " << w.yellow << ", green " << w.green << ", buzz " << w.buzz << ")";
}

#include <optional>
#include <utility>
#include <vector>

#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "machine/machine_fixture.h"
#include "media/kio.h"
#include "options/options.h"

namespace engine_test {

// The tags of a list of media, in order.
template <typename List>
std::vector<std::string> tags(const List& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m ? m->KioTag() : "<null>");
  return out;
}

// The engine's lists let go of the parts before a test's machine is released, as at uninit.
inline void engine_lists_clear() {
  io_devices_set({});
  io_devices_in_use_set({});
  io_sources_set({});
  io_sinks_set({});
  io_ng_sinks_set({});
  bnw_ancillary_tray_set(nullptr);
}

// A copy of an engine list with one more part at its end, for the list's setter.
template <typename List, typename Part>
List appended(List list, Part part) {
  list.push_back(std::move(part));
  return list;
}

// A machine of one model built as the boot builds it, after the boot's links and the given
// media mode and tray options, with the engine's lists set up.
struct media_switches {
  std::string mode = "Tray-to-Tray";
  bool use_ancillary_tray = false;
  bool tray_as_trash = false;
  bool tray_inf_io = false;
  std::string io_model = "M8";  // the socket model: sockets "M1" .. "M8"
};

class engine_machine {
 public:
  explicit engine_machine(const media_switches& s = {}, const std::string& model = "tq05a",
                          machine_test::card kind = machine_test::card::fake)
      : env_(model, kind) {
    bnw_boot_links_install();
    rebuild(s);
  }
  ~engine_machine() { drop(); }
  void rebuild(const media_switches& s) {
    drop();
    options_set_machine_io(s.mode);
    options_set_use_ancillary_tray(s.use_ancillary_tray);
    options_set_tray_as_trash(s.tray_as_trash);
    options_set_tray_inf_io(s.tray_inf_io);
    options_set_machine_io_model(s.io_model);
    machine_.emplace();
    bnw::bnw_setup();
  }

 private:
  void drop() {
    engine_lists_clear();
    machine_.reset();
  }

  machine_test::machine_env env_;
  std::optional<machine_test::built_machine> machine_;
};

}  // namespace engine_test
