/*
 * Holds the server to its exact replies: status lines, the JSON headers and their order, error
 * bodies, and the request dumps written to the log. Requests are written out as raw text, and
 * where several replies share a connection they are taken off the front of the text one by one, so
 * leftover bytes show up. A handler's error is followed to the places it must reach: the HTTP
 * reply, the WebSocket clients and the log. Handlers record into members or locals of the test,
 * which reads them after the reply has come back.
 */
#include <stdexcept>

#include "api/mg_utils.h"
#include "api_fixture.h"
#include "core/botex.h"
#include "core/debug.h"

namespace {

using api_test::ws_client;

// The order counts: expect_json_headers() compares position by position.
const std::vector<std::string> json_headers = {
    "Content-Type: application/json", "Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache",
    "Expires: 0", "Access-Control-Allow-Origin: *"};

// The five JSON headers, in this order, ahead of the rest.
void expect_json_headers(const raw_reply& r) {
  // Guards the indexing below. A fatal failure here leaves only this helper; the calling test
  // carries on.
  ASSERT_GE(r.headers.size(), json_headers.size()) << r.status_line;
  for (size_t i = 0; i < json_headers.size(); ++i) EXPECT_EQ(r.headers[i], json_headers[i]);
}

class AmReplies : public api_fixture {
 protected:
  // Counts the runs of both routes' handler, so a test can show that a request was answered
  // without reaching it.
  int runs = 0;
  void SetUp() override {
    auto counted = [this](am_response* res, am_request*) {
      ++runs;
      mg_reply_json(res, "{\"route\":true}");
    };
    // The first handler given is for GET and the second for POST; std::nullopt leaves GET without
    // one.
    route("/api/get_only", counted);
    route("/api/post_only", std::nullopt, counted);
    start();
  }
};

TEST_F(AmReplies, FixedRepliesOfGreetingPreflightAndUnknownPaths) {
  struct row {
    std::string request;
    std::string status_line;
    std::string body;
    bool json;          // the five JSON headers
    bool cors_preflight;
  };
  // A GET to a path that has only a POST handler gets the same JSON reply as a path nobody
  // registered.
  const std::vector<row> rows = {
      {"GET /hello HTTP/1.1", "HTTP/1.1 200 OK", "Hello World!", false, false},
      {"OPTIONS /api/get_only HTTP/1.1", "HTTP/1.1 200 OK", "", false, true},
      {"OPTIONS /x HTTP/1.1", "HTTP/1.1 200 OK", "", false, true},
      {"GET /nowhere HTTP/1.1", "HTTP/1.1 404 Not Found", "{\"code\":404,\"msg\":\"Not Found!\"}", true, false},
      {"GET /api/post_only HTTP/1.1", "HTTP/1.1 404 Not Found", "{\"code\":404,\"msg\":\"Not Found!\"}", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    log.clear();
    const raw_reply reply = exchange_one(r.request + "\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status_line, r.status_line);
    EXPECT_EQ(reply.body, r.body);
    if (r.json) {
      expect_json_headers(reply);
      // Cuts the path out of the request line. In "GET /nowhere HTTP/1.1" the space after the path
      // is at 12, so 12 - 4 = 8 characters are taken from position 4. This fits because the JSON
      // rows are all GET requests.
      EXPECT_TRUE(log.contains("Url: " + r.request.substr(4, r.request.find(' ', 4) - 4)));
    } else {
      EXPECT_FALSE(reply.has_name("Content-Type"));
    }
    if (r.cors_preflight) {
      // at() throws when a header is missing, which fails the test instead of reading past the
      // end.
      EXPECT_EQ(reply.headers.at(0), "Access-Control-Allow-Origin: *");
      EXPECT_EQ(reply.headers.at(1), "Access-Control-Allow-Headers: *");
      EXPECT_TRUE(reply.has("Content-Length: 0"));
      EXPECT_TRUE(log.records().empty());  // a preflight logs nothing
    } else if (!r.json) {
      EXPECT_FALSE(reply.has_name("Access-Control-Allow-Origin"));
    }
  }
  EXPECT_EQ(runs, 0);

  // Methods without a route of their own get the default page.
  for (const std::string request : {"POST /api/get_only HTTP/1.1\r\nContent-Length: 0", "PUT /hello HTTP/1.1"}) {
    SCOPED_TRACE(request);
    const raw_reply reply = exchange_one(request + "\r\nConnection: close\r\n\r\n");
    // The status text tells the two kinds of 404 apart: "File Not Found" with an HTML page here,
    // "Not Found" with JSON for an unmatched GET.
    EXPECT_EQ(reply.status_line, "HTTP/1.1 404 File Not Found");
    EXPECT_TRUE(reply.has("Content-Type: text/html"));
  }
  EXPECT_EQ(runs, 0);
}

// A HEAD reply carries the status and headers a GET would, Content-Length included, and no
// body: a client reads none, so a body would be taken for the next reply on the connection.
TEST_F(AmReplies, HeadRepliesHaveNoBodyAndTheNextReplyOnTheConnectionIsIntact) {
  // Written out because a HEAD reply has no body to measure; its size is what Content-Length must
  // announce.
  const std::string page = "<html><body><h1>File Not Found</h1><hr><i>machine API server</i></body></html>";
  loopback_connection c(port);
  ASSERT_TRUE(c.connected());
  // Three requests in one send, and only the last asks for a close, so all the replies arrive in
  // one text.
  c.send("HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n"
         "HEAD /api/get_only HTTP/1.1\r\nHost: h\r\n\r\n"
         "GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string text = c.read();
  for (const char* target : {"/hello", "/api/get_only"}) {
    SCOPED_TRACE(target);
    // Each HEAD reply is cut at its blank line by hand, since its Content-Length announces bytes
    // that do not follow. Parsed together with the rest, it could swallow the start of the next
    // reply.
    const auto head_end = text.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << text;
    std::string head = text.substr(0, head_end + 4);
    text.erase(0, head_end + 4);
    const raw_reply reply = take_reply(head);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 404 File Not Found");
    EXPECT_TRUE(reply.has("Content-Type: text/html"));
    EXPECT_TRUE(reply.has("Content-Length: " + std::to_string(page.size())));
  }
  const raw_reply get = take_reply(text);
  EXPECT_EQ(get.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(get.body, "Hello World!");
  // Any body bytes sent for a HEAD would have shifted the replies after it or been left over here.
  EXPECT_EQ(text, "");
  EXPECT_EQ(runs, 0);
}

TEST_F(AmReplies, RoutesAnswerTheirOwnMethodOnly) {
  // The query string takes no part in choosing the route.
  EXPECT_EQ(api_test::http_request(port, "GET", "/api/get_only?x=1").body, "{\"route\":true}");
  EXPECT_EQ(api_test::http_request(port, "POST", "/api/post_only", "b").body, "{\"route\":true}");
  EXPECT_EQ(runs, 2);
}

class AmErrorReplies : public api_fixture {};

TEST_F(AmErrorReplies, WhatAHandlerThrowsBecomesTheErrorReplyOnTheWireAndOnTheTopic) {
  // The two numbers are the lines of am.cpp that the logged dump names, one for GET and one for
  // POST. An edit that moves those lines has to be followed here.
  struct row {
    std::function<void()> fail;
    std::string json;
    int get_line;
    int post_line;
  };
  // One row for each kind of error: a botex error sends its own JSON, a standard exception its
  // what() text, and anything else a fixed sentence.
  const std::vector<row> rows = {
      {[] { BOTEX_THROW(BE_GENERIC, botex_info_json("Machine is busy.")); },
       "{\"code\":1,\"error\":{\"info\":\"Machine is busy.\"}}", 145, 200},
      {[] { throw std::runtime_error("boom"); }, "{\"error\":\"error\",\"info\":\"boom\"}", 161, 216},
      {[] { throw 7; }, "{\"error\":\"error\",\"info\":\"some error happened.\"}", 178, 233},
  };
  // The handler holds this by reference and throws what the current row says, so one route serves
  // the whole table. The loop below has to advance this same variable, not one of its own.
  size_t current = 0;
  auto throwing = [&](am_response*, am_request*) { rows[current].fail(); };
  route("/fail", throwing, throwing);
  start();
  ws_client a(port), b(port);
  // Both clients must be there before the first failure, as each of them is expected to hear every
  // error.
  ASSERT_TRUE(a.connected() && b.connected());

  for (current = 0; current < rows.size(); ++current) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + rows[current].json);
      log.clear();
      // Content-Length is sent with the GET as well, so the expected dump has the same header
      // lines for both methods.
      const raw_reply reply =
          exchange_one(method + " /fail?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(reply.status_line, "HTTP/1.1 501 Internal error.");
      expect_json_headers(reply);
      EXPECT_EQ(reply.body, rows[current].json);
      // Takes one message from each client per request; one left unread would be mistaken for the
      // next row's.
      for (ws_client* client : {&a, &b}) {
        auto heard = client->receive();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->text, rows[current].json);
      }
      const int line = method == "GET" ? rows[current].get_line : rows[current].post_line;
      const std::string lower = method == "GET" ? "get" : "post";
      // After Method, QS and Url the header names come in lower case and sorted, not in the order
      // they were sent: connection, content-length, host.
      const std::string dump =
          "\"am.cpp\":" + std::to_string(line) + " - \n" +
          as_quoted("Method: " + lower + "\nQS: q=1\nUrl: /fail\nconnection: close\ncontent-length: 0\nhost: h\n") +
          "\n" + as_quoted(rows[current].json) + "\n\n";
      EXPECT_TRUE(log.contains(as_one_line(dump))) << testing::PrintToString(log.messages());
    }
  }
}

// Once a reply is out, the error can no longer become a 501; it still reaches the WebSocket
// clients.
TEST_F(AmErrorReplies, AHandlerThatRepliedAndThenThrowsSendsOneReplyAndTheErrorIsBroadcast) {
  route("/late", [](am_response* res, am_request*) {
    mg_reply_json(res, "{\"done\":1}");
    throw std::runtime_error("after the reply");
  });
  start();
  ws_client watcher(port);
  std::string text = exchange("GET /late HTTP/1.1\r\nConnection: close\r\n\r\n");
  const raw_reply first = take_reply(text);
  EXPECT_EQ(first.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(first.body, "{\"done\":1}");
  EXPECT_EQ(text, "");  // nothing after the one reply
  auto heard = watcher.receive();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, "{\"error\":\"error\",\"info\":\"after the reply\"}");
}

TEST_F(AmErrorReplies, JsonWriterKeepsAnEarlierStatusAndSendsItsTextAsGiven) {
  route("/kept", [](am_response* res, am_request*) {
    res->write_status("404 Not Found");
    res->write_status("200 OK");  // the first status sticks
    mg_reply_json(res, "not json at all");
  });
  route("/plain", [](am_response* res, am_request*) { mg_reply_json(res, "[1,2]"); });
  start();
  const raw_reply kept = exchange_one("GET /kept HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kept.status_line, "HTTP/1.1 404 Not Found");
  // The writer does not check its text: what is not JSON goes out unchanged.
  EXPECT_EQ(kept.body, "not json at all");
  const raw_reply plain = exchange_one("GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(plain.status_line, "HTTP/1.1 200 OK");
  expect_json_headers(plain);
  // The five bytes of "[1,2]".
  EXPECT_TRUE(plain.has("Content-Length: 5"));
}

class AmHeaderMap : public api_fixture {};

TEST_F(AmHeaderMap, MapAndDumpOfARequest) {
  std::vector<std::map<std::string, std::string>> maps;
  std::string header_any_case;
  route("/q/x", [&](am_response* res, am_request* req) {
    maps.push_back(mg_header_map(req));
    // Asked for in another case than the client sent, to show that the lookup ignores case.
    header_any_case = std::string(req->header("x-TWO"));
    mg_reply_json(res, "{}");
  });
  route("/q", [&](am_response* res, am_request* req) {
    maps.push_back(mg_header_map(req));
    mg_reply_json(res, "{}");
  });
  start();
  // X-Two is sent twice on purpose: the map keeps the last value, "2", while a direct lookup gives
  // the first, "1".
  exchange("GET /q/x?cell=A%201&b= HTTP/1.1\r\nHost: h\r\nX-Two: 1\r\nX-Two: 2\r\nConnection: close\r\n\r\n");
  exchange("GET /q? HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(maps.size(), 2u);
  using entries = std::vector<std::pair<std::string, std::string>>;
  // Listed in the map's own order, in which capitals sort before small letters, so the three
  // request entries precede the headers. The query stays percent-encoded.
  const entries expected = {
      {"Method", "get"}, {"QS", "cell=A%201&b="}, {"Url", "/q/x"}, {"connection", "close"}, {"host", "h"}, {"x-two", "2"}};
  EXPECT_EQ(entries(maps[0].begin(), maps[0].end()), expected);
  EXPECT_EQ(header_any_case, "1");  // the first of a repeated header, for a lookup
  // A bare "?" gives an empty QS entry and is not part of the Url; at() would throw if the entry
  // were absent.
  EXPECT_EQ(maps[1].at("QS"), "");
  EXPECT_EQ(maps[1].at("Url"), "/q");

  EXPECT_EQ(mg_request_dump(maps[0], "{\"r\":1}"),
            "\n" + as_quoted("Method: get\nQS: cell=A%201&b=\nUrl: /q/x\nconnection: close\nhost: h\nx-two: 2\n") + "\n" +
                as_quoted("{\"r\":1}") + "\n\n");
  // A long reply shows its first kibibyte and its length.
  const std::string dump = mg_request_dump(maps[1], std::string(50000, 'r'));
  EXPECT_NE(dump.find(std::string(1024, 'r') + "... (50000 bytes)\n\n"), std::string::npos);
  // Of the 50000 characters only 1024 may appear, so the dump with its header lines stays well
  // below 2048.
  EXPECT_LT(dump.size(), 2048u);
}

// Every request dump shows the names of the credential headers but never their values: a
// failed form action's at error level, and the debug ones of a refused form and an unknown path.
TEST_F(AmHeaderMap, CredentialValuesAreStarsInEveryRequestDump) {
  // The action throws as soon as it is called, which makes a well-formed form fail; a wrong
  // content type is the other way to a 501 here.
  route("/form", std::nullopt, [](am_response* res, am_request* req) {
    mg_read_form_body(res, req, [](std::string, std::string, mg_header_map_t) { throw std::runtime_error("refused"); });
  });
  start();
  // The three values share the word "secret", so one search finds a leak of any of them.
  const std::string credentials =
      "Authorization: Basic secret-a\r\nProxy-Authorization: Bearer secret-b\r\nCookie: other=secret-c\r\n";
  struct dump_case {
    const char* label;
    std::string request;
    const char* url;
    std::string status_line;
  };
  const dump_case cases[] = {
      {"a failed form action",
       request_bytes("POST", "/form", "Content-Type: multipart/form-data; boundary=b\r\n" + credentials, ""), "/form",
       "HTTP/1.1 501 Internal error."},
      {"a refused form", request_bytes("POST", "/form", "Content-Type: text/plain\r\n" + credentials, "x"), "/form",
       "HTTP/1.1 501 Internal error."},
      {"an unknown path", request_bytes("GET", "/nowhere", credentials, "", false), "/nowhere",
       "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.clear();
    EXPECT_EQ(exchange_one(c.request).status_line, c.status_line);
    int dumps = 0;
    for (const auto& record : log.records()) {
      // Passes over records that are not this request's dump. The escaped line break after the
      // path keeps a longer path from matching.
      if (record.message.find(std::string("Url: ") + c.url + "\\n") == std::string::npos) continue;
      ++dumps;
      // Each header is looked for as a whole line, with an escaped break on both sides, so nothing
      // but the stars can follow the name.
      for (const char* line : {"\\nauthorization: ***\\n", "\\nproxy-authorization: ***\\n", "\\ncookie: ***\\n"})
        EXPECT_NE(record.message.find(line), std::string::npos) << line << record.message;
    }
    EXPECT_EQ(dumps, 1);
    // Goes through every record, not only the dump, since a value could also appear in another
    // message.
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
  }
  // The failed action's dump is an error record.
  log.clear();
  // Sent once more because the loop cleared the log before each case, so the first case's records
  // are gone.
  exchange_one(cases[0].request);
  bool error_dump = false;
  for (const auto& record : log.records())
    error_dump = error_dump || (record.severity == klog::error && record.message.find("Url: /form") != std::string::npos);
  EXPECT_TRUE(error_dump);
}

}  // namespace
