// The remote matching client against the matching service of the peers' stand-in: what a
// request carries, how every failure comes back, and that requests never overlap.
#include <algorithm>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "core/botex.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "vision/cv_ng.h"
#include "vision_service.h"

using namespace vision_test;

namespace {

// Sends real HTTP requests from a CV_ng client to a test service whose answers are scripted for
// each scenario, then reads the service's log to see what arrived. The tests use two ways in: post
// raises on failure, while query, reached through ask, returns the text with a success flag. An
// answer_once reply is used up by one request and answer_always stays, so a failure that is tried
// twice has to be arranged twice. Service, client and log capture are members, which gives each
// test its own set.
class remote_matching : public testing::Test {
 protected:
  std::pair<std::string, bool> ask(CV_ng& client, const std::string& unique = "-1") {
    return client.query(capture, templ, "identity", unique);
  }
  // The last request the service logged.
  peersim::log_entry last() {
    // An empty log gives a default entry, so a missing request shows up as a failed comparison and
    // not as back() on an empty vector.
    const auto l = service.log();
    return l.empty() ? peersim::log_entry{} : l.back();
  }

  log_capture logs;
  vision_service service;
  CV_ng client;
  const std::vector<unsigned char> templ = jpeg(default_template_grey());
  const std::vector<unsigned char> capture = jpeg(square_picture(512, 512, 250, 260, 128, 5));
};

// Builds the text expected for a curl failure, with literal braces around both values; a time-out
// reads "CV ERROR: code: {28}, {Timeout was reached}".
std::string curl_text(CURLcode rc) {
  return "CV ERROR: code: {" + std::to_string(static_cast<int>(rc)) + "}, {" + curl_easy_strerror(rc) + "}";
}

}  // namespace

TEST_F(remote_matching, posts_the_form_to_the_scenario_and_returns_the_body_unchanged) {
  // The uneven spacing and the final line break would not survive parsing and writing the JSON
  // again, so equality shows that the body is passed through untouched.
  const std::string body = "{\"angle\": 1.5, \"odd\" : [1,2]}\n";
  service.answer_always("identity", reply(200, body));
  for (const std::string unique : {"-1", "7"}) {
    const auto r = ask(client, unique);
    EXPECT_TRUE(r.second) << r.first;
    EXPECT_EQ(r.first, body);
    const auto e = last();
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.target, "/scenarios/identity");
    const Json::Value& parts = e.detail["parts"];
    // Asserted because the loop below indexes three parts. Comparing them by index also fixes
    // their order in the form.
    ASSERT_EQ(parts.size(), 3u) << e.detail.toStyledString();
    const char* expected[3][3] = {{"template", "template.jpg", "image/jpg"},
                                  {"capture", "capture.jpg", "image/jpg"},
                                  {"unique", "", "text/plain"}};
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
      EXPECT_EQ(parts[i]["name"].asString(), expected[i][0]);
      EXPECT_EQ(parts[i]["filename"].asString(), expected[i][1]);
      EXPECT_EQ(parts[i]["content_type"].asString(), expected[i][2]);
    }
    EXPECT_EQ(parts[0]["size"].asUInt64(), templ.size());
    EXPECT_EQ(parts[1]["size"].asUInt64(), capture.size());
    EXPECT_EQ(e.detail["unique"].asString(), unique);
    // Both images arrive whole: the service decodes them at their sizes, grey.
    const Json::Value& images = e.detail["images"];
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]["width"].asInt(), 180);
    EXPECT_EQ(images[1]["width"].asInt(), 512);
    EXPECT_EQ(images[1]["channels"].asInt(), 1);
  }
  EXPECT_TRUE(logs.contains("CV query: " + service.base() + "/scenarios/identity"));
  EXPECT_TRUE(logs.contains("raw header: HTTP/1.1 200"));
  // The body's line break is written escaped.
  EXPECT_TRUE(logs.contains("raw buffer: {\"angle\": 1.5, \"odd\" : [1,2]}\\n"));
}

TEST_F(remote_matching, every_failure_is_a_botex_and_a_false_result_and_the_next_request_works) {
  const std::string two_mib(2 * 1024 * 1024, 'x');
  // The arrange member is a function and not a finished reply because each row needs its failure
  // set up twice, once for post and once for query.
  struct row {
    const char* what;
    std::function<void()> arrange;
    BOT_ERROR code;
    std::function<void(const raised&)> check;
  };
  const std::string prefix = "\nCV Server responsed with error message: ";
  auto status_text = [&](const std::string& status_line, const std::string& body) {
    // The returned check runs after status_text has ended, so it copies the status line and body;
    // references to them would dangle.
    return [=, this](const raised& r) {
      EXPECT_TRUE(boost::starts_with(r.info, prefix + "HTTP/1.1 " + status_line)) << r.info;
      // The peer's header and body, quoted as one text: its line breaks escaped.
      EXPECT_TRUE(boost::ends_with(r.info, "\\r\\n\\r\\n\\r\\n" + body + "\n")) << r.info;
      // A bad status names the address without the scenario as the peer, while the missing handle
      // tested further down names the full address.
      EXPECT_EQ(r.payload["peer"].asString(), service.base() + "/scenarios");
    };
  };
  auto curl_code = [](CURLcode rc) { return [=](const raised& r) { EXPECT_EQ(r.info, curl_text(rc)); }; };
  // Only 200 counts as success: 204 and 201 raise BE_NETWORK with the peer's header and body. From
  // 500 on, curl itself reports the failure, which gives BE_VISION and curl's own text. In "slow"
  // the 3000 ms delay outlasts the time-out set to 1, and in "huge" the 2 MiB body is refused
  // while it is being received, hence the write error.
  const std::vector<row> rows = {
      {"204", [&] { service.answer_once("identity", reply(204)); }, BE_NETWORK, status_text("204", "")},
      {"201", [&] { service.answer_once("identity", reply(201, "made")); }, BE_NETWORK, status_text("201", "made")},
      {"500", [&] { service.answer_once("identity", reply(500, "boom")); }, BE_VISION,
       curl_code(CURLE_HTTP_RETURNED_ERROR)},
      {"refused", [&] { service.peers.refuse("cv"); }, BE_VISION, curl_code(CURLE_COULDNT_CONNECT)},
      {"slow",
       [&] {
         auto a = reply(200, "{}");
         a.delay = std::chrono::milliseconds(3000);
         service.answer_once("identity", a);
         client.set_timeout_for_test(1);
       },
       BE_VISION, curl_code(CURLE_OPERATION_TIMEDOUT)},
      {"huge", [&] { service.answer_once("identity", reply(200, two_mib)); }, BE_VISION, curl_code(CURLE_WRITE_ERROR)},
  };
  const std::string url = service.base() + "/scenarios/identity";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.arrange();
    // Cleared so that the logged error found below belongs to this row.
    logs.clear();
    // Calls post directly, because query would turn the exception into text and hide its code and
    // payload.
    const raised e = catch_botex([&] { client.post(url, capture, templ, "-1"); });
    ASSERT_TRUE(e.thrown);
    EXPECT_EQ(e.code, r.code);
    r.check(e);
    EXPECT_TRUE(logs.contains("BRAVE [" + bot_error_name(r.code) + "] ")) << r.what;

    // query gives the translated text of the same failure.
    r.arrange();
    const auto q = ask(client);
    EXPECT_FALSE(q.second);
    EXPECT_EQ(q.first, e.text);

    // Undoes what "refused" and "slow" changed. It runs after every row and has no effect on the
    // others, so the request below always tests recovery under normal conditions.
    service.peers.accept("cv");
    client.set_timeout_for_test(6);
    service.answer_once("identity", reply(200, "{\"result\": true}"));
    EXPECT_EQ(ask(client), std::make_pair(std::string("{\"result\": true}"), true));
  }
}

TEST_F(remote_matching, a_client_without_handle_fails_as_a_network_error) {
  CV_ng broken;
  broken.drop_handle_for_test();
  const std::string url = service.base() + "/scenarios/identity";
  const raised e = catch_botex([&] { broken.post(url, capture, templ, "-1"); });
  EXPECT_EQ(e.code, BE_NETWORK);
  EXPECT_EQ(e.info, "CV ERROR: curl == 0");
  EXPECT_EQ(e.payload["peer"].asString(), url);
  EXPECT_FALSE(ask(broken).second);
  // Neither of the two failed calls sent anything: the missing handle is noticed before a
  // connection is made.
  EXPECT_TRUE(service.log().empty());
  EXPECT_TRUE(ask(client).second);  // the lock is free
}

TEST_F(remote_matching, a_temporary_redirect_keeps_the_post_and_its_body) {
  // Status 307 obliges the client to repeat the same method and body, whereas curl may turn a POST
  // into a GET after a 301 or 302. The form must therefore be sent a second time, which the part
  // count below confirms.
  service.answer_once("identity", reply(307, "", {{"Location", "/scenarios/elsewhere"}}));
  service.answer_always("elsewhere", reply(200, "{\"there\": true}"));
  const auto r = ask(client, "12");
  EXPECT_EQ(r, std::make_pair(std::string("{\"there\": true}"), true));
  const auto l = service.log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].method, "POST");
  EXPECT_EQ(l[1].target, "/scenarios/elsewhere");
  EXPECT_EQ(l[1].detail["unique"].asString(), "12");
  EXPECT_EQ(l[1].detail["parts"].size(), 3u);
}

TEST_F(remote_matching, queries_of_two_threads_never_overlap) {
  auto a = reply(200, "{}");
  // Keeps each request open for a while, so that two unserialised queries would almost surely
  // overlap in the log.
  a.delay = std::chrono::milliseconds(20);
  service.answer_always("identity", a);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // Both threads share one client, and each sends five requests, which gives the ten log entries
  // asserted below.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        if (!client.query(capture, templ, "identity", std::to_string(t)).second) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto l = service.log();
  ASSERT_EQ(l.size(), 10u);
  std::sort(l.begin(), l.end(), [](const auto& x, const auto& y) { return x.arrived_us < y.arrived_us; });
  // Written as i + 1 < size because size - 1 would wrap round on an empty log.
  for (std::size_t i = 0; i + 1 < l.size(); ++i) {
    // A negative end time would pass the next comparison without proving anything, so it is ruled
    // out first.
    ASSERT_GE(l[i].done_us, 0);
    EXPECT_GE(l[i + 1].arrived_us, l[i].done_us) << i;
  }
}

