// The machine instance: its class by model, the initialisation's steps and their failures, the
// readiness (tower light, auto-probe notification) and the uninitialisation.
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>
#include <lua.hpp>

#include "boot/brellund.h"
#include "brellund_fixture.h"
#include "core/botex.h"
#include "core/json_utils.h"
#include "core/machine_id.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_timer.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/ka_avatar_tq02.h"
#include "records/job.h"
#include "records/project.h"
#include "records/record_signals.h"
#include "records/session.h"
#include "support/expect.h"
#include "support/json_text.h"

using boot_test::in_order;
using boot_test::machine_home;

namespace {

// Seam-made instances that fail one step with result 1, as a part reporting a failure does.
class failing_avatar : public CKaAvatar {
 public:
  // The chosen step returns 1 without calling the base, while the other two run for real, so the
  // initialisation gets as far as that step before it meets the failure.
  enum step { create, conf_load, open };
  explicit failing_avatar(step s) : step_(s) {}
  int Create() override { return step_ == create ? 1 : CKaAvatar::Create(); }
  int Conf_Load() override { return step_ == conf_load ? 1 : CKaAvatar::Conf_Load(); }
  int Open() override { return step_ == open ? 1 : CKaAvatar::Open(); }

 private:
  step step_;
};

// The override lasts for the scope: the destructor sets it to -1 even when a failed ASSERT leaves
// the test early.
struct code_seam {
  explicit code_seam(int code) { machine_code_override(code); }
  ~code_seam() { machine_code_override(-1); }
};

// The maker ignores the code it is handed and builds a failing_avatar whatever the model. It
// captures the step by value because it is called after this constructor has returned.
struct avatar_seam {
  explicit avatar_seam(failing_avatar::step s) {
    ka_avatar_make_override([s](int) { return std::make_shared<failing_avatar>(s); });
  }
  ~avatar_seam() { ka_avatar_make_override(nullptr); }
};

TEST(BrellundInit, TheVariantModelsGetTheVariantInstance) {
  {
    // Each model gets its own block, so the first home has taken its instance down before the
    // second is set up.
    machine_home home("tq05a");
    brellund_bootstrap();
    brellund_init();
    ASSERT_TRUE(ka_avatar());
    const auto& avatar = *ka_avatar();
    // typeid on a reference gives the class of the object itself, so an instance of a derived
    // class would fail here.
    EXPECT_EQ(typeid(avatar), typeid(CKaAvatar));
  }
  {
    machine_home home("tq02");
    // The bootstrap still runs with the code of tq02. The seam is declared after the home and so
    // destroyed before it, which means the take-down runs with the override back at -1.
    brellund_bootstrap();
    // No program name selects 111: the code comes through its seam, for the initialisation.
    code_seam seam(111);
    // Whether the variant's parts open here or not, the instance is made first.
    catch_any([] { brellund_init(); });
    ASSERT_TRUE(ka_avatar());
    const auto& avatar = *ka_avatar();
    EXPECT_EQ(typeid(avatar), typeid(CKaAvatar_brellund));
  }
}

// The log is cleared after the bootstrap, so every text must come from brellund_init itself.
// in_order checks only the order: other messages may stand between the listed ones.
TEST(BrellundInit, BuildsTheInstanceThenVisionEngineAndScriptsInOrder) {
  machine_home home("tq05a");
  brellund_bootstrap();
  home.log.clear();
  brellund_init();
  EXPECT_TRUE(in_order(home.log.messages(), {"Entered into:brellund_init", "New Avatar", "Calling Create()",
                                             "Calling Conf_Load()", "Calling Open()", "bnw_visiton_init",
                                             "bnw_visiton_reload", "bnw::bnw_setup", "Exited from:brellund_init"}));
  ASSERT_TRUE(ka_avatar());
  EXPECT_FALSE(io_devices().empty()) << "the engine's lists are built";
  // The scripts' API came last: its helpers are in the state.
  lua_State* L = lua_state();
  ASSERT_NE(L, nullptr);
  // lua_getglobal pushes one value even when the global is nil, so the single pop below leaves the
  // stack as it was found.
  lua_getglobal(L, "print_r");
  EXPECT_TRUE(lua_isfunction(L, -1));
  lua_pop(L, 1);
}

// One row of the table: the step that fails, the text expected both in the exception and in the
// log, and the log line that must be absent afterwards.
struct failing_step {
  failing_avatar::step step;
  std::string text;
  std::string next_log;  // the step after it, which never runs
};

TEST(BrellundInit, AFailingStepRaisesItsTextAfterLoggingIt) {
  for (const failing_step& c :
       {failing_step{failing_avatar::create, "Failed to Create machine instance.", "Calling Conf_Load()"},
        failing_step{failing_avatar::conf_load, "Failed to load machine configuration.", "Calling Open()"},
        failing_step{failing_avatar::open, "Failed to call Avatar::Open().", "bnw_visiton_init"}}) {
    machine_home home("tq05a");
    brellund_bootstrap();
    // The seam must be in place before brellund_init, which makes the instance.
    avatar_seam seam(c.step);
    home.log.clear();
    EXPECT_TRUE(expect_botex(BE_GENERIC, c.text, [] { brellund_init(); })) << c.text;
    const auto messages = home.log.messages();
    // message_at returns the first match or -1, so the index is checked before it is used. The
    // text is then looked for in that same record, which means the first error logged has to be
    // the one for the failed step.
    const int logged = boot_test::message_at(messages, "BRAVE [BOT_ERROR::BE_GENERIC] ");
    ASSERT_GE(logged, 0) << c.text;
    EXPECT_NE(messages[logged].find(c.text), std::string::npos) << messages[logged];
    EXPECT_LT(boot_test::message_at(messages, c.next_log), 0) << c.text;
    // The instance stays the process-wide one, for the uninitialisation to close.
    ASSERT_TRUE(ka_avatar());
    home.log.clear();
    brellund_uninit();
    // An instance whose initialisation stopped part-way still goes through all three stages of the
    // release.
    EXPECT_TRUE(in_order(home.log.messages(), {"releasing avatar.", "ending avatar.", "destroying avatar."}));
    EXPECT_FALSE(ka_avatar());
  }
}

// Neither the bootstrap nor the initialisation has run here, so the release finds no instance and
// must skip the closing.
TEST(BrellundUninit, WithoutAnInstanceLogsAndReturns) {
  machine_home home("tq05a");
  ASSERT_NO_THROW(brellund_uninit());
  const auto messages = home.log.messages();
  // The doubled backslashes match a backslash followed by the letter n: the site dump is logged on
  // one line with its line breaks escaped. It is written even when there was no instance to close.
  EXPECT_TRUE(in_order(messages, {"releasing avatar.", "\\nsite_status;\\n"}));
  EXPECT_LT(boot_test::message_at(messages, "ending avatar."), 0);
}

TEST(BrellundReady, TowerLightGreetingEndsYellow) {
  machine_home home("tq05a", boot_test::card::sim);
  brellund_bootstrap();
  brellund_init();
  // Drops what the initialisation put on the card, so the writes counted below are those of the
  // readiness alone.
  head_test::journal_clear();
  brellund_ready();

  const int red = conf_alarm_red_o(), yellow = conf_alarm_yellow_o(), green = conf_alarm_green_o(),
            buzz = conf_alarm_buzz_o();
  // The light's state after each Set: the outputs of the four channels, in call order.
  std::vector<std::vector<int>> states;
  // -1 marks a channel not written yet, so a light that is skipped in the first group shows up in
  // the comparison.
  std::vector<int> now(4, -1);
  int seen = 0;
  for (const put_t& p : card_puts()) {
    const int slot = p.channel == red ? 0 : p.channel == yellow ? 1 : p.channel == green ? 2 : p.channel == buzz ? 3 : -1;
    // Writes to other outputs are passed over without being counted; counting them would shift the
    // groups of four.
    if (slot < 0) continue;
    now[slot] = p.state;
    // A state is taken after every fourth write to the light. The first four leave red 1 and the
    // rest 0, giving {1, 0, 0, 0}; the six expected states therefore need 24 writes.
    if (++seen % 4 == 0) states.push_back(now);
  }
  EXPECT_EQ(states, (std::vector<std::vector<int>>{
                        {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 1, 0, 0}}));
}

TEST(BrellundReady, NewUnitsAndTheMediaResetRaiseTheAutoProbeSignal) {
  machine_home home("tq05a");
  brellund_bootstrap();
  brellund_init();
  brellund_ready();
  int raised = 0;
  // The slot refers to a local counter, so the connection has to end with the scope;
  // scoped_connection sees to that.
  boost::signals2::scoped_connection watch = auto_probe_signal.connect([&] { ++raised; });
  // Each readiness connects once more; tests sharing one process see every earlier one too.
  const int per_unit = static_cast<int>(sig_new_job.num_slots());
  ASSERT_GE(per_unit, 1);

  job_new(parse_json(R"({"name": "j", "info": {}, "qty": 1})"));
  EXPECT_EQ(raised, per_unit);
  project_new(parse_json(R"({"name": "p", "info": {}, "qty": 1})"));
  // The slot count read from the job signal is used for projects and sessions too, so a readiness
  // has to connect all three signals alike. With two slots the totals run 2, 4, 6.
  EXPECT_EQ(raised, 2 * per_unit);
  session_new(parse_json(R"({"name": "s", "info": {}, "qty": 1})"));
  EXPECT_EQ(raised, 3 * per_unit);
  bnw_reset_media();
  // The media reset adds one however many readiness connections there are: with two slots, 6
  // becomes 7.
  EXPECT_EQ(raised, 3 * per_unit + 1);
}

TEST(AutoProbeNotify, RunsTheSlotsOnTheCallingThread) {
  // A default-made id belongs to no thread, so the comparison at the end fails if the slot never
  // runs.
  std::thread::id ran_on;
  boost::signals2::scoped_connection watch = auto_probe_signal.connect([&] { ran_on = std::this_thread::get_id(); });
  std::thread::id caller;
  std::thread other([&] {
    caller = std::this_thread::get_id();
    auto_probe_notify();
  });
  // Both ids are written on the other thread; the join makes them ready to read here.
  other.join();
  EXPECT_EQ(ran_on, caller);
}

}  // namespace
