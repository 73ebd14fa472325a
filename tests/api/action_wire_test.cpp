// The form actions' replies over HTTP, one case a line: a case runs once its action's row
// carries its columns and is skipped, naming the action, until then. Each case sends its
// fields as a host does and checks the reply's status and body; the effects on the machine are
// checked by each action's own tests.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/am_routes.h"
#include "api/def_action_api.h"
#include "json_api_fixture.h"
#include "machine/machine_fixture.h"
#include "motion/ka_motion.h"

namespace action_wire_test {

using fields_t = std::vector<std::pair<std::string, std::string>>;

// One request and the exact answer it must get. The label is for the reader and for failure
// output; it does not become part of the test's name.
struct wire_case {
  const char* label;
  std::string action;
  fields_t fields;
  int status;
  std::string reply;
  // Defaults to true so that most rows can leave it out. When false, the constructor builds no
  // machine, and the case checks the answer given without one.
  bool on_machine = true;  // false: asked before any machine exists
};

// The test library finds this by its name and argument types and uses it to print the parameter in
// failure messages.
void PrintTo(const wire_case& c, std::ostream* os) { *os << c.action << " " << c.label; }

const std::string kTrue = R"({"ack":0,"payload":true})";
const std::string kFalse = R"({"ack":0,"payload":false})";
const std::string kNull = R"({"ack":0,"payload":null})";
// The shape of the project's own errors: generic("need x.") gives {"code":1,"error":{"info":"need
// x."}}. The text is pasted in without escaping, so it must hold no quote or backslash.
std::string generic(const std::string& info) { return R"({"code":1,"error":{"info":")" + info + R"("}})"; }
// The flat shape that standard exceptions get, with no code; info is their message.
std::string standard(const std::string& info) { return R"({"error":"error","info":")" + info + R"("})"; }

// Several values are picked for what a careless conversion would make of them. 4294967296 is 2^32
// and would wrap to nozzle 0; 4294967299 would wrap to mask 3; -2147483649 is one below the
// smallest 32-bit int. All three must be refused. Others fix the order of checks: with z missing
// and nozzle 9 out of range, the reply names z. The text 2x is read as 2, while x alone has no
// digits and fails.
const std::vector<wire_case> wire_cases = {
    {"no fields", "head_xyto", {}, 501, generic("need x.")},
    {"x not a number", "head_xyto", {{"x", "abc"}, {"y", "5"}}, 200, kNull},
    {"n read as an int", "head_nto", {{"x", "300"}, {"y", "300"}, {"n", "1.9"}}, 200, kNull},
    {"n past the nozzles", "head_nto", {{"x", "0"}, {"y", "0"}, {"n", "4"}}, 501, generic("abnormal nozzle number.")},
    {"nozzles not integers", "head_pick_from_slot", {{"z", "1"}, {"nozzles", R"(["a"])"}}, 501,
     standard("Value is not convertible to Int.")},
    {"nozzles past the head", "head_pick_from_slot", {{"z", "1"}, {"nozzles", "[0,9]"}}, 501,
     generic("abnormal nozzle number.")},
    {"no z before the nozzles", "head_place_to_socket", {{"nozzles", "[9]"}}, 501, generic("need z.")},
    {"n past 32 bits", "head_nto", {{"x", "0"}, {"y", "0"}, {"n", "4294967296"}}, 501, generic("abnormal nozzle number.")},
    {"leading digits", "nozzle_suck", {{"nozzle", "2x"}}, 200, kTrue},
    {"no digits", "nozzle_suck", {{"nozzle", "x"}}, 501, standard("invalid stoi argument")},
    {"past the nozzles", "nozzle_suck", {{"nozzle", "4"}}, 501, generic("n/a")},
    {"negative", "nozzle_suck", {{"nozzle", "-1"}}, 501, generic("n/a")},
    {"absent", "nozzle_suck", {}, 200, kTrue},
    {"no capacity", "tubein_fill_capacity", {}, 501, generic("need cap.")},
    {"unit in capitals", "thread_sleep", {{"duration", "250MS"}}, 200, kFalse},
    {"past the longest wait", "thread_sleep", {{"duration", "99999999999 s"}}, 200, kFalse},
    {"no duration", "thread_sleep", {}, 501, generic("need duration.")},
    {"height not a number", "vision_use_size", {{"width", "640"}, {"height", "abc"}}, 501, standard("invalid stol argument")},
    {"no width", "vision_use_size", {}, 501, generic("need width.")},
    {"no y", "vision_use_ratio", {{"x", "1"}}, 501, generic("need y.")},
    {"x not finite", "vision_use_ratio", {{"x", "nan"}, {"y", "1"}}, 501, generic("wrong x.")},
    {"no scenario", "vision_use_scenario", {}, 501, generic("need scenario.")},
    {"no vision object", "vision_use_scenario", {{"scenario", "cell"}}, 501, generic("n/a"), false},
    {"no vision object", "vision_mute", {}, 501, generic("n/a"), false},
    {"no vision object", "vision_calc", {{"id", "99999999999999999999"}}, 501, generic("n/a"), false},
    {"flags", "alarm_with", {{"red", "TRUE"}, {"yellow", "no"}, {"green", "1"}, {"buzz", "0"}}, 200, kTrue},
    {"no fields", "alarm_with", {}, 200, kTrue},
    {"no such clamp", "clamp_on", {{"clamp", "Z9"}}, 501, generic("wrong clamp.")},
    {"name in lower case", "device_status", {{"name", "a1"}}, 501, generic("wrong device.")},
    {"no name", "ngd_conf", {}, 501, generic("need device.")},
    {"no mask", "ngd_ready", {{"name", "A1"}}, 501, generic("need mask.")},
    {"no name", "ngd_ready", {{"mask", "1"}}, 501, generic("need device.")},
    {"mask past 32 bits", "ngd_ready", {{"name", "A1"}, {"mask", "4294967299"}}, 501, generic("wrong mask.")},
    {"no op", "ngd_run", {{"name", "B1"}, {"mask", "3"}}, 501, generic("need op.")},
    {"op past 32 bits", "ngd_run", {{"name", "B1"}, {"op", "-2147483649"}, {"mask", "3"}}, 501, generic("wrong op.")},
    {"no js", "job_fill_info", {}, 501, generic("need js.")},
    {"js not json", "job_fill_info", {{"js", "notjson"}}, 501, generic("missing key: name.")},
    {"js an array", "job_fill_info", {{"js", "[1,2]"}}, 501,
     standard("in Json::Value::find(begin, end): requires objectValue or nullValue")},
    {"no medium", "reelin2_fill_info", {{"js", "{}"}}, 501, generic("n/a"), false},
    {"empty js, no medium", "tray_fill_info", {{"js", ""}}, 501, generic("n/a"), false},
    {"no medium", "reelout_fill_capacity", {{"capacity", "abc"}}, 501, generic("n/a"), false},
    {"no devices", "device_hwinfo", {}, 200, kTrue},
    {"empty name", "device_run", {{"name", ""}}, 501, generic("wrong device.")},
    {"absent view", "switch_view", {}, 501, generic("need view.")},
    {"view", "switch_view", {{"view", "7"}}, 200, kTrue},
    {"what", "machine_display", {{"what", "hello"}}, 200, kTrue},
};

// A name that is not in the list counts as having no columns, so its case is skipped and not
// failed. Check the spelling when a new row shows up as skipped.
bool has_columns(const std::string& action) {
  for (const auto& row : def_action_api_columns())
    if (row.name == action) return row.has_columns;
  return false;
}

// Writes the form by hand with boundary W, which has to agree with the header sent in Reply.
// Values go in as they are. With no fields only the closing delimiter is left, which is still a
// form body.
std::string wire_form(const fields_t& fields) {
  std::string out;
  for (const auto& [name, value] : fields)
    out += "--W\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return out + "--W--\r\n";
}

// On a whole machine (simulated card), safe to move, unless the case asks before one exists.
class ActionWire : public json_api_test::json_api, public testing::WithParamInterface<wire_case> {
 protected:
  ActionWire() : json_api(false) {
    // Leaves machine_ empty, so these cases run against a server with no machine behind it.
    if (!GetParam().on_machine) return;
    // Both settings are turned off before the machine is built, and the machine is marked safe to
    // move only after it exists.
    machine_conf.machine_air_ensure = false;
    machine_conf.machine_door_ensure = false;
    machine_.emplace();
    motion_set_machine_safe(true);
  }
  ~ActionWire() override {
    // The server ends first, so that no request is still using the machine while it is taken
    // apart. The rest undoes the constructor in reverse.
    am_servers_end();
    motion_set_machine_safe(false);
    machine_.reset();
  }
  void SetUp() override { start(); }

  // Declared before machine_, so it is built earlier and destroyed later than the machine.
  machine_test::machine_env env_;
  std::optional<machine_test::built_machine> machine_;
};

TEST_P(ActionWire, Reply) {
  const wire_case& c = GetParam();
  // Lets a case be written ahead of its action: it begins to run by itself once the row gets its
  // columns.
  if (!has_columns(c.action)) GTEST_SKIP() << c.action << " has no entry yet";
  const auto reply = api_test::http_request(port, "POST", std::string(am_action_prefix) + "/" + c.action,
                                            wire_form(c.fields), {{"Content-Type", "multipart/form-data; boundary=W"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, c.status);
  // Compared as a whole string, so key order and spacing in the JSON are part of what is checked.
  EXPECT_EQ(reply.body, c.reply);
}

// Labels hold spaces and some repeat, while a test name must be unique and made of letters, digits
// and underscores. Action plus index meets that: the first row becomes head_xyto_0. A row inserted
// in the middle shifts the names of those after it.
std::string wire_case_name(const testing::TestParamInfo<wire_case>& info) {
  std::string name = info.param.action + "_" + std::to_string(info.index);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Actions, ActionWire, testing::ValuesIn(wire_cases), wire_case_name);

}  // namespace action_wire_test
