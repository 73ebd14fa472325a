// The HV camera library stand-in, loaded and called through the program's own binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/camera/camera_libraries.h"
#include "support/test_env.h"
#include "vision/api_hv1351.h"
#include "support/test_world.h"
#include "support/wait.h"

namespace {

// The box of the dark pixels of a frame, inclusive; all -1 when there is none.
struct box {
  int left = -1, top = -1, right = -1, bottom = -1;
  bool operator==(const box&) const = default;
};

box dark_box(const std::vector<uint8_t>& frame, int width) {
  box b;
  const int height = static_cast<int>(frame.size()) / width;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (frame[static_cast<size_t>(y) * width + x] != 10) continue;
      if (b.left < 0 || x < b.left) b.left = x;
      if (b.right < 0 || x > b.right) b.right = x;
      if (b.top < 0) b.top = y;
      b.bottom = y;
    }
  return b;
}

hv_handle open(int number) {
  hv_handle h = nullptr;
  EXPECT_EQ(BeginHVDevice(number, &h), 0);
  return h;
}

std::vector<uint8_t> snap(hv_handle h, int width, int height) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height, 0);
  uint8_t* list[] = {frame.data()};
  EXPECT_EQ(HVSnapShot(h, list, 1), 0);
  return frame;
}

}  // namespace

TEST(hv_library, counts_opens_and_reads_serial_numbers_as_the_probe_does) {
  hv_start(R"({"devices": [{"sn": " HV 001 "}, {"sn": "HV002"}]})");
  int32_t total = 0;
  ASSERT_EQ(HVGetDeviceTotal(&total), 0);
  ASSERT_EQ(total, 2);

  std::vector<hv_handle> handles;
  const char* serials[] = {" HV 001 ", "HV002"};
  for (int i = 1; i <= total; ++i) {
    hv_handle h = open(i);
    handles.push_back(h);
    int32_t size = -1;
    ASSERT_EQ(HVGetDeviceInfo(h, hv_info_serial_number, nullptr, &size), 0);
    ASSERT_EQ(size, static_cast<int32_t>(std::strlen(serials[i - 1])));
    std::vector<char> text(static_cast<size_t>(size) + 1, 0);
    ASSERT_EQ(HVGetDeviceInfo(h, hv_info_serial_number, text.data(), &size), 0);
    EXPECT_STREQ(text.data(), serials[i - 1]);
    EXPECT_NE(HVGetDeviceInfo(h, 2, nullptr, &size), 0);  // only the serial number is known
  }
  EXPECT_NE(handles[0], handles[1]);

  // An open device, or a number outside the list, is refused.
  hv_handle other = nullptr;
  for (int number : {1, 0, 3, -1}) EXPECT_NE(BeginHVDevice(number, &other), 0) << number;
  EXPECT_NE(BeginHVDevice(1, nullptr), 0);
  for (auto h : handles) EXPECT_EQ(EndHVDevice(h), 0);
  EXPECT_NE(EndHVDevice(handles[0]), 0);
}

TEST(hv_library, a_snapshot_cuts_the_window_from_the_scene) {
  struct {
    const char* scene;
    int x, y, w, h;
    box expected;
  } cases[] = {
      // The driver's window on the 640 × 512 sensor: the square at the frame's centre.
      {R"({})", 64, 0, 512, 512, {192, 192, 319, 319}},
      // The whole sensor (the window in force after opening).
      {R"({})", -1, -1, 640, 512, {256, 192, 383, 319}},
      // A shifted square, and a window offset that shifts it the other way.
      {R"({"dx": 20, "dy": -10, "side": 64})", 64, 0, 512, 512, {244, 214, 307, 277}},
      {R"({})", 0, 0, 512, 512, {256, 192, 383, 319}},
      {R"({"empty": true})", 64, 0, 512, 512, {}},
  };
  for (const auto& c : cases) {
    hv_start(std::string(R"({"devices": [{"scene": )") + c.scene + "}]}");
    hv_handle h = open(1);
    if (c.x >= 0) ASSERT_EQ(HVSetOutputWindow(h, c.x, c.y, c.w, c.h), 0);
    EXPECT_EQ(dark_box(snap(h, c.w, c.h), c.w), c.expected) << c.scene << " at " << c.x;
  }
}

TEST(hv_library, a_turned_square_leans_the_way_a_positive_angle_turns) {
  // Turned by +30 degrees (x towards y, clockwise on the screen), the square's top corner lies
  // left of its centre.
  hv_start(R"({"devices": [{"scene": {"angle": 30, "side": 100}}]})");
  hv_handle h = open(1);
  const auto frame = snap(h, 640, 512);
  const box b = dark_box(frame, 640);
  EXPECT_NEAR(b.right - b.left + 1, 137, 2);  // side × (cos 30° + sin 30°)
  int top_x = -1;
  for (int x = 0; x < 640; ++x)
    if (frame[static_cast<size_t>(b.top) * 640 + x] == 10) top_x = x;
  EXPECT_LT(top_x, 320 - 10);
}

TEST(hv_library, setters_record_their_arguments_and_refuse_windows_off_the_sensor) {
  hv_start();
  hv_handle h = open(2);
  EXPECT_EQ(HVSetResolution(h, 1), 0);
  EXPECT_EQ(HVSetBlanking(h, 0, 0), 0);
  EXPECT_EQ(HVSetSnapSpeed(h, 1), 0);
  EXPECT_EQ(HVADCControl(h, 0, 1), 0);
  for (hv_param p : {0x10, 0x11, 0x12, 0x13}) EXPECT_EQ(HVAGCControl(h, p, 8), 0);
  EXPECT_EQ(HVAECControl(h, 1, 100), 0);
  EXPECT_EQ(HVSetOutputWindow(h, 64, 0, 512, 512), 0);
  const std::vector<std::array<int32_t, 4>> off_sensor = {{577, 0, 64, 64}, {0, 0, 641, 512}, {-1, 0, 10, 10}, {0, 0, 0, 10}};
  for (const auto& [x, y, w, hh] : off_sensor) EXPECT_NE(HVSetOutputWindow(h, x, y, w, hh), 0) << x << "," << w;

  const auto device = hv_control(R"({"op":"state"})")["devices"][1];
  EXPECT_TRUE(device["open"].asBool());
  EXPECT_EQ(camera_json(R"([64, 0, 512, 512])"), device["window"]);
  const auto& s = device["settings"];
  EXPECT_EQ(camera_json(R"([1])"), s["HVSetResolution"]);
  EXPECT_EQ(camera_json(R"([0, 0])"), s["HVSetBlanking"]);
  EXPECT_EQ(camera_json(R"({"0": 1})"), s["HVADCControl"]);
  EXPECT_EQ(camera_json(R"({"16": 8, "17": 8, "18": 8, "19": 8})"), s["HVAGCControl"]);
  EXPECT_EQ(camera_json(R"({"1": 100})"), s["HVAECControl"]);

  // Every call is journalled with its device and arguments.
  const auto journal = hv_journal("HVAECControl");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["device"].asInt(), 2);
  EXPECT_EQ(journal[0]["args"][1].asInt(), 1);
  EXPECT_EQ(journal[0]["args"][2].asInt(), 100);
}

TEST(hv_library, a_fault_returns_its_status_the_given_number_of_times) {
  hv_start();
  hv_handle h1 = open(1), h2 = open(2);
  hv_control(R"({"op":"fault","entry":"HVSnapShot","status":-7,"times":1})");
  std::vector<uint8_t> frame(640 * 512);
  uint8_t* list[] = {frame.data()};
  EXPECT_EQ(HVSnapShot(h1, list, 1), -7);
  EXPECT_EQ(HVSnapShot(h1, list, 1), 0);

  // Only for one device, always.
  hv_control(R"({"op":"fault","entry":"HVSnapShot","status":-9,"device":2})");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HVSnapShot(h1, list, 1), 0);
    EXPECT_EQ(HVSnapShot(h2, list, 1), -9);
  }
  hv_control(R"({"op":"faults_clear"})");
  EXPECT_EQ(HVSnapShot(h2, list, 1), 0);

  // A fault on the open itself.
  hv_control(R"({"op":"fault","entry":"BeginHVDevice","status":-3,"times":2})");
  EXPECT_EQ(EndHVDevice(h1), 0);
  hv_handle again = nullptr;
  EXPECT_EQ(BeginHVDevice(1, &again), -3);
  EXPECT_EQ(BeginHVDevice(1, &again), -3);
  EXPECT_EQ(BeginHVDevice(1, &again), 0);

  EXPECT_FALSE(hv_control(R"({"op":"fault","entry":"HVSnapShot","status":0})", true)["ok"].asBool());
  EXPECT_FALSE(hv_control(R"({"op":"nonsense"})", true)["ok"].asBool());
  EXPECT_FALSE(hv_control(R"(not json)", true)["ok"].asBool());
}

TEST(hv_library, bad_or_closed_handles_and_buffers_give_a_status) {
  hv_start();
  hv_handle h = open(1);
  std::vector<uint8_t> frame(640 * 512);
  uint8_t* list[] = {frame.data()};
  uint8_t* empty[] = {nullptr};
  EXPECT_NE(HVSnapShot(h, nullptr, 1), 0);
  EXPECT_NE(HVSnapShot(h, list, 0), 0);
  EXPECT_NE(HVSnapShot(h, empty, 1), 0);
  int32_t size = 0;
  EXPECT_NE(HVGetDeviceInfo(h, hv_info_serial_number, frame.data(), nullptr), 0);
  ASSERT_EQ(EndHVDevice(h), 0);

  hv_handle made_up = reinterpret_cast<hv_handle>(0xdeadbeef);
  for (hv_handle bad : {h, made_up, static_cast<hv_handle>(nullptr)}) {
    EXPECT_NE(HVSnapShot(bad, list, 1), 0);
    EXPECT_NE(HVSetOutputWindow(bad, 0, 0, 10, 10), 0);
    EXPECT_NE(HVGetDeviceInfo(bad, hv_info_serial_number, nullptr, &size), 0);
    EXPECT_NE(EndHVDevice(bad), 0);
  }
  // A handle of an earlier open does not name the device opened again.
  hv_handle again = open(1);
  EXPECT_NE(again, h);
  EXPECT_NE(HVSnapShot(h, list, 1), 0);
  EXPECT_EQ(HVSnapShot(again, list, 1), 0);
}

TEST(hv_library, two_cameras_snap_on_their_own_threads_while_the_state_is_read) {
  hv_start(R"({"devices": [{"scene": {"dx": -100}}, {"scene": {"dx": 100}}]})");
  std::atomic<int> wrong{0};
  auto camera = [&](int number, box expected) {
    hv_handle h = nullptr;
    if (BeginHVDevice(number, &h) != 0) return ++wrong, void();
    HVSetOutputWindow(h, 64, 0, 512, 512);
    for (int i = 0; i < 50; ++i)
      if (!(dark_box(snap(h, 512, 512), 512) == expected)) ++wrong;
    EndHVDevice(h);
  };
  std::thread one(camera, 1, box{92, 192, 219, 319});
  std::thread two(camera, 2, box{292, 192, 419, 319});
  std::thread reader([] {
    for (int i = 0; i < 50; ++i) hv_control(R"({"op":"state"})");
  });
  one.join();
  two.join();
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(hv_journal("HVSnapShot").size(), 100u);
}

// With a world, the frames carry its noise: the dark mark's pixels spread around their grey
// by the world's standard deviation, every frame (each of a burst too) different, and none at
// all in a world without noise.
TEST(hv_library, a_worlds_frames_carry_its_noise_anew_in_every_frame) {
  test_home home;
  const std::string path = test_world::path();
  for (const double noise : {4.0, 0.0}) {
    SCOPED_TRACE(noise);
    simworld::setup s = test_world::exact();
    s.noise = noise;
    s.carried_sn = "SN-C";
    simworld::create(path, s, {{"P", {100, 50, 0}, {}}});
    simworld::world w(path);
    w.set_head_mm(100, 50);
    hv_start(R"({"devices": [{"sn": "SN-C"}]})");
    hv_control(R"({"op": "world", "path": ")" + path + R"("})");
    hv_handle h = open(1);
    std::vector<std::vector<uint8_t>> frames(3, std::vector<uint8_t>(640 * 512));
    uint8_t* burst[] = {frames[0].data(), frames[1].data()};
    ASSERT_EQ(HVSnapShot(h, burst, 2), 0);
    uint8_t* one[] = {frames[2].data()};
    ASSERT_EQ(HVSnapShot(h, one, 1), 0);
    EXPECT_EQ(EndHVDevice(h), 0);
    hv_control(R"({"op": "world", "path": null})");
    for (const auto& f : frames) {
      // The 128-pixel mark's middle, well inside its edges.
      double sum = 0, squares = 0;
      int n = 0;
      for (int y = 206; y < 306; ++y)
        for (int x = 270; x < 370; ++x) {
          const double v = f[static_cast<size_t>(y) * 640 + x];
          sum += v, squares += v * v, ++n;
        }
      const double mean = sum / n, sd = std::sqrt(squares / n - mean * mean);
      EXPECT_NEAR(mean, 10, 0.3);
      EXPECT_NEAR(sd, noise, noise * 0.1);
    }
    EXPECT_EQ(frames[0] != frames[1], noise > 0);
    EXPECT_EQ(frames[1] != frames[2], noise > 0);
  }
}

// A silent camera, made so by the control op or by a fault file: its snapshot waits while the
// library answers every other call, until the silence ends (it then answers with its frame), or
// the device is closed or the library reset (the snapshot then finds its handle gone). A file
// with a serial number silences that device only.
TEST(hv_library, a_silent_cameras_snapshot_waits_until_it_answers_again_is_closed_or_reset) {
  test_home home;
  fault_files faults((home.root() / "faults").string());
  struct {
    const char* silence;  // "op": the control op on device 1, else the fault file
    const char* end;      // "answer", "close" or "reset"
    bool both;            // device 2 is silent too
  } cases[] = {
      {"op", "answer", false},
      {"camera-silent", "answer", true},
      {"camera-HV A-silent", "answer", false},
      {"op", "close", false},
      {"camera-silent", "reset", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.silence) + ", " + c.end);
    hv_start(R"({"devices": [{"sn": "HV A"}, {"sn": "HV-B"}]})");
    const hv_handle one = open(1);
    const hv_handle two = open(2);
    auto silence = [&](bool on) {
      if (std::string(c.silence) == "op")
        hv_control(std::string(R"({"op": "silent", "device": 1, "on": )") + (on ? "true" : "false") + "}");
      else
        faults.set(c.silence, on);
    };
    silence(true);
    constexpr int32_t pending = 1;  // no status the library gives
    std::atomic<int32_t> status{pending};
    std::thread snapper([&] {
      std::vector<uint8_t> frame(640 * 512);
      uint8_t* list[] = {frame.data()};
      status = HVSnapShot(one, list, 1);
    });
    EXPECT_TRUE(eventually([] { return hv_journal("HVSnapShot").size() == 1; }));
    const Json::Value devices = hv_control(R"({"op": "state"})")["devices"];
    EXPECT_TRUE(devices[0]["silent"].asBool());
    EXPECT_EQ(devices[1]["silent"].asBool(), c.both);
    if (!c.both) EXPECT_EQ(dark_box(snap(two, 640, 512), 640), (box{256, 192, 383, 319})) << "the other camera";
    EXPECT_EQ(status.load(), pending);

    const std::string end = c.end;
    if (end == "answer") silence(false);
    if (end == "close") EXPECT_EQ(EndHVDevice(one), 0);
    if (end == "reset") hv_control(R"({"op": "reset"})");
    EXPECT_TRUE(eventually([&] { return status.load() != pending; }));
    // Whatever happened, the wait ends before the join.
    silence(false);
    hv_control(R"({"op": "reset"})");
    snapper.join();
    if (end == "answer") {
      EXPECT_EQ(status.load(), 0);
    } else {
      EXPECT_NE(status.load(), 0);
      EXPECT_NE(status.load(), pending);
    }
  }
}
