#include "motion/serial_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "fault_switch.h"
#include "plc_fixture.h"
#include "plc_sim.h"
#include "support/expect.h"
#include "support/test_env.h"
#include "support/threads.h"

using namespace std::chrono_literals;

namespace {

// Collects what the port's callback receives.
struct sink {
  std::mutex m;
  std::condition_variable cv;
  std::string bytes;
  int calls = 0;

  AsyncSerial::read_callback callback() {
    return [this](const char* p, size_t n) {
      {
        std::lock_guard<std::mutex> lock(m);
        bytes.append(p, n);
        ++calls;
      }
      cv.notify_all();
    };
  }
  bool wait_for(const std::string& tail, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, timeout, [&] {
      return bytes.size() >= tail.size() && bytes.compare(bytes.size() - tail.size(), tail.size(), tail) == 0;
    });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(m);
    return bytes;
  }
};

const std::string timed_out = "write_some: Connection timed out";

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const boost::system::system_error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(SerialPort, ChunksReachTheCallbackAndWritesReachThePeer) {
  plcsim::plc_stand_in plc;
  // Declared before the port, so that it outlives every delivery.
  sink s;
  CallbackAsyncSerial port(plc.slave_path(), 9600, 1, 8, 0, 0);
  EXPECT_TRUE(port.IsOpen());
  port.SetReadCallback(s.callback());

  // The acknowledgement comes back in two pieces; both land, in order (whether the reader
  // sees one chunk or two depends on timing).
  plc.set_chunked(true, 20ms);
  const std::string cmd = "%01#WCSY00031**\r";
  port.Write(cmd.data(), cmd.size());
  ASSERT_TRUE(plc.wait_frames(1, 5s));
  EXPECT_EQ(plc.frames()[0].text, cmd);
  ASSERT_TRUE(s.wait_for("\r"));
  EXPECT_EQ(s.text(), "%01$WC" + plcsim::block_check("%01$WC") + "\r");

  // Closed and opened again, the port works as before.
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  port.Open(plc.slave_path(), 19200, 0, 8, 0, 0);
  plc.set_chunked(false);
  port.Write(cmd.data(), cmd.size());
  ASSERT_TRUE(s.wait_for("\r%01$WC" + plcsim::block_check("%01$WC") + "\r"));
}

TEST(SerialPort, BytesWithoutACallbackAreDropped) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  sink s;
  CallbackAsyncSerial port(plc.slave_path(), 9600, 0, 8, 0, 0);

  plc.send("lost");
  ASSERT_TRUE(plc.wait_read_by_program(5s));
  // The reader handles one chunk before it asks for the next, so once this one is taken
  // the first has been dealt with (without a callback).
  plc.send("kept?");
  ASSERT_TRUE(plc.wait_read_by_program(5s));
  port.SetReadCallback(s.callback());
  plc.send("tail");
  ASSERT_TRUE(s.wait_for("tail"));
  EXPECT_EQ(s.text().find("lost"), std::string::npos) << s.text();

  // Removed again: nothing more is delivered.
  port.ClearReadCallback();
  plc.send("gone");
  plc.send("gone");
  ASSERT_TRUE(plc.wait_read_by_program(5s));
  plc.send("x");
  ASSERT_TRUE(plc.wait_read_by_program(5s));
  EXPECT_EQ(s.text().find("gone"), std::string::npos);
}

TEST(SerialPort, ReplacingTheCallbackWaitsForADeliveryInProgress) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  CallbackAsyncSerial port(plc.slave_path(), 9600, 0, 8, 0, 0);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<int> late_calls{0};
  std::atomic<bool> cleared{false};
  port.SetReadCallback([&](const char*, size_t) {
    if (cleared) ++late_calls;
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  plc.send("a");
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside; }));
  }
  std::thread clearer([&] {
    port.ClearReadCallback();
    cleared = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(cleared) << "the callback was replaced while it ran";
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  clearer.join();
  plc.send("b");
  ASSERT_TRUE(plc.wait_read_by_program(5s));
  plc.send("c");
  ASSERT_TRUE(plc.wait_read_by_program(5s));
  EXPECT_EQ(late_calls, 0);
}

TEST(SerialPort, OpenAndOptionErrorsNameTheirStep) {
  plcsim::plc_stand_in plc;
  AsyncSerial port;
  EXPECT_EQ(error_text([&] { port.Open("/dev/no-such-port", 9600, 0, 8, 0, 0); }).rfind("open", 0), 0u);
  EXPECT_FALSE(port.IsOpen());
  // 12345 is not a rate the line accepts.
  EXPECT_EQ(error_text([&] { port.Open(plc.slave_path(), 12345, 0, 8, 0, 0); }).rfind("set_option", 0), 0u);
  EXPECT_FALSE(port.IsOpen());
  // A failed open leaves nothing behind that would stop the next one.
  port.Open(plc.slave_path(), 9600, 0, 8, 0, 0);
  EXPECT_TRUE(port.IsOpen());
  port.Close();
  // Writing to a port that is not open fails in the write itself.
  const char b = 1;
  EXPECT_EQ(error_text([&] { port.Write(&b, 1); }).rfind("write_some", 0), 0u);
  // Closing a closed port does nothing.
  EXPECT_NO_THROW(port.Close());
}

TEST(SerialPort, LostDeviceKeepsReportingOpenUntilClosed) {
  auto plc = std::make_unique<plcsim::plc_stand_in>();
  sink s;
  AsyncSerial port;
  port.Open(plc->slave_path(), 9600, 1, 8, 0, 0);
  plc->drop_line();
  ASSERT_TRUE(eventually([&] { return port.ErrorStatus(); }));
  EXPECT_TRUE(port.IsOpen());
  const char b = 1;
  EXPECT_EQ(error_text([&] { port.Write(&b, 1); }).rfind("write_some", 0), 0u);
  EXPECT_NE(error_text([&] { port.Close(); }).find("Error while closing the device"), std::string::npos);
  EXPECT_FALSE(port.IsOpen());

  // The port can be used again on a new line.
  plc = std::make_unique<plcsim::plc_stand_in>();
  port.SetReadCallback(s.callback());
  port.Open(plc->slave_path(), 9600, 1, 8, 0, 0);
  const std::string cmd = "%01#WCSY00001**\r";
  port.Write(cmd.data(), cmd.size());
  ASSERT_TRUE(s.wait_for("\r"));
  port.Close();
}

// The stand-in checks a real block check as the PLC does and answers errors in kind.
TEST(SerialPort, StandInAnswersTextFramesLikeThePlc) {
  plcsim::plc_stand_in plc;
  sink s;
  CallbackAsyncSerial port(plc.slave_path(), 9600, 1, 8, 0, 0);
  port.SetReadCallback(s.callback());
  auto framed = [](const std::string& head) { return head + plcsim::block_check(head) + "\r"; };
  const struct {
    std::string frame, answer;
  } cases[] = {
      {framed("%01#WCSY00021"), framed("%01$WC")},
      {"%01#WCSY00020**\r", framed("%01$WC")},
      {"%01#WCSY00021FF\r", framed("%01!40")},  // wrong block check
      {"%01#RCSX0000**\r", framed("%01!41")},   // not a write of one contact
      {"%01#WCSY00091**\r", framed("%01!61")},  // no output Y9
  };
  std::string expected;
  for (const auto& c : cases) {
    port.Write(c.frame.data(), c.frame.size());
    expected += c.answer;
    ASSERT_TRUE(s.wait_for(expected)) << c.frame;
    EXPECT_EQ(c.answer.size(), 9u);
  }
  EXPECT_EQ(s.text(), expected);
  EXPECT_EQ(plc.outputs(), 0u);
}

// Writes from several threads while the reader takes the answers, and a callback that
// writes at once from the reader thread: every frame arrives whole and is answered.
TEST(SerialPort, WritesFromSeveralThreadsWhileTheReaderReads) {
  plcsim::plc_stand_in plc;
  sink s;
  std::atomic<bool> answered{false};
  const std::string cmd = "%01#WCSY00031**\r";
  const std::string ack = "%01$WC" + plcsim::block_check("%01$WC") + "\r";
  auto collect = s.callback();
  CallbackAsyncSerial port(plc.slave_path(), 9600, 1, 8, 0, 0);
  port.SetReadCallback([&](const char* p, size_t n) {
    collect(p, n);
    if (!answered.exchange(true)) port.Write(cmd.data(), cmd.size());
  });

  constexpr int threads = 4, each = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < each; ++i) port.Write(cmd.data(), cmd.size());
    });
  for (auto& w : writers) w.join();
  const size_t total = threads * each + 1;
  ASSERT_TRUE(plc.wait_frames(total, 10s)) << plc.frames().size();
  for (const auto& f : plc.frames()) EXPECT_EQ(f.text, cmd);
  std::string all;
  for (size_t i = 0; i < total; ++i) all += ack;
  ASSERT_TRUE(s.wait_for(all, 10s));
  EXPECT_EQ(s.text(), all);
  port.Close();
}

// A peer that holds the line's flow: the write fails within its bound, cancelled on the
// port's own thread, and the port goes on reading and writing once the line drains again.
TEST(SerialPort, WriteToALineThatStopsDrainingFailsWithinItsBound) {
  plcsim::plc_stand_in plc;
  sink s;
  CallbackAsyncSerial port(plc.slave_path(), 9600, 1, 8, 0, 0);
  port.SetReadCallback(s.callback());
  const std::string cmd = "%01#WCSY00031**\r";
  plc.set_deaf(true);
  ends_within(60s, "a write to a held line", [&] {
    EXPECT_EQ(error_text([&] { port.Write(cmd.data(), cmd.size(), 100ms); }).rfind(timed_out, 0), 0u);
  });
  plc.set_deaf(false);
  port.Write(cmd.data(), cmd.size());
  ASSERT_TRUE(s.wait_for("\r"));
  EXPECT_EQ(s.text(), "%01$WC" + plcsim::block_check("%01$WC") + "\r");
  ASSERT_EQ(plc.frames().size(), 1u);
  EXPECT_EQ(plc.frames()[0].text, cmd);
}

// A long write stuck on a line nobody reads ends when another thread closes the port; the
// port opens again and works.
TEST(SerialPort, CloseEndsAWriteStuckOnTheLine) {
  plcsim::plc_stand_in plc;
  sink s;
  CallbackAsyncSerial port(plc.slave_path(), 9600, 1, 8, 0, 0);
  port.SetReadCallback(s.callback());
  plc.set_deaf(true);
  std::atomic<pid_t> writer{0};
  std::string failure;
  std::thread write([&] {
    writer = this_thread_tid();
    const std::string mib(1 << 20, 'x');
    failure = error_text([&] { port.Write(mib.data(), mib.size()); });
  });
  ASSERT_TRUE(eventually([&] { return writer != 0 && thread_asleep(writer); }));
  ends_within(60s, "Close beside a stuck write", [&] { port.Close(); });
  ends_within(60s, "the stuck write", [&] { write.join(); });
  // Cancelled by the close, or refused by a port already closed.
  EXPECT_EQ(failure.rfind("write_some: ", 0), 0u) << failure;

  plc.set_deaf(false);
  port.Open(plc.slave_path(), 9600, 1, 8, 0, 0);
  const std::string cmd = "%01#WCSY00031**\r";
  port.Write(cmd.data(), cmd.size());
  ASSERT_TRUE(s.wait_for("\r"));
}

// The faults a test switches from outside the stand-in's process, by a file each.
TEST(SerialPort, StandInTakesItsFaultsFromFiles) {
  test_home home;
  const auto folder = home.root() / "faults";
  boost::filesystem::create_directories(folder);
  home.env().set(simfault::folder_variable, folder.string());
  auto fault = [&](const char* name, bool on) {
    if (on)
      std::ofstream((folder / name).string()).put('\n');
    else
      boost::filesystem::remove(folder / name);
  };
  plcsim::plc_stand_in plc;
  sink s;
  CallbackAsyncSerial port(plc.slave_path(), 9600, 1, 8, 0, 0);
  port.SetReadCallback(s.callback());
  const std::string cmd = "%01#WCSY00031**\r";
  const std::string ack = "%01$WC" + plcsim::block_check("%01$WC") + "\r";

  // Silent: the command is read and not answered; the next one, after the file went, is.
  fault("plc-silent", true);
  port.Write(cmd.data(), cmd.size());
  ASSERT_TRUE(plc.wait_frames(1, scaled(5s)));
  fault("plc-silent", false);
  port.Write(cmd.data(), cmd.size());
  ASSERT_TRUE(s.wait_for(ack, scaled(5s)));
  EXPECT_EQ(s.text(), ack);

  // Deaf: the line is held and a write stalls.
  fault("plc-deaf", true);
  ASSERT_TRUE(eventually([&] { return plc.holding_line(); }));
  EXPECT_EQ(error_text([&] { port.Write(cmd.data(), cmd.size(), 100ms); }).rfind(timed_out, 0), 0u);
  fault("plc-deaf", false);
  ASSERT_TRUE(eventually([&] { return !plc.holding_line(); }));
  port.Write(cmd.data(), cmd.size());
  ASSERT_TRUE(s.wait_for(ack + ack, scaled(5s)));

  // Stray: bytes come with no command at all.
  fault("plc-stray", true);
  const size_t before = s.text().size();
  ASSERT_TRUE(eventually([&] { return s.text().size() > before; }));
  fault("plc-stray", false);
}
