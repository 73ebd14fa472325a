/*
 * Sends raw requests over loopback connections to check replies that are not made inside the route
 * handler: bodies that come in later pieces, and answers handed over by other threads. The
 * collecting handlers write what they meet into one shared record, and the test reads a copy of
 * it, both under the same mutex. Routes are registered before start(), and each test then compares
 * the reply text with the record. The last test covers handlers that never reply or that throw
 * while taking a body.
 */
#include "api_fixture.h"

namespace {

using namespace std::chrono_literals;

// A route that collects its body and answers with it once the last piece is there.
class AmDeferred : public api_fixture {
 protected:
  // What the /collect callbacks saw since the last reset. The ends are counted, not flagged, so a
  // body that ended twice would show as 2.
  struct seen_t {
    std::string body;
    int pieces = 0;
    int lasts = 0;
    int aborts = 0;
    bool data_after_last = false;
  };
  std::mutex mutex;
  seen_t seen;
  std::vector<std::thread> helpers;

  void TearDown() override {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& t : helpers) t.join();
  }

  // Returns a copy, so a test can compare at leisure without holding the mutex the callbacks need.
  seen_t snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  void SetUp() override {
    auto collect = [this](am_response* res, am_request*) {
      res->on_aborted([this] {
        std::lock_guard<std::mutex> lock(mutex);
        ++seen.aborts;
      });
      res->on_data([this, res](std::string_view piece, bool last) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Looked at before lasts is raised, so the final piece itself does not count as data
          // after the end.
          if (seen.lasts > 0) seen.data_after_last = true;
          seen.body.append(piece);
          ++seen.pieces;
          if (last) ++seen.lasts;
        }
        // Outside the block above because snapshot() locks the same mutex, which is not recursive:
        // calling it with the lock held would hang the server's thread.
        if (last) mg_reply_json(res, "{\"got\":" + std::to_string(snapshot().body.size()) + "}");
      });
    };
    route("/collect", collect, collect);
    route("/at_once", std::nullopt, [](am_response* res, am_request*) { mg_reply_json(res, "{\"now\":1}"); });
    // Answers from another thread, through the server loop.
    route("/later", [this](am_response* res, am_request*) {
      res->on_aborted([] {});
      std::lock_guard<std::mutex> lock(mutex);
      // The helper thread only calls defer(); the inner lambda, which writes the reply, is what
      // the loop runs.
      helpers.emplace_back([res] { res->defer([res] { mg_reply_json(res, "{\"later\":1}"); }); });
    });
    settings.http_idle = 1500ms;
    start();
  }
};

TEST_F(AmDeferred, ABodyInPiecesReachesTheDataHandlerWholeThenTheReply) {
  loopback_connection c(port);
  // The length is the sum of the three pieces: 5 + 6 + 4 = 15. The first piece shares its send
  // with the headers.
  c.send_in_pieces({"POST /collect HTTP/1.1\r\nContent-Length: 15\r\n\r\nhello", " there", " you"}, 50ms);
  std::string text = c.read("}");
  const raw_reply r = take_reply(text);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "{\"got\":15}");
  const auto s = snapshot();
  EXPECT_EQ(s.body, "hello there you");
  EXPECT_EQ(s.lasts, 1);
  EXPECT_FALSE(s.data_after_last);
  EXPECT_EQ(s.aborts, 0);
}

TEST_F(AmDeferred, EmptyAndChunkedAndGetBodiesAreDelivered) {
  struct row {
    std::string request;
    std::string body;
  };
  const std::vector<row> rows = {
      {"POST /collect HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"POST /collect HTTP/1.1\r\n\r\n", ""},
      {"POST /collect HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"GET /collect HTTP/1.1\r\nContent-Length: 4\r\n\r\nwxyz", "wxyz"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = {};
    }
    // Puts the close header right after the request line, ahead of the row's own headers, so one
    // splice suits rows with and without a body.
    std::string text = exchange(r.request.substr(0, r.request.find("\r\n") + 2) + "Connection: close\r\n" +
                                r.request.substr(r.request.find("\r\n") + 2));
    const raw_reply reply = take_reply(text);
    EXPECT_EQ(reply.body, "{\"got\":" + std::to_string(r.body.size()) + "}");
    const auto s = snapshot();
    EXPECT_EQ(s.body, r.body);
    EXPECT_EQ(s.lasts, 1);
  }
}

TEST_F(AmDeferred, AClientLeavingMidBodyAbortsAndNothingIsSent) {
  for (bool reset : {false, true}) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = {};
    }
    {
      loopback_connection c(port);
      c.send("POST /collect HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial");
      // Waits until the 7 bytes of 100 have reached the handler, so the client really leaves in
      // the middle of a body. Without a reset it leaves when the connection object is destroyed.
      EXPECT_TRUE(eventually([&] { return snapshot().pieces > 0; }));
      if (reset) c.reset();
    }
    EXPECT_TRUE(eventually([&] { return snapshot().aborts == 1; }));
    EXPECT_EQ(snapshot().lasts, 0);
  }
  EXPECT_TRUE(greets());
}

TEST_F(AmDeferred, ExpectContinueGetsAContinueWhenABodyIsTaken) {
  loopback_connection c(port);
  c.send("POST /collect HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  // The text read here still starts with the interim reply, which has to be taken off first.
  std::string text = c.read("{\"got\":3}");
  take_reply(text);  // the continue
  EXPECT_EQ(take_reply(text).body, "{\"got\":3}");
}

TEST_F(AmDeferred, ABodyToARouteThatAnsweredAtOnceIsNotReadAsARequest) {
  loopback_connection c(port);
  // The body is 23 bytes of a well-formed request plus 7 digits, 30 in all. Were it parsed as a
  // request, an extra greeting would stand between the two replies.
  c.send("POST /at_once HTTP/1.1\r\nContent-Length: 30\r\n\r\nGET /hello HTTP/1.1\r\n\r\n1234567");
  c.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string text = c.read();
  EXPECT_EQ(take_reply(text).body, "{\"now\":1}");
  EXPECT_EQ(take_reply(text).body, "Hello World!");
  EXPECT_EQ(text, "");
}

TEST_F(AmDeferred, RepliesFromOtherThreadsComeThroughTheLoopInRequestOrder) {
  loopback_connection c(port);
  std::string pipelined;
  // Each deferred reply is followed by a request that can be answered at once, so the greeting has
  // to wait for its turn.
  for (int i = 0; i < 5; ++i) pipelined += "GET /later HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n\r\n";
  c.send(pipelined + "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string text = c.read();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(take_reply(text).body, "{\"later\":1}");
    EXPECT_EQ(take_reply(text).body, "Hello World!");
  }
  EXPECT_EQ(take_reply(text).body, "Hello World!");
}

class AmSafetyNet : public api_fixture {};

TEST_F(AmSafetyNet, AHandlerWithoutReplyOrFailingBodyHandlerGetsA500AndAClose) {
  route("/silent", [](am_response*, am_request*) {});
  route("/bad_body", std::nullopt, [](am_response* res, am_request*) {
    res->on_aborted([] {});
    res->on_data([](std::string_view, bool) { throw std::runtime_error("bad piece"); });
  });
  start();
  // The first handler returns with neither reply nor callbacks; the second has returned normally
  // when its data callback throws.
  for (const std::string request : {"GET /silent HTTP/1.1\r\n\r\n", "POST /bad_body HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"}) {
    SCOPED_TRACE(request);
    log.clear();
    loopback_connection c(port);
    c.send(request);
    std::string text = c.read();  // the server closes
    EXPECT_EQ(take_reply(text).status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(log.contains(request.substr(0, 1) == "G" ? "get /silent" : "post /bad_body"));
  }
  EXPECT_TRUE(greets());
}

}  // namespace
