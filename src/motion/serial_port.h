#pragma once
// The program's serial port: a private I/O context with its own reader thread that keeps
// one read outstanding and hands every received chunk to a callback. A write runs on that
// thread too, and the caller waits for it to end, at most for the write's bound: a line that
// stops draining (a stalled adapter, flow control held by the peer) then has the write
// cancelled, and a Close from another thread ends a write in progress at once. Failures are
// boost::system::system_error.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class AsyncSerial {
 public:
  using read_callback = std::function<void(const char*, size_t)>;

  // Line settings, as integers in the encoding of the serial port options.
  enum parity_t { parity_none = 0, parity_odd = 1, parity_even = 2 };
  enum flow_t { flow_none = 0, flow_software = 1, flow_hardware = 2 };
  enum stop_bits_t { stop_one = 0, stop_onepointfive = 1, stop_two = 2 };

  AsyncSerial();
  AsyncSerial(const AsyncSerial&) = delete;
  AsyncSerial& operator=(const AsyncSerial&) = delete;
  virtual ~AsyncSerial();

  void Open(const std::string& device, unsigned baud, int parity, int character_size, int flow_control,
            int stop_bits);
  bool IsOpen() const;
  void Close();
  // Bounded by the time the bytes take on the line at the port's baud rate, plus a second.
  void Write(const char* bytes, size_t count);
  // Fails with timed_out ("write_some") once `bound` has passed and the write is cancelled.
  // A write that fails drops what the port still has queued, so nothing of it goes out later.
  void Write(const char* bytes, size_t count, std::chrono::milliseconds bound);
  // True when the last write failed after the line had taken part of its bytes: the peer may
  // hold the start of it and take whatever comes next as its rest.
  bool LastWriteCut() const;
  // Drops the bytes written and still queued for the line (a command whose reply never came
  // must not go out late, when the line drains again).
  void FlushOutput();

  void SetReadCallback(read_callback fn);
  void ClearReadCallback();
  void SetErrorStatus(bool e);
  bool ErrorStatus() const;

 private:
  struct impl;
  std::shared_ptr<impl> pimpl_;
};

class CallbackAsyncSerial : public AsyncSerial {
 public:
  CallbackAsyncSerial(const std::string& device, unsigned baud, int parity, int character_size, int flow_control,
                      int stop_bits);
  ~CallbackAsyncSerial() override;
};
