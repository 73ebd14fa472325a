#pragma once
// A stand-in for the clamp PLC on a pseudo-terminal. The program under test opens the
// slave side as its serial port; the stand-in answers on the master side, either in the
// text command mode of the tq05 family or in the one-byte relay mode of the tq03, and can
// be told to misbehave (late, silent, short or split answers, error answers, a dropped line,
// a line it stops reading, stray bytes). The faults plc-silent, plc-deaf and plc-stray of
// sim/faults/fault_switch.h switch the same faults from outside the process.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plcsim {

enum class mode { text, relay };

// Block check of a frame: XOR of every character, as two upper-case hex digits.
std::string block_check(const std::string& text);

struct received_code {
  unsigned char code;
  std::chrono::steady_clock::time_point at;
};

struct received_frame {
  std::string text;  // with its carriage return
  std::chrono::steady_clock::time_point at;
};

class plc_stand_in {
 public:
  explicit plc_stand_in(mode m = mode::text);
  ~plc_stand_in();
  plc_stand_in(const plc_stand_in&) = delete;
  plc_stand_in& operator=(const plc_stand_in&) = delete;

  const std::string& slave_path() const { return slave_path_; }

  // Faults, switchable at any time.
  void set_delay(std::chrono::milliseconds d);        // answer late
  void set_silent(bool on);                           // answer never
  void set_short_answer(bool on);                     // 8 characters, no carriage return
  void set_chunked(bool on, std::chrono::milliseconds gap = std::chrono::milliseconds(50));  // 5 then 4
  void set_error_answer(const std::string& code);     // "" answers normally
  void set_echo(bool on);                             // relay mode: send every code back
  // Stops reading the line and holds its flow, as a peer that asserts flow control does: the
  // program's writes stall at once. Returns once the line is held (or let go).
  void set_deaf(bool on);
  // Lets the program's next `bytes` bytes reach the PLC and then stops draining the line, as an
  // adapter that stalls mid-command: the flow is held, and what the program had sent beyond
  // them waits in the line's transmit queue, which the program's flush of its output empties.
  // set_deaf(false) lets the line drain, the queue first. Returns at once.
  void stall_after(size_t bytes);
  // The start of a frame the PLC has received and not seen the end of.
  std::string unfinished_frame() const;
  // Sends a few random bytes at random moments, well under a millisecond apart, and into
  // the middle of its answers.
  void set_stray(bool on);
  // Whether the line is held now (by set_deaf or the plc-deaf file).
  bool holding_line() const;
  void drop_line();                                   // hang up the line for good

  // Raw bytes to the program (relay answers such as 9 or 10, several codes, garbage).
  void send(const std::string& bytes);

  std::vector<received_frame> frames() const;
  std::vector<received_code> codes() const;
  bool wait_frames(size_t n, std::chrono::milliseconds timeout) const;
  bool wait_codes(size_t n, std::chrono::milliseconds timeout) const;
  // Bytes sent to the program that it has not read yet.
  int unread_by_program() const;
  // Waits until the program has read everything sent to it.
  bool wait_read_by_program(std::chrono::milliseconds timeout) const;
  // Outputs Y0 to Y7, bit i for Yi.
  unsigned outputs() const;

 private:
  void run();
  void run_stray();
  bool fault_file(const char* name) const;
  bool deaf_now() const;
  bool stray_now() const;
  void on_bytes(const char* bytes, size_t n);
  // The reader thread's way in for the program's bytes: a stall armed takes its share first.
  void take(const char* bytes, size_t n);
  // Reads what the master has now, without waiting: a flush of the program's output empties
  // the line's queue, data joins it.
  void read_held_line(int master);
  void on_frame(const std::string& frame, bool silent);
  std::string answer_to(const std::string& frame);
  void answer(const std::string& text);
  void write_all(const std::string& bytes);
  // Sleeps unless the stand-in stops first; false when it stops.
  bool pause(std::chrono::milliseconds d);

  mode mode_;
  const bool fault_files_;  // KESTRANE_SIM_FAULTS was set when the stand-in was made
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string slave_path_;
  std::thread thread_;
  std::thread stray_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  bool drop_ = false;
  bool dropped_ = false;
  std::chrono::milliseconds delay_{0};
  bool silent_ = false;
  bool short_ = false;
  bool chunked_ = false;
  std::chrono::milliseconds chunk_gap_{50};
  std::string error_code_;
  bool echo_ = false;
  bool deaf_ = false;
  bool line_held_ = false;  // the reader thread's view: the flow is held and nothing is read
  bool stray_ = false;
  unsigned outputs_ = 0;
  std::string pending_;
  std::string unfinished_;      // a copy of pending_ for other threads
  bool stall_armed_ = false;
  size_t stall_budget_ = 0;
  std::string line_queue_;      // reader thread only: sent by the program, not yet on the line
  std::vector<received_frame> frames_;
  std::vector<received_code> codes_;

  mutable std::mutex write_mutex_;
};

}  // namespace plcsim
