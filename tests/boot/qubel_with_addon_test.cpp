// The add-on inside the machine's sequences: the initialisation starts it before the machine is
// made, the release stops it, and an add-on that cannot start ends the initialisation.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "boot/addon.h"
#include "boot/qubel.h"
#include "brellund_fixture.h"
#include "config/config.h"
#include "machine/ka_avatar.h"
#include "support/expect.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

namespace bip = boost::interprocess;

// The machine fixture with the add-on enabled and pointed at its stand-in, under a record name
// of this test's own.
struct addon_machine : boot_test::machine_home {
  addon_machine() {
    bip::shared_memory_object::remove(record.c_str());
    addon_set_record_name(record);
    env().set("KESTRANE_ADDON_SIM_REPORT", report.string());
    machine_conf.addon_enable = true;
    machine_conf.addon_exe = ADDON_SIM_PROGRAM;
    machine_conf.addon_args = {"-x"};
  }
  ~addon_machine() { bip::shared_memory_object::remove(record.c_str()); }

  int32_t recorded() const {
    bip::shared_memory_object shm(bip::open_only, record.c_str(), bip::read_only);
    bip::mapped_region region(shm, bip::read_only);
    return *static_cast<const int32_t*>(region.get_address());
  }
  // The stand-in's pid from its report, 0 when it wrote none.
  int32_t reported_pid() const {
    if (!eventually([&] { return boost::filesystem::exists(report); })) return 0;
    std::ifstream in(report.string());
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    return Json::parseFromStream(builder, in, &value, &errors) ? value["pid"].asInt() : 0;
  }

  const std::string record = "kestrane-qubel-addon-test-" + std::to_string(::getpid());
  const boost::filesystem::path report = boost::filesystem::temp_directory_path() / "addon-report.json";
};

TEST(QubelAddon, StartedBeforeTheMachineIsMadeAndStoppedByTheRelease) {
  addon_machine home;
  qubel_init();
  const int32_t pid = home.reported_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(home.recorded(), pid);
  EXPECT_TRUE(boot_test::in_order(home.log.messages(),
                                  {"Entered into:brellund_bootstrap", "Entered into:qubel_start_addon",
                                   std::string("-") + ADDON_SIM_PROGRAM, "Exited from:qubel_start_addon",
                                   "New Avatar"}));

  qubel_uninit_pair();
  EXPECT_GE(boot_test::message_at(home.log.messages(), "~qubel_stop_addon"), 0);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(home.recorded(), 0);
}

TEST(QubelAddon, AnAddOnThatCannotStartEndsTheInitialisationBeforeTheMachine) {
  addon_machine home;
  machine_conf.addon_exe = (boost::filesystem::temp_directory_path() / "no-such-addon").string();
  const raised r = catch_botex([] { qubel_init(); });
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_FALSE(ka_avatar());
  EXPECT_LT(boot_test::message_at(home.log.messages(), "New Avatar"), 0);
  EXPECT_EQ(home.recorded(), 0);
  qubel_uninit_pair();
}

}  // namespace
