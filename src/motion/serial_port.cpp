#include "motion/serial_port.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;
using port_clock = std::chrono::steady_clock;

struct AsyncSerial::impl {
  asio::io_context io;
  asio::serial_port port{io};
  std::thread reader;
  // Keeps the reader thread up from Open to Close, also after a read error, so that a
  // write posted to it always runs.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<bool> open{false};

  mutable std::mutex error_mutex;
  bool error = false;

  // A write without a reader thread runs on the caller's thread, the close on the reader
  // thread: both use the handle.
  std::mutex port_mutex;

  // Held by Open and Close, and while a write is posted, so that none is posted to a reader
  // thread that has already ended. Never held while a write waits: Close must end that write.
  std::mutex owner_mutex;
  // Held for a whole write, so writes from several threads never interleave.
  std::mutex write_mutex;
  std::atomic<unsigned> baud{9600};
  // The last write failed once part of it had been taken: see LastWriteCut.
  std::atomic<bool> cut{false};

  char buffer[512];

  // Held while the callback runs, so replacing it waits for a delivery in progress and
  // whoever removes a callback knows it is not called afterwards.
  std::mutex callback_mutex;
  read_callback callback;

  void set_error(bool e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    error = e;
  }

  void do_read() {
    port.async_read_some(asio::buffer(buffer, sizeof buffer),
                         [this](const boost::system::error_code& ec, size_t n) { read_end(ec, n); });
  }

  void read_end(const boost::system::error_code& ec, size_t n) {
    if (!ec) {
      {
        std::lock_guard<std::mutex> lock(callback_mutex);
        if (callback) callback(buffer, n);
      }
      do_read();
      return;
    }
    // The device went away (or the port is closing): stop reading; the owner learns of
    // it from the error flag at its next Close.
    if (open) {
      do_close();
      set_error(true);
    }
  }

  // A write from the reader thread itself (a read callback that answers at once) cannot wait
  // for that thread: it writes here, polling the descriptor (non-blocking while a read is
  // armed) up to the deadline.
  void write_here(const char* bytes, size_t count, port_clock::time_point deadline) {
    const int fd = port.is_open() ? port.native_handle() : -1;
    size_t done = 0;
    // Runs where nobody closes the handle meanwhile (the reader thread, or under port_mutex).
    auto fail = [&](const boost::system::error_code& ec) {
      cut = done > 0;
      if (fd >= 0) ::tcflush(fd, TCOFLUSH);
      throw boost::system::system_error(ec, "write_some");
    };
    while (done < count) {
      const ssize_t n = ::write(fd, bytes + done, count - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        fail(boost::system::error_code(errno, boost::system::system_category()));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - port_clock::now());
      pollfd out{fd, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&out, 1, static_cast<int>(left.count())) == 0) fail(asio::error::timed_out);
    }
  }

  // Drops what the port has queued for the line. The handle is closed under port_mutex only.
  void flush_output() {
    std::lock_guard<std::mutex> lock(port_mutex);
    if (port.is_open()) ::tcflush(port.native_handle(), TCOFLUSH);
  }

  // One write handed to the reader thread. It owns a copy of the bytes, so a caller that has
  // given up may return while the port still holds the buffer.
  struct write_job {
    std::string bytes;
    std::promise<boost::system::error_code> ended;
    std::atomic<bool> abandoned{false};
    std::atomic<size_t> taken{0};  // bytes the line had taken when the write ended
    asio::cancellation_signal cancel;  // reader thread only
  };

  // Posts the write beside the read that is always pending on the port and waits for it,
  // at most `bound`; then cancels it there. Called with write_mutex held, so writes from
  // several threads never interleave.
  void write_on_reader(const char* bytes, size_t count, std::chrono::milliseconds bound) {
    auto job = std::make_shared<write_job>();
    job->bytes.assign(bytes, count);
    auto ended = job->ended.get_future();
    {
      // Posted only while open: Close joins the reader thread after every job posted before it.
      std::lock_guard<std::mutex> owner(owner_mutex);
      if (!open) throw boost::system::system_error(asio::error::bad_descriptor, "write_some");
      asio::post(io, [this, job] {
        if (job->abandoned) return job->ended.set_value(asio::error::operation_aborted);
        asio::async_write(port, asio::buffer(job->bytes),
                          asio::bind_cancellation_slot(job->cancel.slot(),
                                                       [this, job](const boost::system::error_code& ec, size_t n) {
                                                         job->taken = n;
                                                         // Cancelled or failed: what the line has not sent
                                                         // yet would go out once it drains.
                                                         if (ec) flush_output();
                                                         job->ended.set_value(ec);
                                                       }));
      });
    }
    if (ended.wait_for(bound) != std::future_status::ready) {
      job->abandoned = true;
      {
        std::lock_guard<std::mutex> owner(owner_mutex);
        if (open) asio::post(io, [job] { job->cancel.emit(asio::cancellation_type::terminal); });
      }
      // The reader thread ends it at once, unless a read callback holds that thread up.
      if (ended.wait_for(bound) != std::future_status::ready) {
        cut = true;  // it may still be on its way: take it as cut
        throw boost::system::system_error(asio::error::timed_out, "write_some");
      }
      const auto ec = ended.get();
      if (!ec) return;  // it ended just as the bound passed
      cut = job->taken > 0;
      throw boost::system::system_error(ec == asio::error::operation_aborted ? asio::error::timed_out : ec,
                                        "write_some");
    }
    if (auto ec = ended.get()) {
      cut = job->taken > 0;
      throw boost::system::system_error(ec, "write_some");
    }
  }

  // A second for the peer, beside the time the bytes take at 10 bits each.
  std::chrono::milliseconds default_bound(size_t count) const {
    return std::chrono::seconds(1) + std::chrono::milliseconds(count * 10 * 1000 / std::max(baud.load(), 1u));
  }

  void do_close() {
    std::lock_guard<std::mutex> lock(port_mutex);
    // A port already closed after a read error has nothing left to cancel.
    if (!port.is_open()) return;
    boost::system::error_code ec;
    port.cancel(ec);
    if (ec) set_error(true);
    port.close(ec);
    if (ec) set_error(true);
  }
};

AsyncSerial::AsyncSerial() : pimpl_(std::make_shared<impl>()) {}

AsyncSerial::~AsyncSerial() {
  if (IsOpen()) {
    try {
      Close();
    } catch (...) {
    }
  }
}

void AsyncSerial::Open(const std::string& device, unsigned baud, int parity, int character_size, int flow_control,
                       int stop_bits) {
  if (IsOpen()) Close();
  auto& p = *pimpl_;
  std::lock_guard<std::mutex> owner(p.owner_mutex);
  SetErrorStatus(true);
  // A previous Open that failed half-way may have left the handle open.
  if (p.port.is_open()) {
    boost::system::error_code ignored;
    p.port.close(ignored);
  }
  p.port.open(device);
  p.baud = baud;
  p.port.set_option(asio::serial_port_base::baud_rate(baud));
  p.port.set_option(asio::serial_port_base::parity(static_cast<asio::serial_port_base::parity::type>(parity)));
  p.port.set_option(asio::serial_port_base::character_size(static_cast<unsigned>(character_size)));
  p.port.set_option(
      asio::serial_port_base::flow_control(static_cast<asio::serial_port_base::flow_control::type>(flow_control)));
  p.port.set_option(
      asio::serial_port_base::stop_bits(static_cast<asio::serial_port_base::stop_bits::type>(stop_bits)));
  asio::post(p.io, [&p] { p.do_read(); });
  p.work.emplace(p.io.get_executor());
  p.reader = std::thread([&p] { p.io.run(); });
  SetErrorStatus(false);
  p.open = true;
}

bool AsyncSerial::IsOpen() const { return pimpl_->open; }

void AsyncSerial::Close() {
  auto& p = *pimpl_;
  std::lock_guard<std::mutex> owner(p.owner_mutex);
  if (!IsOpen()) return;
  p.open = false;
  asio::post(p.io, [&p] { p.do_close(); });
  p.work.reset();
  if (p.reader.joinable()) p.reader.join();
  // Should the reader have ended before the close above ran, run what is left here so
  // that it cannot close the next Open's port.
  p.io.restart();
  p.io.poll();
  p.io.restart();
  if (ErrorStatus())
    throw boost::system::system_error(boost::system::error_code(EIO, boost::system::system_category()),
                                      "Error while closing the device");
}

void AsyncSerial::Write(const char* bytes, size_t count) { Write(bytes, count, pimpl_->default_bound(count)); }

void AsyncSerial::Write(const char* bytes, size_t count, std::chrono::milliseconds bound) {
  auto& p = *pimpl_;
  p.cut = false;
  // A read callback that answers at once is already on the reader thread.
  if (p.io.get_executor().running_in_this_thread()) return p.write_here(bytes, count, port_clock::now() + bound);
  std::lock_guard<std::mutex> writing(p.write_mutex);
  if (p.open) return p.write_on_reader(bytes, count, bound);
  // No reader thread: nothing else uses the port.
  std::lock_guard<std::mutex> lock(p.port_mutex);
  p.write_here(bytes, count, port_clock::now() + bound);
}

bool AsyncSerial::LastWriteCut() const { return pimpl_->cut; }

void AsyncSerial::FlushOutput() { pimpl_->flush_output(); }

void AsyncSerial::SetReadCallback(read_callback fn) {
  std::lock_guard<std::mutex> lock(pimpl_->callback_mutex);
  pimpl_->callback = std::move(fn);
}

void AsyncSerial::ClearReadCallback() {
  std::lock_guard<std::mutex> lock(pimpl_->callback_mutex);
  pimpl_->callback = nullptr;
}

void AsyncSerial::SetErrorStatus(bool e) { pimpl_->set_error(e); }

bool AsyncSerial::ErrorStatus() const {
  std::lock_guard<std::mutex> lock(pimpl_->error_mutex);
  return pimpl_->error;
}

CallbackAsyncSerial::CallbackAsyncSerial(const std::string& device, unsigned baud, int parity, int character_size,
                                         int flow_control, int stop_bits) {
  Open(device, baud, parity, character_size, flow_control, stop_bits);
}

CallbackAsyncSerial::~CallbackAsyncSerial() { ClearReadCallback(); }
