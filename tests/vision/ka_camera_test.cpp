// The machine cameras: opening by size text and driver word, closing, the light on the card
// library stand-in, and training a template from a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include "adv_cam_test_util.h"
#include "config/config.h"
#include "config/settings.h"
#include "motion/motioninit_util.h"
#include "options/options_test_util.h"
#include "vision/ka_carried_camera.h"
#include "vision/jpeg/image_jpeg.h"
#include "vision/ka_fixed_camera.h"
#include "vision/visiton_t.h"

namespace {

namespace fs = boost::filesystem;

// What the test drivers did, in order, across all of them.
struct driver_events {
  // Guards list. Both add and take lock it, so an event lands either in the list being taken or in
  // the next one and is never lost between the two.
  std::mutex mutex;
  std::vector<std::string> list;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(e);
  }
  // Empties the list as it hands it over, so each check sees only what happened since the last
  // take. A test that wants to ignore its own preparation calls take and drops the result.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(list, {});
  }
};
// One log for the whole process, made on first use. It outlives the tests, so events of one test
// stay until someone takes them; SetUp does that.
driver_events& events() {
  static driver_events e;
  return e;
}

// How the next test drivers behave.
struct driver_knobs {
  // The knobs are read when a driver method runs, not when the driver is made, so a test can
  // change them on a camera that is already open.
  bool fail_open = false;
  bool fail_close = false;
  cv::Mat frame;
};
driver_knobs& knobs() {
  static driver_knobs k;
  return k;
}

// Logs each call before it acts, so a call that then throws still shows in the list. The tests
// read the order of driver calls from that.
class recording_cam : public IAdvCam {
 public:
  // Logged apart from "close", so a test can tell a driver that was closed from one that was only
  // freed.
  ~recording_cam() override { events().add("destroyed"); }
  std::string name() override { return "Recording"; }
  int open() override {
    events().add("open");
    if (knobs().fail_open) BOTEX_THROW(BE_GENERIC, botex_info_json("device gone"));
    return 0;
  }
  int configure(const std::string& scenario) override {
    events().add("configure " + scenario);
    // Differs from the 0 that a camera without a driver answers, so a 7 at the caller can only
    // have come through the driver.
    return 7;
  }
  int close() override {
    events().add("close");
    if (knobs().fail_close) throw std::runtime_error("close refused");
    return 0;
  }
  cv::Mat grab() override {
    events().add("grab");
    // A clone, because copies of a cv::Mat share pixels: a caller that writes into the grabbed
    // frame would otherwise change the knob's picture for the next grab.
    return knobs().frame.clone();
  }
};

// The back end as a test binds it: carried camera on device 3, fixed on device 4.
void bind_recording_back_end() {
  // The two device numbers differ, so the "new" event also shows which camera asked for the
  // driver.
  cam::carried_camera_id = [] { return std::optional<int>(3); };
  cam::fixed_camera_id = [] { return std::optional<int>(4); };
  cam::new_camera = [](int id, uint32_t w, uint32_t h) -> std::unique_ptr<IAdvCam> {
    // Width and height are logged as the parsed numbers, so "640 480" in the settings shows up
    // here as "new 3 640x480" for the carried camera.
    events().add(fmt::format("new {} {}x{}", id, w, h));
    return std::make_unique<recording_cam>();
  };
}

// One row per camera, so the same test body runs on both. The size and driver word are pointers to
// members of machine_conf, which lets the body write the settings that this camera reads.
struct camera_kind {
  const char* word_text;  // "carried" or "fixed"
  std::function<std::shared_ptr<CKaCamera>()> make;
  std::string machine_conf_t::*size;
  std::string machine_conf_t::*mounted;
  int device;
  int light;  // tq05a's output channel
};

const std::vector<camera_kind>& kinds() {
  static const std::vector<camera_kind> k = {
      {"carried", [] { return std::make_shared<CKaCarriedCamera>(); }, &machine_conf_t::camera_carried_size,
       &machine_conf_t::camera_carried_mounted, 3, 14},
      {"fixed", [] { return std::make_shared<CKaFixedCamera>(); }, &machine_conf_t::camera_fixed_size,
       &machine_conf_t::camera_fixed_mounted, 4, 15},
  };
  return k;
}

// Every test starts with the model defaults, the recording back end, default knobs and an empty
// event log. The back end, knobs and log are process-wide, so without this a test would depend on
// the one before it.
class MachineCamera : public testing::Test {
 protected:
  options_test::env env{"tq05a"};
  void SetUp() override {
    motioninit_test::use_model_defaults();
    bind_recording_back_end();
    // A fail_close or a frame left by the previous test would otherwise reach this one.
    knobs() = driver_knobs();
    // Drops late events, such as the "destroyed" of a camera that went out of scope after the
    // previous test's last check.
    events().take();
  }
  // Unbinds new_camera only. The two device id functions stay bound until the next SetUp replaces
  // them.
  void TearDown() override { cam::new_camera = nullptr; }

  // Opens the carried camera on device 3 and drops the "new" and "open" events, so the caller's
  // first take holds only what its own calls caused.
  std::shared_ptr<CKaCamera> open_recording() {
    machine_conf.camera_carried_size = "1024x1024";
    machine_conf.camera_carried_mounted = "usb";
    auto c = std::make_shared<CKaCarriedCamera>();
    c->Open();
    events().take();
    return c;
  }
};

// SetUp has already bound three of the entry points, so these are cleared by hand first. The other
// five are not touched by the fixture and must be empty by themselves. TearDown runs again after
// the test, which only sets the same null once more.
TEST_F(MachineCamera, EntryPointsStartEmpty) {
  TearDown();
  cam::carried_camera_id = nullptr;
  cam::fixed_camera_id = nullptr;
  EXPECT_FALSE(cam::init || cam::uninit || cam::probe_cameras || cam::new_camera || cam::fixed_camera_id ||
               cam::carried_camera_id || cam::fixed_camera_sn || cam::carried_camera_sn);
}

// Runs each row on both cameras and sorts the outcome into three: a driver made by the back end, a
// built-in driver, or an error. The form of expect chooses the branch.
TEST_F(MachineCamera, OpenBySizeAndDriverWord) {
  struct row {
    std::string size, word;
    // "new <w>x<h>" for a device the back end made, a driver name, or the error text.
    std::string expect;
    // True when the error is a botex with code BE_GENERIC; false for the number parser's own
    // exceptions, which pass through unwrapped.
    bool botex = true;  // for errors
  };
  // The rows agree with a split on runs of x, X and spaces in which an empty piece at either end
  // still counts. " 1024x1024" then gives three pieces and fails the count, while "x1024" gives
  // two and fails only when the empty first one is parsed as a number.
  const std::vector<row> rows = {
      {"1024x1024", "usb", "new 1024x1024"},
      {"1024X1024", "usb", "new 1024x1024"},
      {"1024 x 1024", "usb", "new 1024x1024"},
      {"640 480", "usb", "new 640x480"},
      {"800xX 600", "usb", "new 800x600"},
      {"1024x1024", "fake", "Fake"},
      {"1x1", "webcam", "Webcam"},
      {"1024", "usb", "abnormal camera size."},
      {"1x2x3", "usb", "abnormal camera size."},
      {" 1024x1024", "usb", "abnormal camera size."},
      {"1024x1024 ", "usb", "abnormal camera size."},
      {"", "usb", "abnormal camera size."},
      // The size is checked before the word.
      {"1024", "bogus", "abnormal camera size."},
      {"x1024", "usb", "invalid stoi argument", false},
      {"abcx12", "fake", "invalid stoi argument", false},
      {"99999999999x1", "usb", "stoi argument out of range", false},
  };
  for (const auto& kind : kinds()) {
    // The word errors name the camera.
    std::vector<row> all = rows;
    // The driver word is case sensitive and has no default for an empty text. The size in these
    // rows is valid, so that Open gets as far as the word.
    for (const std::string word : {"USB", "Fake", ""})
      all.push_back({"1024x1024", word,
                     fmt::format("abnormal {} camera cfg: {}, valid cfg are: usb, fake webcam;", kind.word_text, word)});
    for (const auto& r : all) {
      SCOPED_TRACE(std::string(kind.word_text) + " [" + r.size + "] [" + r.word + "]");
      // The member access binds tighter than .*, so this reads kind.size first and then writes the
      // machine_conf field it points to.
      machine_conf.*kind.size = r.size;
      machine_conf.*kind.mounted = r.word;
      // A new camera for each row, so a driver left by one row cannot pass for the result of the
      // next.
      auto camera = kind.make();
      // The return value is checked inside the lambda, as it exists only when Open does not throw;
      // catch_any keeps what was thrown for the checks below.
      const auto raised = catch_any([&] { EXPECT_EQ(camera->Open(), 0); });
      const auto seen = events().take();
      // rfind with position 0 tests for a prefix. substr(4) then drops "new ", so "new 640x480" is
      // expected as "new 4 640x480" on the fixed camera.
      if (r.expect.rfind("new ", 0) == 0) {
        ASSERT_FALSE(raised.thrown) << raised.text;
        EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("new {} {}", kind.device, r.expect.substr(4)), "open"}));
        ASSERT_NE(camera->GetDevice(), nullptr);
        EXPECT_EQ(camera->GetDevice()->name(), "Recording");
      } else if (r.expect == "Fake" || r.expect == "Webcam") {
        ASSERT_FALSE(raised.thrown) << raised.text;
        // The fake and webcam drivers do not come from cam::new_camera, so the back end logs
        // nothing, and a size as small as 1x1 is accepted.
        EXPECT_TRUE(seen.empty());
        ASSERT_NE(camera->GetDevice(), nullptr);
        EXPECT_EQ(camera->GetDevice()->name(), r.expect);
      } else {
        EXPECT_TRUE(raised.thrown);
        EXPECT_EQ(raised.botex, r.botex);
        if (r.botex) EXPECT_EQ(raised.code, BE_GENERIC);
        EXPECT_EQ(raised.text, r.expect);
        EXPECT_TRUE(seen.empty()) << "no driver is created";
        EXPECT_EQ(camera->GetDevice(), nullptr);
      }
      // Runs after the failed rows too: closing a camera that never got a driver returns 0. The
      // take after it drops the "close" and "destroyed" of the rows that did open.
      EXPECT_EQ(camera->Close(), 0);
      events().take();
    }
  }
}

// The camera keeps the driver before calling its open, so an open that throws leaves a driver
// behind. The next Close has to close and free it, or the device would stay taken.
TEST_F(MachineCamera, DriverWhoseOpenThrewIsClosedByTheNextClose) {
  machine_conf.camera_fixed_size = "640x480";
  machine_conf.camera_fixed_mounted = "usb";
  knobs().fail_open = true;
  CKaFixedCamera camera;
  const auto raised = catch_any([&] { camera.Open(); });
  EXPECT_TRUE(raised.botex);
  EXPECT_EQ(raised.text, "device gone");
  ASSERT_NE(camera.GetDevice(), nullptr);
  EXPECT_EQ(events().take(), (std::vector<std::string>{"new 4 640x480", "open"}));

  EXPECT_EQ(camera.Close(), 0);
  // The order matters: the device is closed while the driver still exists, and only then is the
  // driver freed.
  EXPECT_EQ(events().take(), (std::vector<std::string>{"close", "destroyed"}));
  EXPECT_EQ(camera.GetDevice(), nullptr);
  // A second Close touches nothing.
  EXPECT_EQ(camera.Close(), 0);
  EXPECT_TRUE(events().take().empty());
  // And the camera opens again.
  knobs().fail_open = false;
  EXPECT_EQ(camera.Open(), 0);
  EXPECT_EQ(events().take(), (std::vector<std::string>{"new 4 640x480", "open"}));
}

// The driver is let go only after its close has returned. If close throws, the error reaches the
// caller and the camera still holds the driver, so Close can be tried again.
TEST_F(MachineCamera, ThrowingCloseKeepsTheDriver) {
  auto camera = open_recording();
  IAdvCam* driver = camera->GetDevice();
  knobs().fail_close = true;
  const auto raised = catch_any([&] { camera->Close(); });
  EXPECT_EQ(raised.text, "close refused");
  // Compared with the pointer from before the failed Close, so a replacement driver would not
  // pass.
  EXPECT_EQ(camera->GetDevice(), driver);
  EXPECT_EQ(events().take(), std::vector<std::string>{"close"});
  knobs().fail_close = false;
  EXPECT_EQ(camera->Close(), 0);
  EXPECT_EQ(events().take(), (std::vector<std::string>{"close", "destroyed"}));
}

// Without a driver Configure does nothing and returns 0; with one it passes the scenario on and
// returns the driver's answer.
TEST_F(MachineCamera, ConfigureReachesTheDriver) {
  CKaCarriedCamera closed;
  EXPECT_EQ(closed.Configure("footprint"), 0);
  auto camera = open_recording();
  EXPECT_EQ(camera->Configure("footprint"), 7);
  EXPECT_EQ(events().take(), std::vector<std::string>{"configure footprint"});
  // A camera dropped while open frees its driver without closing the device.
  camera.reset();
  EXPECT_EQ(events().take(), std::vector<std::string>{"destroyed"});
}

// ---- light ----

std::vector<std::pair<int, int>> light_writes() {
  // Each journal entry of cmmDoPutOne holds the output channel and then the value, so {14, 1}
  // means that the carried camera's light was switched on.
  std::vector<std::pair<int, int>> out;
  for (const auto& r : card_journal("cmmDoPutOne")) out.emplace_back(r["args"][0].asInt(), r["args"][1].asInt());
  return out;
}

// Light writes to the card only when the wanted state differs from the present one, so repeated
// calls add nothing to the journal.
TEST_F(MachineCamera, LightWritesOnlyAChange) {
  ASSERT_TRUE(card_start("{}"));
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.word_text);
    // light_writes reads the whole journal, so the writes of the first camera must go before the
    // second one is counted.
    motioninit_test::journal_clear();
    card_control_text(R"({"op":"faults_clear"})");
    auto camera = kind.make();
    EXPECT_FALSE(camera->IsLightOn());
    camera->Light(true);
    EXPECT_TRUE(camera->IsLightOn());
    camera->Light(true);
    EXPECT_EQ(light_writes(), (std::vector<std::pair<int, int>>{{kind.light, 1}}));
    camera->Light(false);
    camera->Light(false);
    // The journal was not cleared in between, so the earlier write is still first in the list.
    EXPECT_EQ(light_writes(), (std::vector<std::pair<int, int>>{{kind.light, 1}, {kind.light, 0}}));

    // A refused read answers off, whatever the output is.
    camera->Light(true);
    // Makes only the read of the output fail; the write just above has already gone through.
    card_control_text(R"({"op":"fault","entry":"cmmDoGetOne","code":-5,"text":"refused"})");
    EXPECT_FALSE(camera->IsLightOn());
    card_control_text(R"({"op":"faults_clear"})");
    // The refused read changed nothing on the card: once reads work again, the output is still on.
    EXPECT_TRUE(camera->IsLightOn());
    camera->Light(false);
  }
}

// ---- training ----

// A frame whose every pixel tells where it is, in three equal channels or one.
cv::Mat marked_frame(int cols, int rows, int channels) {
  // The value grows by 13 per column and 7 per row, modulo 251. Row 25, column 30 gives 175 + 390
  // = 565, so 63; its right neighbour is 76 and the one below is 70. Values do repeat over a large
  // frame, but a cut that is off by one row or column differs in every pixel.
  cv::Mat grey(rows, cols, CV_8UC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) grey.at<uchar>(r, c) = static_cast<uchar>((r * 7 + c * 13) % 251);
  if (channels == 1) return grey;
  cv::Mat bgr;
  // Three equal channels turn into the same grey value again, which is why the training tests can
  // ask for a difference of exactly 0.
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, bgr);
  return bgr;
}

// Directory order is unspecified, so the names are sorted. With one common time stamp, the capture
// then comes before the template.
std::vector<std::string> jpegs_in_output() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_output()))
    if (e.path().extension() == ".jpg") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MachineCamera, TrainCutsTheCentre) {
  struct row {
    // left and top are half of what remains of the frame: for 40 x 30, (101 - 40) / 2 = 30 and (81
    // - 30) / 2 = 25. With width 41 the remainder is even, 60, and left is 30 again. The full size
    // leaves 0 on both sides.
    int channels, width, height, left, top;
  };
  // 101 x 81 frame: odd differences are truncated toward zero.
  const std::vector<row> rows = {
      {3, 40, 30, 30, 25}, {3, 41, 31, 30, 25}, {1, 40, 30, 30, 25}, {3, 1, 1, 50, 40}, {3, 101, 81, 0, 0},
  };
  // One above the severity at which training saves pictures, so the check after the loop can ask
  // for an empty output folder.
  machine_conf.logger_severity = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} channels, {}x{}", r.channels, r.width, r.height));
    knobs().frame = marked_frame(101, 81, r.channels);
    auto camera = open_recording();
    auto v = std::make_shared<visiton_t>("footprint");
    EXPECT_EQ(camera->Train(v, r.width, r.height), 0);
    // Exactly one grab, so the template comes from a single frame.
    EXPECT_EQ(events().take(), std::vector<std::string>{"grab"});
    const cv::Mat t = v->templ();
    // The template has one channel whether the frame had three or one.
    ASSERT_EQ(t.type(), CV_8UC1);
    ASSERT_EQ(t.size(), cv::Size(r.width, r.height));
    // Cut from the one-channel frame with the corner worked out by hand in the row, not with the
    // formula under test.
    const cv::Mat expected = marked_frame(101, 81, 1)(cv::Rect(r.left, r.top, r.width, r.height));
    EXPECT_EQ(cv::norm(t, expected, cv::NORM_INF), 0);
    // And it reached the settings.
    EXPECT_NE(settings_get_text("visiton.footprint&S1", "<none>"), "<none>");
  }
  EXPECT_TRUE(jpegs_in_output().empty()) << "nothing is saved above trace severity";
}

TEST_F(MachineCamera, TrainAtTraceSeveritySavesFrameAndTemplate) {
  machine_conf.logger_severity = 0;
  knobs().frame = marked_frame(101, 81, 3);
  auto camera = open_recording();
  auto v = std::make_shared<visiton_t>("identity");
  // Taken before Train, so the stamp in the file names can only be the same second or a little
  // later.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_EQ(camera->Train(v, 40, 30), 0);
  const auto files = jpegs_in_output();
  ASSERT_EQ(files.size(), 2u);
  // The stamp is the text before the first dot; the expected names are built from it, which proves
  // that both files carry the same one.
  const std::string stamp = files[0].substr(0, files[0].find('.'));
  EXPECT_EQ(files, (std::vector<std::string>{stamp + ".capture.jpg", stamp + ".templ.jpg"}));
  // Allows two seconds for the training itself. A stamp that is no number makes stoll throw and
  // fails the test.
  EXPECT_NEAR(std::stoll(stamp), before, 2);
  // A file that is no JPEG decodes to an empty image, so the size checks below also catch a broken
  // file.
  auto read_jpeg = [](const std::string& name) {
    std::ifstream in((path_output() / name).string(), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return jpeg_decode(bytes);
  };
  const cv::Mat capture = read_jpeg(files[0]);
  const cv::Mat templ = read_jpeg(files[1]);
  EXPECT_EQ(capture.size(), cv::Size(101, 81));
  // The frame had three channels, so the saved capture is the grey picture and not the frame as
  // grabbed.
  EXPECT_EQ(capture.channels(), 1);
  EXPECT_EQ(templ.size(), cv::Size(40, 30));
  EXPECT_EQ(v->templ().size(), cv::Size(40, 30));
}

// Each call is one pixel too large in one direction only, 102 against 101 columns and 82 against
// 81 rows, so both limits are tested separately.
TEST_F(MachineCamera, TrainTooWideFailsAndKeepsTheTemplate) {
  machine_conf.logger_severity = 0;
  knobs().frame = marked_frame(101, 81, 3);
  auto camera = open_recording();
  auto v = std::make_shared<visiton_t>("footprint");
  const cv::Mat old = marked_frame(20, 20, 1);
  v->set_templ(old);
  // Read after set_templ, so it holds whatever that call left in the settings; a failed Train must
  // not change it.
  const std::string stored = settings_get_text("visiton.footprint&*", "<none>");
  EXPECT_THROW(camera->Train(v, 102, 10), cv::Exception);
  EXPECT_THROW(camera->Train(v, 10, 82), cv::Exception);
  EXPECT_EQ(cv::norm(v->templ(), old, cv::NORM_INF), 0);
  EXPECT_EQ(settings_get_text("visiton.footprint&*", "<none>"), stored);
  // At severity 0 a successful Train would have saved two files, so an empty folder shows that the
  // failure comes before the saving.
  EXPECT_TRUE(jpegs_in_output().empty());
}

// A camera that was never opened answers -1 and leaves the settings alone.
TEST_F(MachineCamera, TrainWithoutADriverDoesNothing) {
  CKaCarriedCamera camera;
  auto v = std::make_shared<visiton_t>("footprint");
  EXPECT_EQ(camera.Train(v, 10, 10), -1);
  EXPECT_TRUE(events().take().empty());
  EXPECT_EQ(settings_get_text("visiton.footprint&*", "<none>"), "<none>");
}

// Thread 0 trains while the other three grab straight from the driver, and all four configure it
// and read the light. The driver pointer stays valid throughout, as Close is called only after the
// joins.
TEST_F(MachineCamera, OneCameraUsedFromSeveralThreads) {
  ASSERT_TRUE(card_start("{}"));
  machine_conf.camera_carried_size = "512x512";
  machine_conf.camera_carried_mounted = "fake";
  // Above the severity that saves pictures, so the 25 trainings write no files.
  machine_conf.logger_severity = 1;
  auto camera = std::make_shared<CKaCarriedCamera>();
  camera->Open();
  auto v = std::make_shared<visiton_t>("socket_cell");
  // Counts failures from all threads; it is checked once, after the joins.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t == 0) {
          if (camera->Train(v, 64, 64) != 0) ++bad;
        } else if (camera->GetDevice()->grab().size() != cv::Size(512, 512)) {
          ++bad;
        }
        if (camera->Configure("footprint") != 0) ++bad;
        // The answer is ignored. The call is there to read the card while the other threads use
        // the driver.
        camera->IsLightOn();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(v->templ().size(), cv::Size(64, 64));
  EXPECT_EQ(camera->Close(), 0);
}

}  // namespace
