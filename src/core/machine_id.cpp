/*
 * Works out which machine model this process drives and answers for its code, names, agent, host,
 * user and start time. The executable's stem is looked up among the catalogue's designators, and
 * the code found is kept in an atomic that later lookups read through machine_code, so
 * machine_code_init has to run before them. Two more atomics hold overrides, which win over the
 * found code and the built-in distributor while they are not negative. The mutex guards the stored
 * argv[0] and the start time.
 */
#include "core/machine_id.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include "core/build_info.h"
#include "core/machine_models.h"
#include "core/utils.h"

namespace {

// The designator tables, built from the model catalogue: each designator also with "_cpk"
// appended (the same model with the CPK user interface).
const std::map<std::string, int>& machine_code_by_designator() {
  // Built once at the first call and then only read, so threads can search it without a lock; a
  // designator that repeats keeps the code of its first row.
  static const std::map<std::string, int> table = [] {
    std::map<std::string, int> t;
    for (const model_row& row : model_rows()) {
      if (!*row.designator) continue;
      t.emplace(row.designator, row.code);
      t.emplace(std::string(row.designator) + "_cpk", row.code);
    }
    return t;
  }();
  return table;
}

// The designator of the model a "tqany" stem takes when TQANY names none.
const char* any_default_designator() {
  for (const model_row& row : model_rows())
    if (row.any_default) return row.designator;
  return "";
}

const std::map<int, std::pair<std::string, std::string>> machine_agent_names = {
    {5, {"vtr", "Vantor Systems"}},
    {6, {"hlv", "Halvaro ..."}},
};

std::atomic<int> g_machine_code{0};
std::atomic<int> g_agent_override{-1};
std::atomic<int> g_code_override{-1};

// Scripts may re-run machine_code_init and machine_start while other threads read.
std::mutex g_mutex;
std::string g_argv0;
boost::posix_time::ptime g_start_time;  // not-a-date-time until machine_start

std::string stem_of(const std::string& file) { return boost::filesystem::path(file).stem().string(); }

// One pass from left to right: inserted text is not searched again, so a replacement that contains
// `from` cannot loop. `from` must not be empty, since pos would then not advance.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out.append(s, pos, hit - pos).append(to);
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace

void machine_set_argv0(const std::string& argv0) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_argv0 = argv0;
}

std::string machine_exec() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_argv0.empty()) return stem_of(g_argv0);
  }
  // Reached without the mutex, which guards only g_argv0 here; an unreadable link gives an empty
  // stem.
  boost::system::error_code ec;
  auto exe = boost::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : stem_of(exe.string());
}

void machine_code_init() {
  std::string stem = machine_exec();
  if (stem.rfind("tqany", 0) == 0) {
    std::string replacement = env_text("TQANY");
    if (replacement.empty()) replacement = any_default_designator();
    // Only the matched part changes, so an ending survives: with TQANY set to "abc", "tqany_cpk"
    // becomes "abc_cpk".
    stem = replace_all(stem, "tqany", replacement);
  }
  auto it = machine_code_by_designator().find(stem);
  // An unknown stem throws before the store, so a failed re-run leaves the earlier code in force.
  if (it == machine_code_by_designator().end()) throw std::runtime_error(fmt::format("bad key {};", stem));
  g_machine_code = it->second;
}

int machine_code() {
  // Read once, so the value tested is the value returned even if another thread changes the
  // override in between.
  const int o = g_code_override;
  return o >= 0 ? o : g_machine_code.load();
}

void machine_code_override(int code) { g_code_override = code < 0 ? -1 : code; }

std::string machine_code_s() {
  int code = machine_code();
  const model_row* row = model_row_of(code);
  if (!row || !*row->suffix) throw std::runtime_error(fmt::format("bad key {};", code));
  return row->suffix;
}

std::string model_dump_text() {
  std::string out;
  for (const model_row& row : model_rows())
    if (*row.model) out += fmt::format("{} = {};\n", row.code, row.model);
  return out;
}

std::string machine_model() {
  int code = machine_code();
  const model_row* row = model_row_of(code);
  if (!row || !*row->model) throw std::runtime_error(fmt::format("bad key {};\n{}", code, model_dump_text()));
  return row->model;
}

// Drops the first eight characters: "ABCDEFGH-12" would give "-12". A model name shorter than
// eight makes substr throw std::out_of_range.
std::string machine_model_s() { return machine_model().substr(8); }

std::string machine_model_norm() {
  const model_row* row = model_row_of(machine_code());
  if (!row) return "n/a";
  if (machine_agent_code() == 5 && row->display_vtr) return row->display_vtr;
  return row->display;
}

int machine_agent_code() {
  int o = g_agent_override;
  return o >= 0 ? o : build_distributor_code();
}

void machine_agent_code_override(int code) { g_agent_override = code; }

std::string machine_agent_name_short() {
  auto it = machine_agent_names.find(machine_agent_code());
  if (it == machine_agent_names.end()) throw std::runtime_error(fmt::format("bad key {};", machine_agent_code()));
  return it->second.first;
}

std::string machine_agent_name_long() {
  auto it = machine_agent_names.find(machine_agent_code());
  if (it == machine_agent_names.end()) throw std::runtime_error(fmt::format("bad key {};", machine_agent_code()));
  return it->second.second;
}

std::string machine_produced_by() { return "D/C"; }
std::string machine_produced_at() { return machine_produced_by(); }
std::string machine_serial_number() { return machine_produced_by(); }
std::string machine_distributor() { return machine_produced_by(); }

std::string machine_host_name() {
  // The name must fit 15 characters, as the machine's name always had to.
  char buffer[16] = {0};
  // Fifteen characters leave the last byte zero; a longer name either fails the call or fills that
  // byte, and both give "UNKNOWN".
  if (gethostname(buffer, sizeof buffer) != 0 || buffer[sizeof buffer - 1] != 0) return "UNKNOWN";
  return ansi_to_utf8(buffer);
}

std::string machine_user_name() {
  struct passwd pw;
  struct passwd* result = nullptr;
  char storage[4096];
  // A user without an entry gives return code 0 with a null result, hence the separate test.
  // pw_name points into storage, so the name is copied before returning.
  if (getpwuid_r(geteuid(), &pw, storage, sizeof storage, &result) != 0 || !result || !pw.pw_name)
    return "UNKNOWN";
  std::string name = pw.pw_name;
  if (name.empty() || name.size() > 256) return "UNKNOWN";
  return ansi_to_utf8(name);
}

void machine_start() {
  // Taken before the lock, so waiting for it does not shift the recorded time.
  auto now = boost::posix_time::microsec_clock::universal_time();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_start_time = now;
}

boost::posix_time::ptime machine_start_time() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_start_time;
}
