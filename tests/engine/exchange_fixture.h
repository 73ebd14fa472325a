#pragma once
// Shared by the exchange tests of the engine and the run: a built machine whose head clock the
// test holds, a medium whose exchange records what it finds when it is called, and the event
// journal's rows as they were written.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/botex.h"
#include "core/ka_head_parse.h"
#include "core/utils.h"
#include "engine/engine_test_util.h"
#include "head/head_fixture.h"
#include "head/ka_head.h"
#include "machine/ka_avatar.h"
#include "media/media_fixture.h"
#include "motion/ka_motion.h"
#include "records/db_s.h"
#include "support/sqlite_rows.h"

namespace exchange_test {

// The head's zero position, and a place far from it where tests leave the head.
inline const char* kZero = "100 50 0";
inline const char* kAway = "300 200 0";

// A machine of the given media, the head clock standing at 2024-03-01 00:00:00 UTC until the
// test moves it.
class exchange_machine {
 public:
  explicit exchange_machine(const engine_test::media_switches& s = {}) : machine_(s) {
    motion_set_machine_safe(true);
    machine_conf.zero_position = kZero;
  }
  void rebuild(const engine_test::media_switches& s) { machine_.rebuild(s); }
  head_test::manual_clock clock;

  // Where the head's camera stands after a move to `point`.
  static std::pair<double, double> camera_at(const char* point) {
    const auto head = ka_head();
    head->CameraTo(ka_point_parse(point), 1, triplet_t{1.0, 1.0, 1.0});
    return {head->get_x(), head->get_y()};
  }

 private:
  engine_test::engine_machine machine_;
};

// The event journal: event, type, when, from, info, environment, in the order written.
inline sqlite_rows_t journal_rows() {
  return sqlite_rows(db_s_handle(), "select event, type, `when`, `from`, info, environment from event order by rowid;");
}

// A medium whose exchange notes where the head's camera stands, whether a reset is requested
// and how many journal rows exist when it is called; it lets `takes` pass on the head clock,
// then raises `fails` when one is set.
class probe_kio : public media_test::test_kio {
 public:
  using test_kio::test_kio;
  static std::shared_ptr<probe_kio> make(const std::string& tag) { return std::make_shared<probe_kio>("Probe", tag); }

  void eXchng() override {
    ++calls;
    const auto head = ka_head();
    seen_x = head->get_x();
    seen_y = head->get_y();
    seen_reset_request = Wait_Reset();
    seen_rows = journal_rows().size();
    if (clock) clock->advance(takes);
    if (fails) BOTEX_THROW(*fails, botex_info_json("probe exchange failed"));
  }

  head_test::manual_clock* clock = nullptr;
  std::chrono::microseconds takes{0};
  std::optional<BOT_ERROR> fails;

  int calls = 0;
  double seen_x = 0, seen_y = 0;
  bool seen_reset_request = false;
  size_t seen_rows = 0;
};

// A journal row of an exchange as the sequence writes it.
inline std::vector<std::string> exchange_row(const std::string& event, const std::string& when, const std::string& tag) {
  return {event, "session", when, tag, "null", "null"};
}

}  // namespace exchange_test
