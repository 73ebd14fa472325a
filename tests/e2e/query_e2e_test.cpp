// The query routes end to end: a whole machine built on its stand-ins, the API server on
// 127.0.0.1 with the whole route map, and requests made through libcurl as a host makes them.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/am_routes.h"
#include "api/def_query_api.h"
#include "config/settings.h"
#include "core/json_utils.h"
#include "core/remote_query.h"
#include "engine/bnw.h"
#include "e2e_fixture.h"
#include "support/curl_environment.h"

namespace {

class query_e2e : public e2e_test::machine_api {
 protected:
  remote_reply curl_get(const std::string& path_and_query) {
    return curl_exchange(server() + am_query_prefix + path_and_query);
  }
};

TEST_F(query_e2e, AHostReadsTheRunWordTheDaysAndAnOption) {
  // The run word: a stop asked for while idle is what the semaphore then shows.
  EXPECT_EQ(curl_get("/machine_semaphore").body, api_query_machine_semaphore());
  const remote_reply stop = curl_get("/machine_stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, R"({"ack":0,"payload":false})");
  const remote_reply semaphore = curl_get("/machine_semaphore");
  EXPECT_EQ(semaphore.status, 200);
  Json::Value word;
  ASSERT_TRUE(json_parse(semaphore.body, word)) << semaphore.body;
  EXPECT_EQ(word["payload"]["semaphore"].asInt(), 1);

  // "+" in the times reaches the query as a blank.
  const remote_reply days = curl_get("/statistics_days?start=2024-01-01+00:00:00&stop=2024-01-04+00:00:00");
  EXPECT_EQ(days.status, 200);
  EXPECT_EQ(days.body, api_query_statistics_days(std::string("2024-01-01 00:00:00"), std::string("2024-01-04 00:00:00")));
  Json::Value list;
  ASSERT_TRUE(json_parse(days.body, list)) << days.body;
  EXPECT_EQ(list["payload"].size(), 3u);

  // An option stored as text comes back as its value; an unknown one as null.
  settings_put_text("e2e.option", "on");
  const remote_reply option = curl_get("/option?name=e2e.option");
  EXPECT_EQ(option.status, 200);
  EXPECT_EQ(option.body, R"({"ack":0,"payload":{"value":"on"}})");
  EXPECT_EQ(curl_get("/option?name=e2e.unknown").body, R"({"ack":0,"payload":null})");
}

}  // namespace
