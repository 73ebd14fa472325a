#include "motion/fp0r_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <json/value.h>
#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/message_box.h"
#include "motion/serial_port.h"

namespace {

using clock = std::chrono::steady_clock;
constexpr auto reply_timeout = std::chrono::seconds(1);
// How long an answer to the end of a cut command is waited for (a PLC answers within a few
// scans); one later than that fails the next command, never passes for its reply.
constexpr auto drop_timeout = std::chrono::milliseconds(250);
constexpr size_t reply_size = 9;
const std::string ack_prefix = "%01$WC";

// Lock order everywhere: exclusive_mutex, cmd_mutex, async_mutex, clamp_mutex. The port's
// reader thread takes async_mutex for every chunk it reads, so nobody holds that lock while
// waiting on the port.
struct service {
  std::mutex exclusive_mutex;

  std::mutex cmd_mutex;
  std::condition_variable cmd_ready;
  std::string plc_cmd;
  bool plc_stop = false;
  // A command is on the line or waits for its reply (a write bounded by the reply bound, then
  // the reply); a caller hands over the next only once it is back, within its own bound.
  bool cmd_out = false;
  std::condition_variable cmd_idle;
  uint64_t cmd_seq = 0;  // commands handed over so far

  std::mutex async_mutex;
  std::condition_variable reply_ready;
  std::string plc_reply;
  bool stopping = false;  // lets a reply wait end early at shutdown

  std::mutex clamp_mutex;
  std::condition_variable ack_ready;
  uint64_t ack_seq = 0;  // the last command whose complete reply was handed back
  std::string ack_reply;
  bool ack_stop = false;

  // The last command did not end with its reply (its write cut short, its reply lost): the PLC
  // may hold its start and would take the next command as the rest of it. Kept over a restart,
  // since the PLC keeps what it received; the service threads, one after the other, own it.
  bool line_dirty = false;

  std::thread thread;
};

service& srv() {
  static service s;
  return s;
}

void on_read(const char* bytes, size_t count) {
  auto& s = srv();
  std::lock_guard<std::mutex> lock(s.async_mutex);
  BOT_LOG(trace) << "async_mutex in callback";
  BOT_LOG(debug) << "read len: " << count;
  if (count != 0) {
    BOT_LOG(debug) << "read str: [" << log_quote(std::string_view(bytes, count)) << "]";
    s.plc_reply.append(bytes, count);
  }
  BOT_LOG(debug) << "serial read: [" << log_quote(s.plc_reply) << "]";
  // A whole reply, or the end of a shorter answer (one to the end of a cut command).
  if (s.plc_reply.size() >= reply_size || std::memchr(bytes, '\r', count) != nullptr) s.reply_ready.notify_all();
}

// Ends whatever start of a command the PLC holds as a bad frame: a '?' where its block check
// would stand (never a hex digit nor "*", so even a command cut just before its carriage return
// cannot be completed by it, as a lone carriage return would), then the carriage return. Its
// error answer (or none, for a start too short to be a frame) is read and dropped, so it is
// never taken for the next command's reply. Only in text mode: in relay mode a byte is a code
// of its own, and a one-byte code cannot be cut. False when stopping.
bool end_fragment(CallbackAsyncSerial& port) {
  auto& s = srv();
  {
    std::lock_guard<std::mutex> async(s.async_mutex);
    s.plc_reply.clear();
  }
  BOT_LOG(warning) << "ending what the PLC may hold of an earlier command";
  const std::string end = "?\r";
  port.Write(end.data(), end.size(), reply_timeout);
  const auto written = clock::now();
  std::unique_lock<std::mutex> async(s.async_mutex);
  s.reply_ready.wait_until(async, written + drop_timeout, [&] {
    return s.plc_reply.find('\r') != std::string::npos || s.stopping;
  });
  BOT_LOG(debug) << "dropped: [" << log_quote(s.plc_reply) << "]";
  s.plc_reply.clear();
  s.line_dirty = false;
  return !s.stopping;
}

void serve(CallbackAsyncSerial& port) {
  auto& s = srv();
  // Before any command, so that no caller's bound pays for it.
  if (s.line_dirty && !end_fragment(port)) return;
  std::unique_lock<std::mutex> cmd(s.cmd_mutex);
  while (!s.plc_stop) {
    if (s.plc_cmd.empty()) {
      BOT_LOG(info) << "wait for cmd.";
      s.cmd_ready.wait(cmd, [&] { return !s.plc_cmd.empty() || s.plc_stop; });
    }
    BOT_LOG(debug) << "got cmd.";
    if (s.plc_stop) break;
    if (s.plc_cmd.empty()) continue;
    // The command is out until its reply is handed back; cmd_mutex itself is let go, so
    // neither a caller nor the stop waits on the line.
    std::string out;
    out.swap(s.plc_cmd);
    const uint64_t seq = s.cmd_seq;
    s.cmd_out = true;
    cmd.unlock();

    {
      std::lock_guard<std::mutex> async(s.async_mutex);
      BOT_LOG(trace) << "async_mutex in write";
      // What arrives from here on, during the write too, counts toward this command's reply.
      s.plc_reply.clear();
    }
    BOT_LOG(debug) << "serial write: " << out;
    // A line that stops draining fails the write within the reply bound, which ends the service.
    try {
      port.Write(out.data(), out.size(), reply_timeout);
    } catch (...) {
      s.line_dirty = port.LastWriteCut();
      throw;
    }
    const auto written = clock::now();
    {
      std::unique_lock<std::mutex> async(s.async_mutex);
      BOT_LOG(trace) << "wait async_mutex";
      const bool replied = s.reply_ready.wait_until(async, written + reply_timeout,
                                                    [&] { return s.plc_reply.size() >= reply_size || s.stopping; });
      if (s.plc_reply.size() < reply_size) {
        async.unlock();
        // Unanswered: what is still queued of the command must not reach the PLC late, and
        // what did reach it is ended before the next one.
        port.FlushOutput();
        s.line_dirty = true;
        if (!replied) {
          BOT_LOG(error) << "serial port write timed out.";
          throw std::runtime_error("serial port timed out;");
        }
        break;  // shutting down
      }
      BOT_LOG(trace) << "lock async_mutex";
      {
        std::lock_guard<std::mutex> clamp(s.clamp_mutex);
        BOT_LOG(trace) << "lock lock_clamp";
        s.ack_seq = seq;
        s.ack_reply = s.plc_reply;
        s.ack_ready.notify_all();
        BOT_LOG(debug) << "serial done: " << " -> " << log_quote(s.plc_reply);
      }
    }
    cmd.lock();
    s.cmd_out = false;
    s.cmd_idle.notify_all();
  }
  BOT_LOG(debug) << "end fp0r plc!";
}

void fp0r_srv_thread() {
  try {
    BOT_LOG(debug) << "start fp0r plc!";
    const auto baud = conf_fp0r_baudrate();
    const std::string port_name = conf_fp0r_port();
    const auto parity = conf_fp0r_parity();
    BOT_LOG(debug) << "open: " << port_name << "@" << baud;
    BOT_LOG(debug) << "parity: " << parity;
    if (parity < 0 || parity > 2) throw std::out_of_range("invalid parity value");
    auto port = std::make_unique<CallbackAsyncSerial>(port_name, static_cast<unsigned>(baud), parity, 8,
                                                      AsyncSerial::flow_none, AsyncSerial::stop_one);
    port->SetReadCallback(on_read);
    serve(*port);
  } catch (const std::exception& e) {
    // The port is closed by now. The box is queued for the operator, so this thread (and
    // the shutdown that joins it) never waits for a person.
    BOT_LOG(error) << "fp0r srv error; Please check the port;";
    message_box_error(translate("Failed to start fp0r service;"), e.what());
  }
}

}  // namespace

void fp0r_start_srv_for_tq05() {
  scope_tracer tracer("fp0r_start_srv_for_tq05");
  if (conf_fp0r_mounted() != "real") return;
  auto& s = srv();
  // One service per process: a second start while the thread exists changes nothing.
  if (s.thread.joinable()) {
    BOT_LOG(warning) << "fp0r service already started";
    return;
  }
  // A service stopped earlier left its stop flags set; the new thread would end at once. No
  // thread runs here, the locks only order the writes for the clamp callers.
  {
    std::lock_guard<std::mutex> lock(s.cmd_mutex);
    s.plc_stop = false;
    s.plc_cmd.clear();
    s.cmd_out = false;  // a service that failed left its last command out
  }
  {
    std::lock_guard<std::mutex> lock(s.async_mutex);
    s.stopping = false;
  }
  {
    std::lock_guard<std::mutex> lock(s.clamp_mutex);
    s.ack_stop = false;
  }
  s.thread = std::thread(fp0r_srv_thread);
}

void fp0r_stop_srv_for_tq05() {
  scope_tracer tracer("fp0r_stop_srv_for_tq05");
  if (conf_fp0r_mounted() != "real") return;
  auto& s = srv();
  {
    std::lock_guard<std::mutex> lock(s.async_mutex);
    s.stopping = true;
  }
  s.reply_ready.notify_all();
  {
    std::lock_guard<std::mutex> lock(s.cmd_mutex);
    s.plc_stop = true;
  }
  s.cmd_ready.notify_all();
  s.cmd_idle.notify_all();
  {
    std::lock_guard<std::mutex> lock(s.clamp_mutex);
    s.ack_stop = true;
  }
  s.ack_ready.notify_all();
  if (s.thread.joinable()) s.thread.join();
  s.thread = std::thread();
}

bool clamp05_plc_switch(const std::string& name, bool on) {
  auto& s = srv();
  BOT_LOG(debug) << "switching " << name << " to " << on;
  std::lock_guard<std::mutex> exclusive(s.exclusive_mutex);
  BOT_LOG(debug) << "exclusive_mutex: " << name << " to " << on;
  const conf_clamp_cmds_t cmds = conf_clamp_plc_cmds();
  auto it = cmds.find(name);
  if (it == cmds.end()) {
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{} not found in plc commands.", name)));
  }
  // A command is handed over only while none is out; one stuck on the line fails this caller
  // within its own bound.
  std::unique_lock<std::mutex> cmd(s.cmd_mutex);
  if (!s.cmd_idle.wait_until(cmd, clock::now() + reply_timeout, [&] { return !s.cmd_out || s.plc_stop; })) {
    BOT_LOG(error) << "timed out." << name;
    return false;
  }
  std::unique_lock<std::mutex> clamp(s.clamp_mutex);
  BOT_LOG(debug) << "clamp_mutex: " << name << " to " << on;
  s.plc_cmd = on ? it->second.first : it->second.second;
  const uint64_t seq = ++s.cmd_seq;
  s.cmd_ready.notify_all();
  cmd.unlock();
  const auto handed = clock::now();

  BOT_LOG(debug) << "waiting for ack." << name;
  // clamp_mutex was taken before cmd_mutex was let go, so the hand-back cannot be missed.
  const bool acked =
      s.ack_ready.wait_until(clamp, handed + reply_timeout, [&] { return s.ack_seq >= seq || s.ack_stop; }) &&
      s.ack_seq >= seq;
  if (!acked) BOT_LOG(error) << "timed out." << name;
  const std::string ack_reply = acked ? s.ack_reply : std::string();
  clamp.unlock();

  std::string arrived;
  {
    std::lock_guard<std::mutex> lock(s.async_mutex);
    arrived = s.plc_reply;
  }
  BOT_LOG(debug) << "found ack: " << name << log_quote(acked ? ack_reply : arrived);
  // Only a complete reply to this very command counts; what lingers from an earlier
  // command or a reply cut short is no acknowledgement.
  return acked && ack_reply.compare(0, ack_prefix.size(), ack_prefix) == 0;
}
