// The vision actions on the machine's vision object with the fake cameras and the matching
// service of the peers' stand-in: the scenario lookup, a calculation and its failures, the
// template's scale, the working size, the background activation, muting and training, the
// refusals before any call, and two actions over 127.0.0.1 as hosts send them.
#include "api/act_vision.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/am_routes.h"
#include "api/am_settings.h"
#include "config/settings.h"
#include "core/json_utils.h"
#include "machine/ka_avatar.h"
#include "records/db_cv.h"
#include "support/api/api_clients.h"
#include "support/json_text.h"
#include "vision/ka_vp.h"
#include "vision/vision_fixture.h"
#include "vision/vision_service.h"

namespace act_vision_test {

using opt = std::optional<std::string>;
// A field that was not sent, as distinct from one sent with an empty text.
const opt absent;

// The service's answer as the tests script it. The action flattens it: angle becomes a, result r,
// quality q, and the offset's parts x and y.
constexpr const char* kAnswer = R"({"angle": 1.5, "result": true, "offset": {"x": 3.25, "y": -2}, "quality": 0.05})";

// The match is on the exact text, so another case or a trailing space gives 0. The name "none"
// gives 0 as well, so the number alone does not tell an unknown name from it.
TEST(teach_point_names, ExactNamesInTheVisionTableElseNone) {
  const std::vector<std::pair<std::string, int>> rows = {
      {"none", 0},       {"ng_corner", 1},   {"rally_point", 2}, {"identity", 3},  {"footprint", 4},
      {"socket_cell", 5}, {"input_cell", 6}, {"output_cell", 7}, {"ref_point", 8}, {"bare_nozzle", 9},
      {"cpk_mark", 10},  {"Footprint", 0},   {"", 0},            {"cell", 0},      {"footprint ", 0},
      {"N/A", 0},
  };
  for (const auto& [name, number] : rows) EXPECT_EQ(teach_point_names(name), number) << '"' << name << '"';
}

// Registers the fixture's vision object as the one the actions look up, and points it at a
// scripted service that logs each request.
class VisionActions : public vision_test::VisionFixture {
 public:
  vision_test::vision_service service;

  void SetUp() override {
    VisionFixture::SetUp();
    // The model's defaults replaced the service's address.
    machine_conf.cv_uri = service.base();
    db_cv_init();
    queue = std::make_shared<CProcQueue>(1, 100);
    queue->start();
    ka_vision_set(vision);
  }
  // The servers end before the vision object is taken away, so no request can still arrive for it.
  // The wait limit goes back to 0 so that the 200 ms set by one test does not carry over to the
  // next.
  void TearDown() override {
    am_servers_end();
    ka_vision_set(nullptr);
    ka_vision_set_wait_limit(std::chrono::milliseconds(0));
    queue->stop();
    db_cv_uninit();
    VisionFixture::TearDown();
    queue.reset();
  }

  // The working size, which is kept apart from the template's size that GetSize reads.
  std::pair<int32_t, int32_t> view_size() {
    int32_t w = 0, h = 0;
    vision->GetViewSize(w, h);
    return {w, h};
  }
};

TEST_F(VisionActions, CalcAnswersTheServicesResultForTheModuleAndId) {
  service.answer_always("socket_cell", vision_test::reply(200, kAnswer));
  // The id is read up to its first non-digit, so "42abc" is job 42.
  EXPECT_EQ(act_vision_calc(opt("socket_cell"), opt("42abc")),
            parse_json(R"({"a":1.5,"id":42,"module":"socket_cell","q":0.05,"r":true,"x":3.25,"y":-2.0})"));
  // The id's low 32 bits in the reply, the whole id in the job; past 64 bits it reads 0.
  EXPECT_EQ(act_vision_calc(opt("socket_cell"), opt(" 4294967338"))["id"].asInt(), 42);
  EXPECT_EQ(act_vision_calc(opt("socket_cell"), opt("99999999999999999999"))["id"].asInt(), 0);
  EXPECT_EQ(act_vision_calc(opt("socket_cell"), opt("-7"))["id"].asInt(), -7);
  // The log is in call order, so entry 1 belongs to the large id and shows it whole, where the
  // reply had only 42.
  const auto log = service.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].target, "/scenarios/socket_cell");
  EXPECT_EQ(log[0].detail["unique"].asString(), "42");
  EXPECT_EQ(log[1].detail["unique"].asString(), "4294967338");
  EXPECT_EQ(log[2].detail["unique"].asString(), "0");
  // The calculation leaves its scenario selected on the vision object.
  EXPECT_EQ(vision->scenario_text_now(), "socket_cell");
}

TEST_F(VisionActions, CalcPassesTheVisionObjectsFailuresOn) {
  // No fields: scenario none, no camera, no job.
  EXPECT_TRUE(expect_botex(BE_VISION, "vj==0", [] { act_vision_calc(absent, absent); }));
  // The capital S misses the exact lookup, so this runs as scenario none and ends in the same
  // refusal as no module at all.
  EXPECT_TRUE(expect_botex(BE_VISION, "vj==0", [] { act_vision_calc(opt("Socket_cell"), opt("1")); }));
  EXPECT_TRUE(service.log().empty());

  service.answer_once("identity", vision_test::reply(500, "down"));
  const raised failed = catch_botex([] { act_vision_calc(opt("identity"), opt("3")); });
  EXPECT_EQ(failed.code, BE_VISION);
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(failed.info.rfind("vj->error != VJ_OK, ", 0), 0u) << failed.info;

  // The limit of 200 ms runs out well before the answer held for 1500 ms, so the action gives up
  // on the job and names its id.
  ka_vision_set_wait_limit(std::chrono::milliseconds(200));
  auto held = vision_test::reply(200, kAnswer);
  held.delay = std::chrono::milliseconds(1500);
  service.answer_once("identity", held);
  EXPECT_TRUE(expect_botex(BE_VISION, "Vision job 42 not ready.", [] { act_vision_calc(opt("identity"), opt("42")); }));
}

TEST_F(VisionActions, UseRatioStoresTheBoundTemplatesScaleOrRefusesBeforeAnyCall) {
  // Binds the template that the scale is stored for; without this the action ends in the refusal
  // at the end of this test.
  vision->Use(CKaVision::socket_cell);
  EXPECT_EQ(act_vision_use_ratio(opt("0.06"), opt("0.05")), Json::Value(true));
  // Stored as x then y with three decimals each.
  EXPECT_EQ(settings_get_text("socket_cell.scale", ""), "0.060 0.050");

  struct row {
    const char* what;
    opt x, y;
    bool botex;
    std::string text;
  };
  // The rows fix the order of the checks: both fields present, then both converted, then both
  // finite. So "abc" with y absent reports y, and "inf" with "z" reports the conversion and not
  // "wrong x.".
  const std::vector<row> rows = {
      {"no x", absent, opt("1"), true, "need x."},
      {"no y", opt("1"), absent, true, "need y."},
      {"x not a number", opt("abc"), opt("1"), false, "invalid stod argument"},
      {"y past a double", opt("1"), opt("1e999"), false, "stod argument out of range"},
      {"x not a number, y absent", opt("abc"), absent, true, "need y."},
      {"x nan", opt("nan"), opt("1"), true, "wrong x."},
      {"y infinite", opt("1"), opt("-inf"), true, "wrong y."},
      {"x infinite, y not a number", opt("inf"), opt("z"), false, "invalid stod argument"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const thrown_any t = catch_any([&] { act_vision_use_ratio(r.x, r.y); });
    EXPECT_TRUE(t.thrown);
    EXPECT_EQ(t.botex, r.botex);
    if (r.botex) EXPECT_EQ(t.code, BE_GENERIC);
    EXPECT_EQ(t.text, r.text);
    // Read again after each refusal: the scale stored above must survive all of them.
    EXPECT_EQ(settings_get_text("socket_cell.scale", ""), "0.060 0.050");
  }
  // Nothing bound: the vision object's own refusal.
  EXPECT_EQ(act_vision_mute(), Json::Value());
  EXPECT_TRUE(expect_botex(BE_VISION, "check pVisiton failed. ", [] { act_vision_use_ratio(opt("1"), opt("1")); }));
}

TEST_F(VisionActions, UseSizeStoresTheWorkingSizeOnly) {
  // Taken beforehand to show below that the action changes the working size and leaves the
  // template's alone.
  int32_t templ_w = 0, templ_h = 0;
  vision->GetSize(templ_w, templ_h);
  EXPECT_EQ(view_size(), std::make_pair(512, 512));
  // Conversion to a whole number stops at the point, so "640.5" stores 640.
  EXPECT_EQ(act_vision_use_size(opt("640.5"), opt(" 480")), Json::Value(true));
  EXPECT_EQ(view_size(), std::make_pair(640, 480));
  int32_t w = 0, h = 0;
  vision->GetSize(w, h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(templ_w, templ_h));

  struct row {
    const char* what;
    opt width, height;
    bool botex;
    std::string text;
  };
  // With both values bad, the height's range error wins over the width's, since the height is
  // converted first. 2147483648 is one past the int32_t maximum and is refused even where long has
  // 64 bits.
  const std::vector<row> rows = {
      {"no width", absent, opt("480"), true, "need width."},
      {"no height", opt("640"), absent, true, "need height."},
      {"height converted first", opt("abc"), opt("99999999999"), false, "stol argument out of range"},
      {"width not a number", opt("abc"), opt("1"), false, "invalid stol argument"},
      {"width past 32 bits", opt("2147483648"), opt("1"), false, "stol argument out of range"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const thrown_any t = catch_any([&] { act_vision_use_size(r.width, r.height); });
    EXPECT_TRUE(t.thrown);
    EXPECT_EQ(t.botex, r.botex);
    EXPECT_EQ(t.text, r.text);
    EXPECT_EQ(view_size(), std::make_pair(640, 480));
  }
  // The action sets no lower bound: a negative width and a zero height are stored as they come.
  EXPECT_EQ(act_vision_use_size(opt("-1"), opt("0")), Json::Value(true));
  EXPECT_EQ(view_size(), std::make_pair(-1, 0));
}

TEST_F(VisionActions, UseScenarioAnswersAtOnceAndActivatesInTheBackground) {
  vision_test::recorder rec(*vision);
  EXPECT_EQ(act_vision_use_scenario(opt("socket_cell")), Json::Value(true));
  // The reply comes before the activation is done, so the test polls for both the selected
  // scenario and the light.
  ASSERT_TRUE(eventually([&] { return vision->scenario_text_now() == "socket_cell" && vision->IsLit(); }));
  // Drops the codes of the first activation, so the code awaited below can only come from the
  // second.
  rec.clear();
  // A name of no scenario selects none.
  EXPECT_EQ(act_vision_use_scenario(opt("cell")), Json::Value(true));
  // A selected scenario is signalled as -1 minus its number; the wait is for that code of none.
  ASSERT_TRUE(eventually([&] {
    const auto codes = rec.codes();
    return std::find(codes.begin(), codes.end(), -1 - CKaVision::none) != codes.end();
  }));
  // The activation ends under the vision lock, which mute takes next.
  vision->Mute();
  EXPECT_EQ(vision->scenario_text_now(), "N/A");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need scenario.", [] { act_vision_use_scenario(absent); }));
}

TEST_F(VisionActions, MuteAnswersNullAndSwitchesVisionOff) {
  // Switches the light on first, so that finding it off at the end shows the effect of the mute.
  vision->Activate(CKaVision::identity);
  vision_test::recorder rec(*vision);
  EXPECT_EQ(json_compact(act_vision_mute()), "null");
  // The whole list is compared: the change to none comes first, then the state, and nothing else.
  EXPECT_EQ(rec.codes(), (std::vector<int>{-1 - CKaVision::none, VS_STATE}));
  EXPECT_FALSE(vision->IsLit());
}

TEST_F(VisionActions, TrainTellsWhetherTheTemplateWasTaught) {
  vision->Use(CKaVision::identity);
  EXPECT_EQ(act_vision_train(), Json::Value(true));
  {
    // The recorder takes the message boxes while it lives. Its scope ends before the last part of
    // the test, which needs to run without a presenter.
    vision_test::recorder rec(*vision);
    // An empty set of links leaves vision without a camera, so training fails with a box and the
    // action answers false instead of throwing.
    vision_links_install({});
    vision->Use(CKaVision::identity);
    EXPECT_EQ(act_vision_train(), Json::Value(false));
    EXPECT_EQ(rec.all_boxes(), (std::vector<std::pair<std::string, std::string>>{
                                   {"vision error", "oops, no camera registered."}}));
  }
  // Without a presenter the box is a line on stderr: the caller goes on at once.
  testing::internal::CaptureStderr();
  EXPECT_EQ(act_vision_train(), Json::Value(false));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("oops, no camera registered."), std::string::npos);
}

TEST_F(VisionActions, WithoutAVisionObjectEachActionRefusesAfterItsFieldChecks) {
  ka_vision_set(nullptr);
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"calc", [] { act_vision_calc(opt("socket_cell"), opt("1")); }},
      {"mute", [] { act_vision_mute(); }},
      {"train", [] { act_vision_train(); }},
      {"use_ratio", [] { act_vision_use_ratio(opt("0.1"), opt("0.1")); }},
      {"use_scenario", [] { act_vision_use_scenario(opt("socket_cell")); }},
      {"use_size", [] { act_vision_use_size(opt("1"), opt("2")); }},
  };
  for (const auto& [what, call] : refused) EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", call)) << what;
  // The fields are checked and converted before the vision object is looked up, so these calls
  // report the field and not "n/a".
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need y.", [] { act_vision_use_ratio(opt("1"), absent); }));
  EXPECT_EQ(thrown_what([] { act_vision_use_size(opt("1"), opt("x")); }), "invalid stol argument");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need scenario.", [] { act_vision_use_scenario(absent); }));
  // The fixture still owns the object after it was unregistered, so its size can be read to show
  // that no call reached it.
  EXPECT_EQ(view_size(), std::make_pair(512, 512));
  EXPECT_TRUE(service.log().empty());
}

TEST_F(VisionActions, OverHttpAsMultipartActions) {
  log_capture log;
  am_settings settings;
  // Port 0 lets the system pick a free one; am_bound_port gives the real number once the server is
  // up.
  settings.port = 0;
  settings.address = "127.0.0.1";
  am_settings_set(settings);
  am_route_map.clear();
  am_start_http_server();
  // The server comes up in the background, so its log line is awaited before the port is read.
  ASSERT_TRUE(eventually([&] { return log.count("Serving ") > 0; }));
  const uint16_t port = am_bound_port();
  // The boundary "W" in the header must be the one the body is built with, or the server could not
  // split the fields.
  const auto post = [port](const std::string& action, const std::vector<std::pair<std::string, std::string>>& fields) {
    return api_test::http_request(port, "POST", std::string(am_action_prefix) + "/" + action,
                                  api_test::form_data_body("W", fields),
                                  {{"Content-Type", "multipart/form-data; boundary=W"}});
  };
  service.answer_always("footprint", vision_test::reply(200, kAnswer));
  const auto calc = post("vision_calc", {{"module", "footprint"}, {"id", "7"}});
  EXPECT_EQ(calc.status, 200);
  EXPECT_EQ(parse_json(calc.body),
            parse_json(R"({"ack":0,"payload":{"a":1.5,"id":7,"module":"footprint","q":0.05,"r":true,"x":3.25,"y":-2.0}})"));
  const auto size = post("vision_use_size", {{"width", "800"}, {"height", "600"}});
  EXPECT_EQ(size.status, 200);
  EXPECT_EQ(size.body, R"({"ack":0,"payload":true})");
  EXPECT_EQ(view_size(), std::make_pair(800, 600));
  // The same refusal as in a direct call, here turned into status 501 and an error object in place
  // of the "ack" reply.
  const auto refused = post("vision_use_ratio", {{"x", "nan"}, {"y", "1"}});
  EXPECT_EQ(refused.status, 501);
  EXPECT_EQ(refused.body, R"({"code":1,"error":{"info":"wrong x."}})");
}

}  // namespace act_vision_test
