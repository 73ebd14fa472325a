#include "run/brave_services.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "config/settings_db.h"
#include "core/botex.h"
#include "core/convert.h"
#include "core/paths.h"
#include "engine/bnw_engine.h"
#include "engine/ups.h"
#include "head/ka_head_clock.h"

std::atomic<bool> brave_checkpoint_enabled{true};
std::vector<brave_checkpoint_entry> brave_checkpoints;
std::vector<std::string> brave_deferred_errors;

namespace {

namespace bpt = boost::posix_time;

[[noreturn]] void ups_check_fail(const char* what, const std::string& status) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(std::string(what) + " " + status));
}

struct backup_period {
  const char* word;
  long seconds;
};

// Tested in this order; the word must match the whole configured text, case included.
constexpr backup_period backup_periods[] = {
    {"daily", 86400L},
    {"weekly", 604800L},
    {"monthly", 2592000L},
    {"yearly", 31536000L},
};

// UTC now through the head's clock, which the run stamps read as well.
bpt::ptime backup_utc_now() {
  const auto us = head_utc_now().time_since_epoch().count();
  return bpt::ptime(boost::gregorian::date(1970, 1, 1)) + bpt::microseconds(us);
}

// Division of signed 64-bit integers truncates toward zero, as the file's readers expect.
int64_t checkpoint_us(int64_t ns) { return ns / 1000; }

std::string checkpoint_block(const std::vector<brave_checkpoint_entry>& entries) {
  std::string block = "\n\n";
  const brave_checkpoint_entry* previous = nullptr;
  for (const auto& entry : entries) {
    const int64_t since = previous ? checkpoint_us(entry.time - previous->time) : 0;
    block += fmt::format("{},{},{}\n", entry.label, checkpoint_us(entry.time), since);
    previous = &entry;
  }
  block += "\n";
  return block;
}

}  // namespace

void brave_ups_check() {
  const std::string status = ups_status();
  const auto colon = status.find(':');
  if (colon == std::string::npos || status.find(':', colon + 1) != std::string::npos)
    ups_check_fail("UPS WRONG STATUS", status);
  double volts = 0;
  try {
    volts = conv::stod(status.substr(colon + 1));
  } catch (const std::exception&) {
    ups_check_fail("UPS WRONG", status);
  }
  // The conversion also reads "nan" and "inf"; neither is a voltage, and NaN would pass the
  // comparison below.
  if (!std::isfinite(volts)) ups_check_fail("UPS WRONG", status);
  if (volts < 200.0) ups_check_fail("UPS VOLTAGE", status);
}

void brave_periodic_backup() {
  const bpt::ptime now = backup_utc_now();
  const std::string timing = conf_db_backup_timing();
  for (const auto& period : backup_periods) {
    if (timing != period.word) continue;
    if (now - get_db_last_backup() > bpt::seconds(period.seconds)) {
      db_settings_backup();
      set_db_last_backup(now);
    }
    return;
  }
}

void brave_checkpoint(std::string_view label) {
  if (!brave_checkpoint_enabled.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  brave_checkpoints.push_back({std::string(label), static_cast<int64_t>(now.count())});
}

void brave_checkpoint_csv() {
  const std::string block = checkpoint_block(brave_checkpoints);
  // Timings are for later study only: a file that cannot be opened or written costs the block,
  // never the run.
  try {
    std::ofstream file((path_output() / "perform.csv").string(), std::ios::app | std::ios::binary);
    if (file) file << block;
  } catch (...) {
  }
}
