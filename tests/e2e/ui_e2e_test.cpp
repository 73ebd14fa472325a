// The built program on a virtual X server, as an operator at its screen meets it: it comes up
// and shows its page, Ctrl+Q quits it, Return closes the box that says it halted, and it ends
// with exit code 0 and its farewell as the program log's last record. Keys go through the X
// server's test extension to the focused window, as a keyboard's would (there is no window
// manager: the test gives the focus itself).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <opencv2/imgcodecs.hpp>

#include "launched_program.h"
#include "support/picture.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace {

using env_map = std::map<std::string, std::optional<std::string>>;

// A tool's path on the search path (children are started by path), empty when it is not there.
std::string tool_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((fs::path(folder) / tool).c_str(), X_OK) == 0) return (fs::path(folder) / tool).string();
  return "";
}

// Whether no single colour covers more than 95% of the picture file.
bool file_not_blank(const fs::path& file) {
  const cv::Mat image = cv::imread(file.string(), cv::IMREAD_COLOR);
  if (image.empty()) return false;
  std::vector<std::uint32_t> pixels;
  pixels.reserve(image.total());
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      const auto& bgr = image.at<cv::Vec3b>(y, x);
      pixels.push_back(std::uint32_t(bgr[0]) | std::uint32_t(bgr[1]) << 8 | std::uint32_t(bgr[2]) << 16);
    }
  return pixels_not_blank(pixels.data(), pixels.size());
}

class ui_e2e : public ::testing::Test {
 protected:
  fs::path qt_log() const { return home_.root() / "tmp" / "kestrane-tq05ex" / "kestrane-tq05ex.log"; }
  fs::path logs() const { return home_.root() / "tmp" / "kestrane-tq05ex" / "logs"; }

  std::string program_log() const {
    std::string text;
    if (!fs::is_directory(logs())) return text;
    for (const auto& entry : fs::directory_iterator(logs())) text += file_text_of(entry.path());
    return text;
  }

  bool qt_log_has(const std::string& message) const {
    return eventually([&] { return file_text_of(qt_log()).find(" -> " + message + "\n") != std::string::npos; },
                      std::chrono::seconds(120));
  }

  // An X tool on the program's display; its standard output once it ended with 0, else nothing.
  std::optional<std::string> x_tool(const std::vector<std::string>& argv, const std::string& name) {
    std::vector<std::string> command = argv;
    command[0] = tool_path(command[0]);
    child_process tool(command, x_env_, home_.root() / name);
    const auto status = tool.wait_exit(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << name << ": " << tool.err();
    if (status != 0) return std::nullopt;
    return tool.out();
  }

  // The first window id that a search prints, waiting until one is there.
  std::string window_named(const std::string& pattern, const std::string& name) {
    const auto out = x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", pattern}, name);
    if (!out) return "";
    return out->substr(0, out->find('\n'));
  }

  // The first X tool of the tests that is not installed; empty when all are.
  static std::string missing_tool() {
    for (const char* tool : {"xvfb-run", "Xvfb", "xauth", "xdotool", "import"})
      if (tool_path(tool).empty()) return tool;
    return "";
  }

  // The launcher with the program on a virtual X server of its own; `extra` adds to the
  // environment. The X tools here reach that display from then on.
  std::unique_ptr<child_process> start_on_display(const env_map& extra) {
    // The display and its authority, as xvfb-run gives them to its command, for the X tools here.
    const fs::path display_file = home_.root() / "display";
    const std::string command = "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" + display_file.string() +
                                "' && exec '" KESTRANE_SOURCE_DIR "/tools/launch' '" KESTRANE_BUILD_DIR "'";
    fs::create_directories(home_.root() / "user");
    fs::create_directories(home_.root() / "runtime");
    fs::permissions(home_.root() / "runtime", fs::owner_all);
    env_map env = {
        {"QUBEL_HOME_PATH", std::nullopt},
        {"QUBEL_QT_PATH", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"QT_QPA_PLATFORM", std::nullopt},
        {"QT_QUICK_BACKEND", "software"},
        {"HOME", (home_.root() / "user").string()},
        {"XDG_RUNTIME_DIR", (home_.root() / "runtime").string()},
        {"MODEL", "tq05ex"},
        {"KESTRANE_RUN_DIR", (home_.root() / "run").string()},
        {"logger_severity", "0"},
        // Whole stacks: the X platform's libraries allocate through the C++ library, whose frames
        // the fast unwinder cannot pass, so what Qt keeps would not meet its suppressions.
        {"LSAN_OPTIONS",
         "suppressions=" KESTRANE_SOURCE_DIR "/.ci/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"},
    };
    for (const auto& [name, value] : extra) env[name] = value;
    auto xvfb = std::make_unique<child_process>(
        std::vector<std::string>{tool_path("xvfb-run"), "-a", "-s", "-screen 0 1280x1024x24", "/bin/sh", "-c", command},
        env, home_.root() / "xvfb");
    const bool shown = eventually([&] {
      const std::string text = file_text_of(display_file);
      return std::count(text.begin(), text.end(), '\n') == 2;
    });
    EXPECT_TRUE(shown) << xvfb->err();
    if (!shown) return nullptr;
    std::istringstream lines(file_text_of(display_file));
    std::string display, authority;
    std::getline(lines, display);
    std::getline(lines, authority);
    x_env_ = {{"DISPLAY", display}, {"XAUTHORITY", authority}};
    return xvfb;
  }

  // Return on the box that says the machine halted, once it shows.
  void close_halted_box() {
    const std::string box = window_named("^Halted$", "search-box");
    ASSERT_FALSE(box.empty());
    ASSERT_TRUE(x_tool({"xdotool", "windowfocus", "--sync", box}, "focus-box"));
    ASSERT_TRUE(x_tool({"xdotool", "key", "Return"}, "key-return"));
  }

  test_home home_{"tq05ex"};
  env_map x_env_;
};

TEST_F(ui_e2e, OperatorQuitsByKeysAndClosesTheHaltedBox) {
  if (const std::string tool = missing_tool(); !tool.empty())
    GTEST_SKIP() << tool << " is not installed (tools/install-deps installs it)";
  auto xvfb = start_on_display({{"am_enable", "false"}});
  ASSERT_TRUE(xvfb);

  ASSERT_TRUE(qt_log_has("init pass.")) << file_text_of(qt_log()) << xvfb->err();

  // The window's title names the CPK page once the body has loaded it.
  const std::string main_window = window_named("^kestrane-tq05ex .*cpk/Cpk[.]qml$", "search-main");
  ASSERT_FALSE(main_window.empty());
  const fs::path artefacts = fs::path(KESTRANE_BUILD_DIR) / "test-artefacts" / "ui";
  fs::create_directories(artefacts);
  const fs::path screenshot = artefacts / "e2e.png";
  fs::remove(screenshot);
  ASSERT_TRUE(x_tool({"import", "-window", "root", screenshot.string()}, "import"));
  EXPECT_TRUE(file_not_blank(screenshot));

  // Ctrl+Q on the program's window: the platform's Quit key.
  ASSERT_TRUE(x_tool({"xdotool", "windowfocus", "--sync", main_window}, "focus-main"));
  ASSERT_TRUE(x_tool({"xdotool", "key", "ctrl+q"}, "key-quit"));
  ASSERT_TRUE(qt_log_has("About to quit.")) << file_text_of(qt_log());

  // The box that says the machine halted waits for its OK: Return gives it.
  close_halted_box();

  EXPECT_EQ(xvfb->wait_exit(std::chrono::seconds(120)), 0) << xvfb->err();
  EXPECT_EQ(xvfb->err().find("Sanitizer"), std::string::npos) << xvfb->err();
  EXPECT_EQ(xvfb->err().find("runtime error"), std::string::npos) << xvfb->err();
  const std::string log = program_log();
  const std::string farewell = "Goodbye from Kestrane(r)-TQ!\n";
  ASSERT_GE(log.size(), farewell.size()) << log;
  EXPECT_EQ(log.compare(log.size() - farewell.size(), farewell.size(), farewell), 0)
      << log.substr(log.rfind('\n', log.size() - 2));
  const std::string qt_text = file_text_of(qt_log());
  EXPECT_EQ(qt_text.find(" -> About to quit."), qt_text.rfind(" -> About to quit.")) << qt_text;
}

// A host's action holds the machine (its device application keeps the answer) when the
// operator's reload key brings the machine up again: the bring-up waits for the machine. A quit
// then ends that wait: the bring-up does not go on once the host lets go, the machine's release
// follows at once, and the program halts.
TEST_F(ui_e2e, AQuitEndsABringUpWaitingForAHostsActionAndHalts) {
  if (const std::string tool = missing_tool(); !tool.empty())
    GTEST_SKIP() << tool << " is not installed (tools/install-deps installs it)";
  const api_port api = free_api_port();
  auto xvfb = start_on_display({api.env(), {"discovery_port", std::to_string(free_udp_port())}});
  ASSERT_TRUE(xvfb);
  const pid_t pid = e2e_test::program_pid(*xvfb);
  ASSERT_GT(pid, 0) << xvfb->out() << xvfb->err();
  e2e_test::log_watch log(logs());
  ASSERT_TRUE(eventually([&] { return log.has("Done probing."); }, std::chrono::seconds(120))) << log.notable_tail();
  const std::string main_window = window_named("^kestrane-tq05ex .*cpk/Cpk[.]qml$", "search-main");
  ASSERT_FALSE(main_window.empty());

  // The device application keeps its answer to the layout's request until the test lets go.
  const uint16_t control = e2e_test::peers_control_port(home_.root());
  ASSERT_EQ(api_test::http_request(control, "POST", "/script",
                                   R"({"peers": {"device": {"routes": {"conf": {"default": {"action": "hold"}}}}}})")
                .status,
            200);
  std::thread host([&] { api_test::post_form(api.port, "/api/v3/json/action/machine_connect", {}); });
  ASSERT_TRUE(eventually([&] {
    return api_test::http_request(control, "GET", "/log").body.find("/conf") != std::string::npos;
  })) << log.notable_tail();

  // The reload key: a new window, whose bring-up waits for the machine the host holds.
  ASSERT_TRUE(x_tool({"xdotool", "windowfocus", "--sync", main_window}, "focus-main"));
  ASSERT_TRUE(x_tool({"xdotool", "key", "F5"}, "key-reload"));
  ASSERT_TRUE(eventually([&] {
    const std::string text = log.text();
    const auto first = text.find("Entered into:qubel_init");
    return first != std::string::npos && text.find("Entered into:qubel_init", first + 1) != std::string::npos;
  })) << log.notable_tail();

  ::kill(pid, SIGTERM);
  ASSERT_TRUE(qt_log_has("About to quit.")) << file_text_of(qt_log());
  // The host's action ends: its device application drops the answer it kept.
  EXPECT_EQ(api_test::http_request(control, "POST", "/reset").status, 200);
  host.join();
  close_halted_box();
  EXPECT_EQ(xvfb->wait_exit(std::chrono::seconds(120)), 0) << xvfb->err();

  // Nothing was brought up again after the quit began; the machine was released and saved.
  const std::string text = log.text();
  const auto quit = text.find("Quitting: interrupting the scripts");
  ASSERT_NE(quit, std::string::npos) << text;
  EXPECT_EQ(text.find("Entered into:brellund_bootstrap", quit), std::string::npos) << text.substr(quit);
  EXPECT_NE(text.find("~production_state_save", quit), std::string::npos) << text.substr(quit);
  const std::string farewell = "Goodbye from Kestrane(r)-TQ!\n";
  ASSERT_GE(text.size(), farewell.size());
  EXPECT_EQ(text.compare(text.size() - farewell.size(), farewell.size(), farewell), 0);
}

}  // namespace
