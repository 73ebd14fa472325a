// The remote tape output against the feeder controller of the peers' stand-in, run on
// 127.0.0.1 in this process: readiness, what an advance sends, how a failed advance comes
// back, and that Wait covers jobs not yet started.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/blocking_service.h"
#include "core/io_service.h"
#include "media/kio_reelin_rs232.h"
#include "media/kio_reelout_rs232.h"
#include "media_fixture.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "support/log_capture.h"

namespace {

using namespace media_test;

class remote_tape_out : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    io_service_start();
    blocking_service_start();
    port = peers.add_peer("feeder", "feeder");
    base = "http://127.0.0.1:" + std::to_string(port);
    // The port is known once the peer has been added, so the address goes into the configuration
    // here, before the tape is made.
    machine_conf.reelout_rs232_uri = base;
    tape = std::make_shared<CTapeOut_rs232>("TapeOut1/rs232", "TapeOut1");
    tape->conf_load();
  }
  void TearDown() override {
    // The blocking service is stopped and joined first, then the I/O service. Both threads have
    // ended before the members are destroyed, so no job can still be using the tape or the peer.
    blocking_service_stop();
    blocking_service_thread_join();
    io_service_stop();
    io_service_thread_join();
  }
  static peersim::answer status(int code, const std::string& body = "") {
    peersim::answer a;
    a.status = code;
    a.body = body;
    return a;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& e : peers.log()) out.push_back(e.target);
    return out;
  }
  // Fills every cell with a new parcel.
  void fill_cells() {
    for (auto& [name, cell] : tape->GetSlotMap()) load_new_parcel(*cell);
  }
  bool cells_empty() {
    for (auto& [name, cell] : tape->GetSlotMap())
      if (cell->Payload()) return false;
    return true;
  }

  log_capture log;
  peersim::server peers;
  uint16_t port = 0;
  std::string base;
  std::shared_ptr<CTapeOut_rs232> tape;
};

TEST_F(remote_tape_out, ReadyOnlyForExactlyYes) {
  EXPECT_EQ(tape->IoReady(), 1);
  for (const char* body : {"YES", "yes\n", ""}) {
    peers.set_default("feeder", "good", status(200, body));
    log.clear();
    EXPECT_EQ(tape->IoReady(), 0) << body;
    EXPECT_TRUE(log.contains("reel/rs232 not ready.")) << body;
  }
  // One request to /good for each of the four calls: the first with the peer's own default answer,
  // then one per body. The comparison is exact, so case and a trailing line break matter.
  EXPECT_EQ(targets(), std::vector<std::string>(4, "/good"));
}

TEST_F(remote_tape_out, StepSendsOneAdvanceAndEmptiesTheCells) {
  // Zero and negative counts queue no request, which is why the peer's log is still empty after
  // the wait.
  tape->Step(0);
  tape->Step(-2);
  EXPECT_TRUE(tape->Wait());
  EXPECT_TRUE(peers.log().empty());

  fill_cells();
  tape->Step(3);
  EXPECT_TRUE(tape->Wait());
  // Three pockets are one request with the count in its query, not three requests.
  EXPECT_EQ(targets(), std::vector<std::string>{"/go?step=3"});
  EXPECT_TRUE(cells_empty());
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));
}

// The digits are read from the left, starting at r1: in "010000001" the second and the ninth are
// 1, which gives r2 and r9. The controller's answer is a BE_GENERIC error about the reel, so its
// payload names no peer.
TEST_F(remote_tape_out, StatusBitsNameTheConditions) {
  peers.set_default("feeder", "go", status(500, "010000001"));
  const std::string url = remote_url(base, "go?step=1");
  const auto r = catch_botex([&] { tape->reelout_remote_query(url); });
  ASSERT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info, "Error(s) found at the reelout: 010000001\n r2(Emergency) r9(Not-In-Teeth)");
  EXPECT_FALSE(r.payload.isMember("peer"));

  fill_cells();
  tape->Step(1);
  // The ASSERT leaves just the lambda; nothing is thrown then, and the outer EXPECT_TRUE reports
  // it.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeOut1 / Found a stepping out error!", [&] {
    // The job logs before it records the failure: wait for the job, not for its log line.
    ASSERT_TRUE(tape->Wait());
    EXPECT_TRUE(log.contains("query failed!"));
    tape->Step(1);
  }));
  // Raising does not use up the held failure: Step() throws again until Last_Error() hands it out.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeOut1 / Found a stepping out error!", [&] { tape->Step(1); }));
  EXPECT_TRUE(cells_empty());  // also after a failed advance
  // The direct query above used the same URL as the queued job, so its text can serve as the
  // expected one. The first Last_Error() clears both flag and text, and the second finds neither.
  EXPECT_EQ(tape->Last_Error(), std::make_pair(false, "query failed! " + r.text));
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));
  tape->Step(0);  // no longer raises
}

TEST_F(remote_tape_out, OtherAnswersAreNetworkFailuresWithTheServerMessage) {
  const std::string url = remote_url(base, "go?step=1");
  struct row {
    int code;
    const char* body;
  };
  // Status bits need a 500 with exactly nine digits of 0 or 1. The rows miss that by one digit too
  // few, one too many, a letter in ninth place, and another status code.
  for (const row& c : {row{500, "01000000"}, row{500, "0100000010"}, row{500, "01000000x"}, row{404, "nope"}}) {
    peers.set_default("feeder", "go", status(c.code, c.body));
    const auto r = catch_botex([&] { tape->reelout_remote_query(url); });
    ASSERT_TRUE(r.thrown) << c.body;
    EXPECT_EQ(r.code, BE_NETWORK) << c.body;
    EXPECT_EQ(r.payload["peer"].asString(), base);
    const std::string info = r.payload["info"].asString();
    // rfind() with position 0 looks at the start of the text alone, so this is a prefix check.
    EXPECT_EQ(info.rfind("\nReelOut Server responsed with error message: HTTP/1.1 " + std::to_string(c.code), 0), 0u)
        << info;
    // The peer's header and body quoted as one text, its line breaks escaped.
    const std::string tail = std::string("\\r\\n") + c.body + "\n";
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail);
  }
}

TEST_F(remote_tape_out, CloseClearsTheFlagButKeepsTheText) {
  peers.set_default("feeder", "go", status(404, "nope"));
  tape->Step(2);
  EXPECT_TRUE(tape->Wait());
  // This shows that the failure is held before Close(). Afterwards Step(0) passes, yet
  // Last_Error() still returns the old text, now together with true.
  EXPECT_TRUE(catch_botex([&] { tape->Step(1); }).thrown);
  tape->Close();
  tape->Step(0);
  const auto [ok, text] = tape->Last_Error();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text.rfind("query failed! ", 0), 0u) << text;
}

TEST_F(remote_tape_out, WaitCoversJobsQueuedAndDelayed) {
  peersim::answer slow = status(200);
  slow.delay = std::chrono::milliseconds(1000);
  peers.set_default("feeder", "go", slow);
  // Several advances from several threads: Wait and Last_Error return only after all ended.
  std::vector<std::thread> threads;
  // i is captured by value, since the loop changes it while the threads are running.
  for (int i = 1; i <= 3; ++i) threads.emplace_back([&, i] { tape->Step(i); });
  for (auto& t : threads) t.join();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(tape->Wait());
  // Three answers of 1000 ms one after another take about 3 s. The bound is 2 s because the first
  // may be partly done when the clock is read.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
  const auto l = peers.log();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](const auto& e) { return e.done_us >= 0; }));
  // The advances went out one at a time.
  std::vector<int64_t> arrived;
  for (const auto& e : l) arrived.push_back(e.arrived_us);
  std::sort(arrived.begin(), arrived.end());
  // Times are in microseconds: the next request may not arrive until the one before has had its 1
  // s delay, less 0.1 s of tolerance.
  EXPECT_GE(arrived[2] - arrived[1], 900000);
  EXPECT_GE(arrived[1] - arrived[0], 900000);

  tape->Step(1);
  // There is no Wait() before this: Last_Error() itself waits for the queued job, so the fourth
  // request is already complete in the log.
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));
  EXPECT_EQ(peers.log().size(), 4u);
  EXPECT_GE(peers.log().back().done_us, 0);
}

TEST_F(remote_tape_out, ARefusingControllerFailsBeginWithTheCurlCode) {
  peers.refuse("feeder");
  const auto r = catch_botex([&] { tape->Begin(); });
  ASSERT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_NETWORK);
  EXPECT_EQ(r.payload["peer"].asString(), base);
  // The expected text is taken from libcurl itself, so it follows the wording of the library in
  // use.
  EXPECT_EQ(r.info, "REMOTE/RS232 Tapeout ERROR: code: {" + std::to_string(CURLE_COULDNT_CONNECT) + "}, {" +
                        curl_easy_strerror(CURLE_COULDNT_CONNECT) + "}");

  peers.accept("feeder");
  // The same tape works again once the peer accepts, so a refused connection leaves nothing behind
  // that blocks Begin().
  tape->Begin();
}

TEST_F(remote_tape_out, WithoutHandleTheJobFailsNamingTheUrl) {
  tape->drop_curl_handle_for_test();
  const std::string url = remote_url(base, "go?step=2");
  const auto r = catch_botex([&] { tape->reelout_remote_query(url); });
  EXPECT_EQ(r.code, BE_NETWORK);
  EXPECT_EQ(r.info, "REMOTE/RS232 Tapeout ERROR: curl == 0");
  // Without a handle the payload names the full URL, whereas the other network failures name the
  // base address.
  EXPECT_EQ(r.payload["peer"].asString(), url);
  EXPECT_FALSE(log.contains("curl == null."));

  tape->Step(2);
  const auto [ok, text] = tape->Last_Error();
  EXPECT_FALSE(ok);
  // The queued job fails with the same text as the direct call, since both use step=2, and it is
  // held behind the "query failed! " prefix.
  EXPECT_EQ(text, "query failed! " + r.text);
  EXPECT_TRUE(peers.log().empty());
}

}  // namespace
