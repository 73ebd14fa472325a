// The matching service of the peers' stand-in: its form parser, the answer it computes from
// the images and the sense of its angles, "100 Continue", its routes, and a start, stop and
// start again.
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <opencv2/imgproc.hpp>

#include "image_jpeg.h"
#include "peer_sim.h"
#include "peer_vision.h"
#include "support/camera/camera_libraries.h"
#include "support/loopback.h"
#include "support/test_env.h"
#include "vision/api_hv1351.h"
#include "vision/adv_cam.h"
#include "vision/visiton_t.h"
#include "support/test_world.h"

namespace {

std::string jpeg_of(const cv::Mat& image) {
  const std::vector<uint8_t> bytes = jpeg_encode(image);
  return std::string(bytes.begin(), bytes.end());
}

std::string square_jpeg(float cx, float cy, float angle, int side = 128) {
  cv::Mat img(512, 512, CV_8UC3, cv::Scalar(255, 255, 255));
  draw_dark_square(img, cx, cy, static_cast<float>(side), static_cast<float>(side), angle);
  cv::Mat grey;
  cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
  return jpeg_of(grey);
}

std::string template_jpeg() { return jpeg_of(visiton_default_image()); }

const std::string kType = "multipart/form-data; boundary=XyZ";

std::string form(const std::vector<peersim::form_part>& parts, const std::string& boundary = "XyZ") {
  std::string body = "preamble\r\n";
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

std::string post_form(uint16_t port, const std::string& target, const std::string& type, const std::string& body) {
  loopback_connection c(port);
  c.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.read();
}

Json::Value camera_json_quality(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

int status_of(const std::string& reply) { return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0; }

}  // namespace

TEST(vision_peer, parses_the_parts_of_a_form) {
  const std::string binary("\xFF\xD8\r\n--Xy\r\n\0tail", 15);
  const std::vector<peersim::form_part> parts = {{"template", "template.jpg", "image/jpg", binary},
                                                 {"capture", "capture.jpg", "image/jpg", ""},
                                                 {"unique", "", "text/plain", "-1"}};
  for (const std::string& type : std::vector<std::string>{kType, "Multipart/Form-Data; charset=x; boundary=\"XyZ\""}) {
    const auto got = peersim::parse_form(type, form(parts));
    ASSERT_TRUE(got) << type;
    ASSERT_EQ(got->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*got)[i].name, parts[i].name);
      EXPECT_EQ((*got)[i].filename, parts[i].filename);
      EXPECT_EQ((*got)[i].content_type, parts[i].content_type);
      EXPECT_EQ((*got)[i].data, parts[i].data);
    }
  }
  const std::string whole = form(parts);
  struct {
    std::string type, body;
  } bad[] = {
      {"application/json", whole},
      {"multipart/form-data", whole},
      {"multipart/form-data; boundary=Other", whole},
      {kType, whole.substr(0, whole.size() - 12)},  // no closing delimiter
      {kType, ""},
  };
  for (const auto& b : bad) EXPECT_FALSE(peersim::parse_form(b.type, b.body)) << b.type;
}

TEST(vision_peer, computes_offset_angle_and_quality_from_the_images) {
  struct {
    float cx, cy, angle;
    int side;
  } cases[] = {{256, 256, 0, 128}, {270, 240, 12, 128}, {230, 275, -17, 128}, {300, 200, 40, 128}, {256, 256, 0, 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cx) + " " + std::to_string(c.cy) + " " + std::to_string(c.angle));
    const auto m = peersim::match_images(template_jpeg(), square_jpeg(c.cx, c.cy, c.angle, c.side));
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->x, c.cx - 256, 1.0);
    EXPECT_NEAR(m->y, c.cy - 256, 1.0);
    EXPECT_NEAR(m->angle, c.angle, 1.0);
    const bool same_size = c.side == 128;
    EXPECT_EQ(m->result, same_size) << m->quality;
    if (same_size) {
      EXPECT_LT(m->quality, 0.1);
    } else {
      EXPECT_NEAR(m->quality, 160.0 * 160 / (128 * 128) - 1, 0.1);
    }
  }
  cv::Mat white(100, 100, CV_8UC1, cv::Scalar(255));
  const auto none = peersim::match_images(template_jpeg(), jpeg_of(white));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->result);
  EXPECT_EQ(none->quality, 1);
  EXPECT_EQ(none->x, 0);
  EXPECT_EQ(none->angle, 0);
  EXPECT_FALSE(peersim::match_images(template_jpeg(), "no image"));
}

TEST(vision_peer, answers_a_scenario_post_and_logs_what_it_was_sent) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("cv", "vision");
  const std::string capture = square_jpeg(266, 246, 10);
  const std::string reply = post_form(port, "/base/scenarios/identity", kType,
                                      form({{"template", "template.jpg", "image/jpg", template_jpeg()},
                                            {"capture", "capture.jpg", "image/jpg", capture},
                                            {"unique", "", "text/plain", "42"}}));
  ASSERT_EQ(status_of(reply), 200) << reply;
  Json::Value v;
  Json::Reader().parse(reply.substr(reply.find("\r\n\r\n") + 4), v);
  EXPECT_TRUE(v["result"].asBool());
  EXPECT_NEAR(v["offset"]["x"].asDouble(), 10, 1);
  EXPECT_NEAR(v["offset"]["y"].asDouble(), -10, 1);
  EXPECT_NEAR(v["angle"].asDouble(), 10, 1);
  const auto log = peers.log();
  ASSERT_EQ(log.size(), 1u);
  const Json::Value& d = log[0].detail;
  EXPECT_EQ(d["unique"].asString(), "42");
  EXPECT_EQ(d["parts"][1]["name"].asString(), "capture");
  EXPECT_EQ(d["parts"][1]["size"].asUInt64(), capture.size());
  EXPECT_EQ(d["images"][1]["width"].asInt(), 512);
  EXPECT_EQ(d["images"][1]["height"].asInt(), 512);
  EXPECT_EQ(d["images"][1]["channels"].asInt(), 1);
  EXPECT_EQ(log[0].to_json()["detail"], d);
}

// A scenario given a fixed quality keeps the computed offset; its result says whether a region
// was found. Other scenarios, and one given back with null, answer as computed.
TEST(vision_peer, answers_a_fixed_quality_per_scenario_over_the_computed_offset) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("cv", "vision");
  peersim::vision_configure(port, camera_json_quality(R"({"quality": {"socket_cell": 0.5, "output_cell": 0.5}})"));
  const auto ask = [&](const std::string& scenario, const std::string& capture) {
    const std::string reply = post_form(port, "/scenarios/" + scenario, kType,
                                        form({{"template", "t.jpg", "image/jpg", template_jpeg()},
                                              {"capture", "c.jpg", "image/jpg", capture}}));
    EXPECT_EQ(status_of(reply), 200) << reply;
    Json::Value v;
    Json::Reader().parse(reply.substr(reply.find("\r\n\r\n") + 4), v);
    return v;
  };
  const std::string square = square_jpeg(266, 246, 0);
  const cv::Mat white(512, 512, CV_8UC1, cv::Scalar(255));
  struct row {
    const char* scenario;
    bool square;
    bool result;
    double quality;  // < 0: computed, near 0
  };
  for (const row& r : {row{"socket_cell", true, true, 0.5}, row{"socket_cell", false, false, 0.5},
                       row{"output_cell", true, true, 0.5}, row{"identity", true, true, -1}}) {
    SCOPED_TRACE(std::string(r.scenario) + (r.square ? " square" : " white"));
    const Json::Value v = ask(r.scenario, r.square ? square : jpeg_of(white));
    EXPECT_EQ(v["result"].asBool(), r.result);
    if (r.quality >= 0)
      EXPECT_EQ(v["quality"].asDouble(), r.quality);
    else
      EXPECT_LT(v["quality"].asDouble(), 0.1);
    if (r.square) EXPECT_NEAR(v["offset"]["x"].asDouble(), 10, 1);
  }
  peersim::vision_configure(port, camera_json_quality(R"({"quality": {"socket_cell": null}})"));
  EXPECT_LT(ask("socket_cell", square)["quality"].asDouble(), 0.1);
  EXPECT_EQ(ask("output_cell", square)["quality"].asDouble(), 0.5);
  EXPECT_THROW(peersim::vision_configure(port, camera_json_quality(R"({"quality": {"identity": "high"}})")),
               std::invalid_argument);
}

TEST(vision_peer, refuses_what_is_no_scenario_post_or_no_image) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("cv", "vision");
  const std::string good = form({{"template", "t.jpg", "image/jpg", template_jpeg()},
                                 {"capture", "c.jpg", "image/jpg", square_jpeg(256, 256, 0)}});
  const std::string not_image =
      form({{"template", "t.jpg", "image/jpg", template_jpeg()}, {"capture", "c.jpg", "image/jpg", "text"}});
  EXPECT_EQ(status_of(post_form(port, "/scenarios/identity", kType, not_image)), 400);
  EXPECT_EQ(status_of(post_form(port, "/scenarios/identity", "text/plain", good)), 400);
  EXPECT_EQ(status_of(post_form(port, "/other/identity", kType, good)), 404);
  EXPECT_EQ(status_of(post_form(port, "/scenarios", kType, good)), 404);
  loopback_connection get(port);
  get.send("GET /scenarios/identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(status_of(get.read()), 404);
}

TEST(vision_peer, gives_100_continue_before_the_body_is_sent) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("cv", "vision");
  const std::string body = form({{"template", "t.jpg", "image/jpg", template_jpeg()},
                                 {"capture", "c.jpg", "image/jpg", square_jpeg(256, 256, 0)}});
  loopback_connection c(port);
  ASSERT_TRUE(c.connected());
  c.send("POST /scenarios/identity HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: " + kType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(c.read("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  const std::string all = c.read();
  const std::string final_reply = all.substr(all.find("\r\n\r\n") + 4);
  EXPECT_EQ(status_of(final_reply), 200) << all;
}

TEST(vision_peer, start_stop_and_start_again) {
  const std::string body = form({{"template", "t.jpg", "image/jpg", template_jpeg()},
                                 {"capture", "c.jpg", "image/jpg", square_jpeg(256, 256, 0)}});
  uint16_t port = 0;
  {
    peersim::server peers;
    port = peers.add_peer("cv", "vision");
    EXPECT_EQ(status_of(post_form(port, "/scenarios/identity", kType, body)), 200);
    peers.stop();
    EXPECT_FALSE(loopback_connection(port).connected());
  }
  peersim::server again;
  const uint16_t second = again.add_peer("cv", "vision", port);
  EXPECT_EQ(second, port);
  EXPECT_EQ(status_of(post_form(second, "/scenarios/identity", kType, body)), 200);
}

namespace {

// What a camera library stand-in's device 1 shows, one frame of it.
cv::Mat snap_first_device() {
  hv_handle h = nullptr;
  EXPECT_EQ(BeginHVDevice(1, &h), 0);
  cv::Mat frame(512, 640, CV_8UC1);
  uint8_t* list[] = {frame.data};
  EXPECT_EQ(HVSnapShot(h, list, 1), 0);
  EXPECT_EQ(EndHVDevice(h), 0);
  return frame;
}

// The fixed camera's frame of a chip that a nozzle holds turned by `turn` degrees (counter-
// clockwise seen from above), a little off the camera's centre, drawn by the world with its noise.
cv::Mat fixed_camera_frame(double turn) {
  const std::string world = test_world::path();
  simworld::setup s = test_world::exact({{-40, 0}}, {4});
  s.mm_per_pixel = {0.025, 0.025};
  s.carried_sn = "SN-C";
  s.fixed_camera = std::array<double, 2>{500, 200};
  simworld::create(world, s, {{"TapeIn1_Cell1", {184, 200, 0}, {}}});
  simworld::world w(world);
  w.take(1, 224, 200);
  simworld::axis_motion axes[5] = {};
  axes[4].from = axes[4].to = turn / s.deg_per_unit;
  w.set_axes(axes);
  w.set_head_mm(540.1, 200);
  hv_start(R"({"devices": [{"sn": "SN-F", "width": 640, "height": 512}, {"sn": "SN-C", "width": 640, "height": 512}]})");
  hv_control(R"({"op": "world", "path": ")" + world + R"("})");
  const cv::Mat frame = snap_first_device();
  hv_control(R"({"op": "world", "path": null})");
  return frame;
}

// The carried camera's frame of a mark turned by `turn` degrees counter-clockwise seen from
// above, 40 pixels right of the centre. Looking down it sees the mark as from above: turned
// counter-clockwise on the screen too, from the picture's rows towards its x, which is -turn in
// the scene's own sense (from x towards the rows).
cv::Mat carried_camera_frame(double turn) {
  hv_start(R"({"devices": [{"sn": "SN-C", "width": 640, "height": 512,
                            "scene": {"side": 128, "dx": 40, "dy": 0, "angle": )" +
           std::to_string(-turn) + "}}]}");
  return snap_first_device();
}

// The service's answer to a frame in a scenario; its result and offset are checked here.
Json::Value match_answer(uint16_t port, const std::string& scenario, const cv::Mat& frame, double offset_x) {
  const std::string body = form({{"template", "t.jpg", "image/jpg", template_jpeg()},
                                 {"capture", "c.jpg", "image/jpg", jpeg_of(frame)}});
  const std::string reply = post_form(port, "/scenarios/" + scenario, kType, body);
  EXPECT_EQ(status_of(reply), 200) << reply;
  Json::Value v;
  Json::Reader().parse(reply.substr(reply.find("\r\n\r\n") + 4), v);
  EXPECT_TRUE(v["result"].asBool()) << v;
  EXPECT_NEAR(v["offset"]["x"].asDouble(), offset_x, 1) << v;
  return v;
}

}  // namespace

// The whole angle path of the stand-ins: a chip held by a nozzle turned by +3 degrees (counter-
// clockwise seen from above), drawn by the fixed camera looking up with the world's noise, is
// answered by the service turned +3 in the picture (mirrored: clockwise on the screen), or -3
// once the service is set up for a frame that counts the other way.
TEST(vision_peer, reports_the_turn_of_the_chip_the_fixed_camera_sees) {
  test_home home;
  const cv::Mat frame = fixed_camera_frame(3);
  peersim::server peers;
  const uint16_t port = peers.add_peer("cv", "vision");
  const auto ask = [&] { return match_answer(port, "footprint", frame, 4)["angle"].asDouble(); };
  EXPECT_NEAR(ask(), 3, 0.3);
  peersim::vision_configure(port, camera_json_quality(R"({"angle": "counterclockwise"})"));
  EXPECT_NEAR(ask(), -3, 0.3);
  // A setting it does not know is refused whole and changes nothing.
  EXPECT_THROW(peersim::vision_configure(port, camera_json_quality(R"({"angle": "up", "quality": {"footprint": 0.5}})")),
               std::invalid_argument);
  EXPECT_THROW(peersim::vision_configure(port, camera_json_quality(R"({"angle": "clockwise", "quality": {"x": "y"}})")),
               std::invalid_argument);
  EXPECT_NEAR(ask(), -3, 0.3);
  peersim::vision_configure(port, camera_json_quality(R"({"angle": "clockwise"})"));
  EXPECT_NEAR(ask(), 3, 0.3);
}

// Set up as the launcher sets it up, the service answers each camera's turn as the turn that
// squares the chip: -3 for a chip turned +3 over the fixed camera, -5 for a mark turned +5 under
// the carried camera. Each camera's sense is its own.
TEST(vision_peer, answers_each_camera_in_its_own_sense) {
  test_home home;
  const cv::Mat fixed = fixed_camera_frame(3);
  const cv::Mat carried = carried_camera_frame(5);
  peersim::server peers;
  Json::Value launcher;
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/../../sim/peers/run-peers.json");
  ASSERT_TRUE(Json::Reader().parse(in, launcher));
  peers.apply_json(launcher);
  const uint16_t port = peers.port("vision");
  const auto turns = [&] {
    return std::array<double, 3>{match_answer(port, "footprint", fixed, 4)["angle"].asDouble(),
                                 match_answer(port, "ref_point", carried, 40)["angle"].asDouble(),
                                 match_answer(port, "socket_cell", carried, 40)["angle"].asDouble()};
  };
  const auto expect_turns = [&](double footprint, double carried_turn) {
    const auto t = turns();
    EXPECT_NEAR(t[0], footprint, 0.3);
    EXPECT_NEAR(t[1], carried_turn, 0.3);
    EXPECT_NEAR(t[2], carried_turn, 0.3);
  };
  expect_turns(-3, -5);
  peersim::vision_configure(port, camera_json_quality(R"({"angle": {"carried": "counterclockwise"}})"));
  expect_turns(-3, 5);
  for (const char* bad : {R"({"angle": {"fixed": "up"}})", R"({"angle": {"top": "clockwise"}})", R"({"angle": 3})",
                          R"({"angle": {"carried": "clockwise", "fixed": 1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(peersim::vision_configure(port, camera_json_quality(bad)), std::invalid_argument);
  }
  expect_turns(-3, 5);
  peersim::vision_configure(port, camera_json_quality(R"({"angle": "clockwise"})"));
  expect_turns(3, -5);
}
