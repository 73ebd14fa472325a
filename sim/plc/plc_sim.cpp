#include "plc_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "fault_switch.h"

namespace plcsim {

namespace {

std::runtime_error sys_error(const char* what) { return std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// A few bytes of noise, any value.
std::string noise(std::minstd_rand& random) {
  std::string bytes(1 + random() % 8, '\0');
  for (char& c : bytes) c = static_cast<char>(random() % 256);
  return bytes;
}

bool is_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

std::string block_check(const std::string& text) {
  unsigned char x = 0;
  for (char c : text) x ^= static_cast<unsigned char>(c);
  char out[3];
  std::snprintf(out, sizeof out, "%02X", x);
  return out;
}

// The folder is read here, before the stand-in's threads run: a test may change the
// environment while they do, and a read beside that change is not safe.
plc_stand_in::plc_stand_in(mode m) : mode_(m), fault_files_(std::getenv(simfault::folder_variable) != nullptr) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) throw sys_error("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    ::close(master_);
    throw sys_error("grantpt/unlockpt");
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    throw sys_error("ptsname");
  }
  slave_path_ = name;
  // Holding the slave open keeps the line raw and alive between the program's opens,
  // so the master never sees a hang-up only because the program closed its port.
  slave_ = ::open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    ::close(master_);
    throw sys_error("open slave");
  }
  // Packet mode: the master learns of a flush of the program's output, which empties what a
  // stalled line still queues.
  int packet = 1;
  ::ioctl(master_, TIOCPKT, &packet);
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  if (::pipe(wake_) != 0) {
    ::close(slave_);
    ::close(master_);
    throw sys_error("pipe");
  }
  thread_ = std::thread([this] { run(); });
  stray_thread_ = std::thread([this] { run_stray(); });
}

plc_stand_in::~plc_stand_in() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  if (stray_thread_.joinable()) stray_thread_.join();
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void plc_stand_in::set_delay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = d;
}
void plc_stand_in::set_silent(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = on;
}
void plc_stand_in::set_short_answer(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_ = on;
}
void plc_stand_in::set_chunked(bool on, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunked_ = on;
  chunk_gap_ = gap;
}
void plc_stand_in::set_error_answer(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_code_ = code;
}
void plc_stand_in::set_echo(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  echo_ = on;
}

void plc_stand_in::set_deaf(bool on) {
  std::unique_lock<std::mutex> lock(mutex_);
  deaf_ = on;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  changed_.wait(lock, [&] { return line_held_ == on || stop_ || dropped_; });
}

void plc_stand_in::stall_after(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  stall_armed_ = true;
  stall_budget_ = bytes;
}

std::string plc_stand_in::unfinished_frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unfinished_;
}

void plc_stand_in::set_stray(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stray_ = on;
  }
  changed_.notify_all();
}

bool plc_stand_in::fault_file(const char* name) const { return fault_files_ && simfault::on(name); }

bool plc_stand_in::holding_line() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_held_;
}

bool plc_stand_in::deaf_now() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deaf_) return true;
  }
  return fault_file("plc-deaf");
}

bool plc_stand_in::stray_now() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stray_) return true;
  }
  return fault_file("plc-stray");
}

void plc_stand_in::drop_line() {
  // The reader thread closes the descriptors itself, so none is closed under its poll.
  std::unique_lock<std::mutex> lock(mutex_);
  drop_ = true;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  changed_.wait(lock, [&] { return dropped_ || stop_; });
}

void plc_stand_in::send(const std::string& bytes) { write_all(bytes); }

void plc_stand_in::write_all(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  size_t done = 0;
  while (master_ >= 0 && done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::vector<received_frame> plc_stand_in::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<received_code> plc_stand_in::codes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return codes_;
}

bool plc_stand_in::wait_frames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

bool plc_stand_in::wait_codes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return codes_.size() >= n; });
}

int plc_stand_in::unread_by_program() const {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (slave_ < 0) return 0;
  // Polling the slave first pushes bytes still on their way through the terminal layer
  // into its input queue, so a count of 0 really means the program has taken them.
  pollfd p{slave_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return 0;
  int n = 0;
  if (::ioctl(slave_, FIONREAD, &n) != 0) return 0;
  return n > 0 ? n : 1;
}

bool plc_stand_in::wait_read_by_program(std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (unread_by_program() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

unsigned plc_stand_in::outputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

bool plc_stand_in::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, d, [&] { return stop_; });
}

void plc_stand_in::run() {
  char buf[256];
  // A fault switched by a file is looked at every 10 ms; without the folder nothing switches
  // from outside and the poll waits for the line or a setter.
  const int idle_timeout = fault_files_ ? 10 : -1;
  bool held = false;
  for (;;) {
    const bool deaf = deaf_now();
    int master;
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      master = master_;
    }
    if (held && !deaf && master >= 0) {
      // Draining again: the line's queue goes first, unless the program flushed it.
      read_held_line(master);
      std::string queued;
      queued.swap(line_queue_);
      if (!queued.empty()) on_bytes(queued.data(), queued.size());
    }
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      if (deaf != held && slave_ >= 0) ::tcflow(slave_, deaf ? TCOOFF : TCOON);
    }
    if (deaf != held) {
      held = deaf;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        line_held_ = held;
      }
      changed_.notify_all();
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master, POLLIN, 0}};
    int nfds = master >= 0 && !deaf ? 2 : 1;
    int r = ::poll(fds, nfds, deaf ? 10 : idle_timeout);
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop = stop_;
    }
    if (stop) {
      // Let go of the line, so that the program's port closes as it would.
      std::lock_guard<std::mutex> line(write_mutex_);
      if (held && slave_ >= 0) ::tcflow(slave_, TCOON);
      return;
    }
    if (r == 0) continue;
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      (void)!::read(wake_[0], buf, sizeof buf);
      bool drop;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        drop = drop_ && !dropped_;
      }
      if (drop) {
        // Closing the master hangs up every open slave descriptor; ours goes too.
        {
          std::lock_guard<std::mutex> lock(write_mutex_);
          ::close(master_);
          master_ = -1;
          ::close(slave_);
          slave_ = -1;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          dropped_ = true;
        }
        changed_.notify_all();
      }
      continue;
    }
    if (nfds == 2 && fds[1].revents) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        // Packet mode: a status byte first, data only after a zero.
        if (buf[0] == TIOCPKT_DATA)
          take(buf + 1, static_cast<size_t>(n - 1));
        else if (buf[0] & TIOCPKT_FLUSHWRITE)
          line_queue_.clear();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // Nobody holds the slave side: wait for the next wake-up rather than spin.
        if (!pause(std::chrono::milliseconds(10))) return;
      }
    }
  }
}

void plc_stand_in::run_stray() {
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return stop_ || stray_; });
      if (stop_) return;
    }
    if (!stray_now()) continue;
    // Noise while the program reads; a program that stops reading gets no pile of it.
    if (unread_by_program() < 256) write_all(noise(random));
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::microseconds(50 + random() % 450), [&] { return stop_; })) return;
  }
}

void plc_stand_in::take(const char* bytes, size_t n) {
  size_t now = n;
  bool stall = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stall_armed_) {
      now = std::min(n, stall_budget_);
      stall_budget_ -= now;
      if (stall_budget_ == 0) {
        stall_armed_ = false;
        deaf_ = true;  // the loop holds the flow before it reads again
        stall = true;
      }
    }
  }
  if (now > 0) on_bytes(bytes, now);
  if (stall) line_queue_.append(bytes + now, n - now);
}

void plc_stand_in::read_held_line(int master) {
  char buf[256];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return;
    if (buf[0] == TIOCPKT_DATA)
      line_queue_.append(buf + 1, static_cast<size_t>(n - 1));
    else if (buf[0] & TIOCPKT_FLUSHWRITE)
      line_queue_.clear();
  }
}

void plc_stand_in::on_bytes(const char* bytes, size_t n) {
  auto now = std::chrono::steady_clock::now();
  if (mode_ == mode::relay) {
    bool echo;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      echo = echo_;
      for (size_t i = 0; i < n; ++i) {
        auto code = static_cast<unsigned char>(bytes[i]);
        codes_.push_back({code, now});
        if (code >= 1 && code <= 8) outputs_ |= 1u << (code - 1);
        if (code >= 11 && code <= 18) outputs_ &= ~(1u << (code - 11));
        if (code == 10) outputs_ = 0;
      }
    }
    changed_.notify_all();
    if (echo) write_all(std::string(bytes, n));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    pending_ += bytes[i];
    if (bytes[i] == '\r') {
      std::string frame;
      frame.swap(pending_);
      // Whether it answers is settled before anyone learns of the frame, so a test that turns
      // silence off once the frame is in knows which frames go unanswered.
      bool silent = fault_file("plc-silent");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        silent = silent || silent_;
        frames_.push_back({frame, now});
      }
      changed_.notify_all();
      on_frame(frame, silent);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  unfinished_ = pending_;
}

// Decodes one frame and gives the answer text, or "" for a frame the station ignores.
std::string plc_stand_in::answer_to(const std::string& frame) {
  std::string body = frame.substr(0, frame.size() - 1);  // without the carriage return
  if (body.size() < 6 || body.compare(0, 4, "%01#") != 0) return {};
  auto error = [](const std::string& code) {
    std::string head = "%01!" + code;
    return head + block_check(head) + "\r";
  };
  std::string check = body.substr(body.size() - 2);
  std::string text = body.substr(0, body.size() - 2);
  if (check != "**" && check != block_check(text)) return error("40");
  std::string command = text.substr(4);
  // WCS, contact code Y, four-digit contact number, data digit.
  if (command.size() != 9 || command.compare(0, 4, "WCSY") != 0) return error("41");
  std::string number = command.substr(4, 4);
  char data = command[8];
  if (!is_digits(number) || (data != '0' && data != '1')) return error("41");
  int y = std::atoi(number.c_str());
  if (y > 7) return error("61");
  std::string code;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    code = error_code_;
    if (code.empty()) {
      if (data == '1')
        outputs_ |= 1u << y;
      else
        outputs_ &= ~(1u << y);
    }
  }
  if (!code.empty()) return error(code);
  std::string head = "%01$WC";
  return head + block_check(head) + "\r";
}

void plc_stand_in::on_frame(const std::string& frame, bool silent) {
  std::string reply = answer_to(frame);
  if (reply.empty() || silent) return;
  answer(reply);
}

void plc_stand_in::answer(const std::string& text) {
  std::chrono::milliseconds delay, gap;
  bool shorten, chunked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delay = delay_;
    shorten = short_;
    chunked = chunked_;
    gap = chunk_gap_;
  }
  if (delay.count() > 0 && !pause(delay)) return;
  std::string out = shorten ? text.substr(0, 8) : text;
  if (stray_now()) {
    thread_local std::minstd_rand random(std::random_device{}());
    const size_t at = random() % (out.size() + 1);
    write_all(out.substr(0, at));
    write_all(noise(random));
    write_all(out.substr(at));
    return;
  }
  if (chunked && out.size() > 5) {
    write_all(out.substr(0, 5));
    if (!pause(gap)) return;
    write_all(out.substr(5));
    return;
  }
  write_all(out);
}

}  // namespace plcsim
