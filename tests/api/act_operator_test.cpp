// The operator utilities through their entries: a view for the user interfaces, a message for
// the operator, and the wait, whose texts are read by a scan of their own and bounded to a day.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/act_operator.h"
#include "api/def_action_api.h"
#include "config/config.h"
#include "core/display_signal.h"
#include "core/view_signal.h"
#include "support/expect.h"
#include "support/test_clock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Replies are compared as whole text, so key order and spacing count. A refusal still carries
// "ack":0 and differs only in its payload.
constexpr const char* op_ok = R"({"ack":0,"payload":true})";
constexpr const char* op_refused = R"({"ack":0,"payload":false})";

// The card set as a test says, put back at the end.
class sleep_card_mounted {
 public:
  // The initializer runs before the body, so saved_ holds the kind from before the overwrite.
  explicit sleep_card_mounted(const std::string& kind) : saved_(machine_conf.comizoa_mounted) {
    machine_conf.comizoa_mounted = kind;
  }
  ~sleep_card_mounted() { machine_conf.comizoa_mounted = saved_; }

 private:
  std::string saved_;
};

TEST(act_switch_view, ConvertsAndSendsTheView) {
  struct row {
    std::optional<std::string> view;
    std::vector<int32_t> sent;
    std::string error;  // empty: true; else the exception's text
  };
  // The number is read from the front: leading blanks are skipped and reading stops at the first
  // other character, so "7abc" gives 7. 2147483647 is the largest int32_t and still passes.
  const std::vector<row> rows = {
      {"7abc", {7}, ""},
      {" -3", {-3}, ""},
      {"2147483647", {2147483647}, ""},
      {"abc", {}, "invalid stoi argument"},
      {"", {}, "invalid stoi argument"},
      {"99999999999", {}, "stoi argument out of range"},
      {std::nullopt, {}, "need view."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.view.value_or("<absent>"));
    std::vector<int32_t> sent;
    // Declared after sent, so it disconnects first at the end of each row and no later signal can
    // reach a dead vector.
    boost::signals2::scoped_connection c = view_signal.connect([&](int32_t v) { sent.push_back(v); });
    if (r.error.empty()) {
      EXPECT_EQ(api_action_switch_view(r.view), op_ok);
    } else {
      const thrown_any e = catch_any([&] { api_action_switch_view(r.view); });
      EXPECT_TRUE(e.thrown);
      EXPECT_EQ(e.text, r.error);
      // Only the absent field raises the program's own error; a failed conversion lets the
      // standard exception through.
      EXPECT_EQ(e.botex, !r.view.has_value());
    }
    // Checked for the failing rows too: an error must leave the signal unsent.
    EXPECT_EQ(sent, r.sent);
  }
  // The conversion errors are the standard exception types.
  EXPECT_EQ(thrown_what<std::out_of_range>([] { api_action_switch_view(std::string("99999999999")); }),
            "stoi argument out of range");
  EXPECT_EQ(thrown_what<std::invalid_argument>([] { api_action_switch_view(std::string("")); }),
            "invalid stoi argument");
}

TEST(act_machine_display, SendsWhatIsPresent) {
  std::vector<std::string> sent;
  boost::signals2::scoped_connection c = display_signal.connect([&](const std::string& s) { sent.push_back(s); });
  // An absent message answers true but sends nothing, while an empty one below is sent as an empty
  // text.
  EXPECT_EQ(api_action_machine_display(std::nullopt), op_ok);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(api_action_machine_display(std::string()), op_ok);
  EXPECT_EQ(api_action_machine_display(std::string("hello")), op_ok);
  EXPECT_EQ(sent, (std::vector<std::string>{"", "hello"}));
}

TEST(act_thread_sleep, WaitsWhatTheTextSays) {
  sleep_card_mounted card("card");
  // Takes the place of the real wait and records what was asked for, so the day-long rows finish
  // at once.
  test_clock clock;
  // Far too long for any integer type; it must give a plain false, not an exception.
  const std::string huge = std::string(500000, '9') + " ms";
  // 100001 digits with the value 1: the length of a text alone must not refuse it.
  const std::string leading_zeros = std::string(100000, '0') + "1 s";
  struct row {
    std::string text;
    std::optional<nanoseconds> wait;  // nothing: false, no wait
  };
  // The limit of one day is inclusive: 86400 s and 86400000 ms pass, one unit more is refused.
  // Only spaces may stand between digits and unit, none before or after, and the unit is lower
  // case.
  const std::vector<row> rows = {
      {"250 ms", milliseconds(250)},
      {"250ms", milliseconds(250)},
      {"2 s", seconds(2)},
      {"2   s", seconds(2)},
      {"2s", seconds(2)},
      {"0 ms", nanoseconds(0)},
      {"0 s", nanoseconds(0)},
      {leading_zeros, seconds(1)},
      {"86400 s", std::chrono::hours(24)},
      {"86400000 ms", std::chrono::hours(24)},
      {"86401 s", std::nullopt},
      {"86400001 ms", std::nullopt},
      {"2147483648 ms", std::nullopt},
      {"99999999999 s", std::nullopt},
      {huge, std::nullopt},
      {"250", std::nullopt},
      {"1.5 s", std::nullopt},
      {" 2 s", std::nullopt},
      {"2 S", std::nullopt},
      {"250MS", std::nullopt},
      {"5 sec", std::nullopt},
      {"2\ts", std::nullopt},
      {"2 s\n", std::nullopt},
      {"2 s ", std::nullopt},
      {"2 ms s", std::nullopt},
      {"-2 s", std::nullopt},
      {"+2 s", std::nullopt},
      {"ms", std::nullopt},
      {" s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    // The trace shows the last 40 characters of a long text, which keeps the unit visible.
    SCOPED_TRACE(r.text.size() > 40 ? r.text.substr(r.text.size() - 40) : r.text);
    clock.clear();
    EXPECT_EQ(api_action_thread_sleep(r.text), r.wait ? op_ok : op_refused);
    std::vector<nanoseconds> want;
    // A zero duration is accepted but never reaches the clock: "0 ms" answers true with an empty
    // record.
    if (r.wait && *r.wait > nanoseconds::zero()) want.push_back(*r.wait);
    EXPECT_EQ(clock.asked(), want);
  }
  // A missing duration throws, unlike an unreadable one, which answers false. The last row left
  // the clock's record empty, so the check after this covers this call alone.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need duration.", [] { api_action_thread_sleep(std::nullopt); }));
  EXPECT_TRUE(clock.asked().empty());
}

// The "fake" card skips the wait but not the reading of the text, so a script gets the same
// replies as on a real card.
TEST(act_thread_sleep, NoWaitOnTheSimulatedCard) {
  sleep_card_mounted card("fake");
  test_clock clock;
  for (const char* text : {"250 ms", "250ms", "2 s", "2   s", "10 s", "86400 s", "86400000 ms"})
    EXPECT_EQ(api_action_thread_sleep(std::string(text)), op_ok) << text;
  // A text it refuses stays refused.
  EXPECT_EQ(api_action_thread_sleep(std::string("86401 s")), op_refused);
  EXPECT_TRUE(clock.asked().empty());
}

// No test_clock here, so the thread really sleeps. Only the lower bound is checked, since a sleep
// may overrun on a loaded host.
TEST(act_thread_sleep, RealWaitLastsAtLeastTheDuration) {
  sleep_card_mounted card("card");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(api_action_thread_sleep(std::string("50 ms")), op_ok);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(50));
}

}  // namespace
