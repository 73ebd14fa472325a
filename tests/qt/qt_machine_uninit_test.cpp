// The main program's final release of the machine: the pair under the shutdown mutex, with
// whatever fails logged and the program going on.
#include <algorithm>
#include <future>
#include <string>

#include <QMutexLocker>
#include <gtest/gtest.h>

#include "boot/brellund.h"
#include "boot/brellund_fixture.h"
#include "boot/qubel.h"
#include "config/config.h"
#include "machine/ka_avatar.h"
#include "motion/ka_motion.h"
#include "qml_objects.h"
#include "shutdown_mutex.h"
#include "support/wait.h"

namespace {

TEST(QtMachineUninit, ReleasesTheMachineAndLogsWhatFailed) {
  boot_test::machine_home home;
  machine_conf.dock_at_exit = true;
  qubel_init();
  // Never homed: the dock is refused, the rest of the release still runs.
  motion_set_machine_safe(false);
  home.log.clear();

  ASSERT_NO_THROW(qml_machine_uninit());

  EXPECT_FALSE(ka_avatar());
  EXPECT_FALSE(brellund_services_up());
  const auto records = home.log.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const captured_record& r) {
    return r.severity == 4 && r.message.find("Bot Exception: ") != std::string::npos;
  })) << "the refused dock, at error level";
}

TEST(QtMachineUninit, WaitsForTheShutdownMutex) {
  boot_test::machine_home home;
  qubel_init();
  std::future<void> release;
  {
    QMutexLocker held(&shutdown_mutex());
    release = std::async(std::launch::async, [] { qml_machine_uninit(); });
    EXPECT_FALSE(ready_within(release, std::chrono::milliseconds(100)));
    EXPECT_TRUE(ka_avatar()) << "nothing released while the mutex is held";
  }
  ASSERT_TRUE(ready_within(release));
  EXPECT_FALSE(ka_avatar());
}

}  // namespace
