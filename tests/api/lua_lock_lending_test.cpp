// A script holds the Lua lock for its whole run. When another thread closes a device, it holds
// the device's state lock while it joins the device's worker, and a worker that books a run
// waits in the rework hook for the Lua lock; the engine's release likewise holds the start lock
// while it joins a run that sorts a chip through the triage hook. Every entry a script reaches
// that takes such a lock must lend the Lua lock before it waits for it: otherwise the script
// waits for the other thread, that thread for the worker or the run, and they for the script,
// for good. Each row is a script's call, made from a real script file while the other thread
// joins a worker or a run parked in its hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "api/lua_api.h"
#include "config/config.h"
#include "core/json_utils.h"
#include "core/paths.h"
#include "device/device_fixture.h"
#include "device/ka_device.h"
#include "device/lua_device.h"
#include "engine/bnw_engine.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine.h"
#include "media/ka_socket.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"
#include "support/threads.h"
#include "support/wait.h"

namespace {

// A device that tells whether some thread holds its state lock now.
class lending_device : public CKaDevice {
 public:
  using CKaDevice::CKaDevice;
  bool state_locked() {
    if (!state_lock_.try_lock()) return true;
    state_lock_.unlock();
    return false;
  }
};

// The script's halt before its entry: it holds the Lua lock from here to its end.
gate* script_holding = nullptr;
gate* script_go = nullptr;

int lua_hold_for_peer(lua_State* L) {
  return luab::guard(L, [](lua_State*) {
    script_holding->open();
    if (!script_go->wait(std::chrono::seconds(120))) throw std::runtime_error("the test never let the script go");
    return 0;
  });
}

struct entry_row {
  const char* name;  // the test's suffix
  const char* call;  // the script's statement
};

void PrintTo(const entry_row& row, std::ostream* os) { *os << row.call; }

std::string row_name(const ::testing::TestParamInfo<entry_row>& info) { return info.param.name; }

// The script globals of a machine's parts and of the actions, and a script file that holds the
// Lua lock, halts until the test lets it go, then makes its row's call.
class script_entry : public ::testing::TestWithParam<entry_row> {
 protected:
  void SetUp() override {
    lua_device_install();
    lua_machine_install();
    lua_api_install();
    lua_init();
    lua_init_api();
    luab::set_function(lua_state(), "hold_for_peer", &lua_hold_for_peer);
    script_holding = &holding;
    script_go = &go;
  }
  void TearDown() override {
    go.open();
    lua_uninit();
    script_holding = nullptr;
    script_go = nullptr;
  }

  // Runs the row's script on a thread of its own, and comes back once it holds the Lua lock.
  void start_script() {
    const boost::filesystem::path file = path_work() / "entry.lua";
    std::ofstream(file.string(), std::ios::binary) << "hold_for_peer()\n" << GetParam().call << "\n";
    script = std::async(std::launch::async, [file]() -> std::string {
      try {
        lua_slurp(file);
        return "";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    ASSERT_TRUE(holding.wait(std::chrono::seconds(60)));
  }
  // Lets the script make its call; it must end. On a fault nothing can end the script, the
  // other thread or the hook: the test fails at its bound and the process ends there.
  void script_ends(const char* peer) {
    go.open();
    if (!ready_within(script, std::chrono::seconds(20))) {
      ADD_FAILURE() << GetParam().call << " waits for " << peer << " while it holds the Lua lock the hook needs";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    EXPECT_EQ(script.get(), "");
  }

  device_test::device_env env;
  log_capture log;
  gate holding, go;
  std::future<std::string> script;
};

class lua_lock_lending : public script_entry {
 protected:
  void SetUp() override {
    port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    options_set_automatic_device_maximum_wait(300);
    options_set_skip_ready_check(9);
    options_set_auto_fetch_usage_info(false);
    device_test::open_run_records();
    script_entry::SetUp();
  }
  void TearDown() override {
    go.open();
    if (device) EXPECT_TRUE(eventually([&] { return device->Timed_Join(); }));
    ka_devices_set({});
    script_entry::TearDown();
  }

  peersim::server peers;
  uint16_t port = 0;
  std::shared_ptr<lending_device> device;
};

class engine_lending : public script_entry {};

}  // namespace

TEST_P(lua_lock_lending, TheScriptsEntryEndsWhileAnotherThreadsCloseJoinsAWorkerInTheHook) {
  options_set_machine_io_model("M4");
  auto clamp = std::make_shared<device_test::test_clamp>(true);
  device = std::make_shared<lending_device>("A1", clamp);
  device->conf_load();
  device->Reset();
  ka_devices_set({{"A1", device}});
  media_test::load_new_parcel(*device_test::socket_of(*device, "M1"));
  Json::Value sites(Json::objectValue);
  sites["sites"]["A1"] = parse_json(R"({"sockets": ["SKT1", "SKT2", "SKT3", "SKT4"], "opinfo": {"SKT1": 3}})");
  peersim::device_configure(port, sites);
  lua_test::run("function rework_code(d, s, c) return c + 10 end");
  ASSERT_NO_FATAL_FAILURE(start_script());

  // The run goes on to book through the hook once the clamp is on again after the results,
  // past its last stop point: the close cannot end it, only the hook's return can.
  device->Run();
  ASSERT_TRUE(eventually([&] { return clamp->switches().size() == 2; }));
  auto closing = std::async(std::launch::async, [this] { device->Close(); });
  // Once Run has returned nothing but the close takes the state lock.
  ASSERT_TRUE(eventually([&] { return device->state_locked(); }));

  script_ends("the device's state lock");
  ASSERT_TRUE(ready_within(closing));
  closing.get();
  EXPECT_FALSE(lua_lock::held_here());
  // The worker booked its chip through the hook before the close let it go.
  EXPECT_EQ(device_test::socket_of(*device, "M1")->Payload()->status_code(), 13);
  EXPECT_FALSE(log.contains("after its stop")) << "the worker was left waiting for the script";
}

// The script entries that take the device's state lock: its own methods and the actions.
INSTANTIATE_TEST_SUITE_P(entries, lua_lock_lending,
                         ::testing::Values(entry_row{"DeviceOpen", "ka_devices()['A1']:Open()"},
                                           entry_row{"DeviceClose", "ka_devices()['A1']:Close()"},
                                           entry_row{"ActionDeviceWait", "action_device_wait('A1')"},
                                           entry_row{"ActionDeviceHwinfo", "action_device_hwinfo('A1')"},
                                           entry_row{"ActionEveryDeviceHwinfo", "action_device_hwinfo()"},
                                           entry_row{"ActionDeviceReady", "action_device_ready('A1')"},
                                           entry_row{"ActionDeviceRun", "action_device_run('A1')"}),
                         row_name);

// Another thread's release of the engine holds the start lock while it joins a run that sorts a
// chip through the triage hook.
TEST_P(engine_lending, TheScriptsEntryEndsWhileAnotherThreadsReleaseJoinsARunInTheHook) {
  lua_test::run("function parcel_triage(c, n) return n end");
  ASSERT_NO_FATAL_FAILURE(start_script());

  gate sorting;
  std::atomic<int> sorted{-1};
  ASSERT_TRUE(bnw::bnw_try_start(0, [&] {
    return bnw::bnw_start(
               [&] {
                 sorting.open();
                 sorted = lua_parcel_triage(5, 3);
               },
               "ever") != nullptr;
  }));
  ASSERT_TRUE(sorting.wait(std::chrono::seconds(60)));
  std::atomic<pid_t> releaser{0};
  auto releasing = std::async(std::launch::async, [&] {
    releaser = this_thread_tid();
    bnw_release();
  });
  // Asleep in the release: in its join, under the start lock.
  ASSERT_TRUE(eventually([&] { return releaser.load() != 0 && thread_asleep(releaser.load()); }));

  script_ends("the engine");
  ASSERT_TRUE(ready_within(releasing));
  releasing.get();
  EXPECT_FALSE(lua_lock::held_here());
  EXPECT_EQ(sorted.load(), 3);
  bnw_release();
}

// The script entries that reach the engine's start lock or its claim: the release waits for the
// run; the starts and the reset find the engine running and refuse at once.
INSTANTIATE_TEST_SUITE_P(entries, engine_lending,
                         ::testing::Values(entry_row{"ActionBnwRelease", "action_bnw_release()"},
                                           entry_row{"ActionBnwReset", "action_bnw_reset()"},
                                           entry_row{"ActionEverStart", "action_ever_start()"},
                                           entry_row{"ActionBraveStart", "action_brave_start()"}),
                         row_name);
