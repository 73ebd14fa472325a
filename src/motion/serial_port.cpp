#include "motion/serial_port.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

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

  // Held by Open, Close and a whole write, so writes from several threads never interleave
  // and none is posted to a reader thread that has already ended.
  std::mutex owner_mutex;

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

  void write_here(const char* bytes, size_t count) {
    size_t done = 0;
    while (done < count) done += port.write_some(asio::buffer(bytes + done, count - done));
  }

  // On the reader thread, beside the read that is always pending on the port.
  void write_on_reader(const char* bytes, size_t count) {
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto ended = done->get_future();
    asio::post(io, [this, bytes, count, done] {
      asio::async_write(port, asio::buffer(bytes, count),
                        [done](const boost::system::error_code& ec, size_t) { done->set_value(ec); });
    });
    if (auto ec = ended.get()) throw boost::system::system_error(ec, "write_some");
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

void AsyncSerial::Write(const char* bytes, size_t count) {
  auto& p = *pimpl_;
  // A read callback that answers at once is already on the reader thread.
  if (p.io.get_executor().running_in_this_thread()) return p.write_here(bytes, count);
  std::lock_guard<std::mutex> owner(p.owner_mutex);
  if (p.open) return p.write_on_reader(bytes, count);
  // No reader thread: nothing else uses the port.
  std::lock_guard<std::mutex> lock(p.port_mutex);
  p.write_here(bytes, count);
}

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
