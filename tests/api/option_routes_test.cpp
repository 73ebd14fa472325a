// The option routes over HTTP: the rows bound in line order, the value texts a read answers, its
// debug record, the reads that a bad stored value fails, what a write does with each kind of
// value (reply, stored value, change signal), the form rules of a write, the per-layout keys and
// a run in progress, which changes nothing.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/am_routes.h"
#include "api/def_option_api.h"
#include "config/settings.h"
#include "core/debug.h"
#include "core/logging.h"
#include "json_api_fixture.h"
#include "options/options.h"
#include "options/options_catalogue.h"
#include "options/options_signal.h"
#include "support/loopback.h"

namespace option_routes_test {

using json_api_test::parked_run;

const std::string kAck = R"({"ack":true})";
// Sent with status 200: the request was well formed but had no part named "value", so nothing is
// stored.
const std::string kAbsent = R"({"ack":false,"info":"value is not present."})";
// The reply to a write refused for its content type, before any value is looked at. It is bare
// text, unlike the other refusals, which are JSON objects.
const std::string kOnly = "multipart/form-data; only";
const std::string kFormType = "multipart/form-data; boundary=B";
const std::string kOk = "HTTP/1.1 200 OK";
const std::string kRefused = "HTTP/1.1 501 Internal error.";
// The text of boost::bad_lexical_cast, which a write of numbers in a row answers when a piece is
// not a number.
const std::string kLexical = "bad lexical cast: source type value could not be interpreted as target";

// The body for a value that was read but refused by a check, such as a bound. The info is pasted
// in as it is, so it must hold nothing that JSON would escape.
std::string generic(const std::string& info) { return R"({"code":1,"error":{"info":")" + info + R"("}})"; }
// The body when the text could not be turned into a number at all; its shape differs from
// generic's, so the rows tell the two kinds of failure apart.
std::string standard(const std::string& info) { return R"({"error":"error","info":")" + info + R"("})"; }
std::string value_reply(const std::string& text) { return R"({"value":")" + text + R"("})"; }
std::string option_path(const std::string& name) { return std::string(am_option_prefix) + "/" + name; }
// The start of a log record for an option's route number. The " - " closes the number, so a search
// for 1 does not catch 14 or 130.
std::string site(int line) { return "\"def_option_api\":" + std::to_string(line) + " - "; }

// The size is compared first, because the subtraction would wrap round for a text shorter than the
// end.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The name must be in the catalogue: the result of the search is used unchecked.
std::string text_of(const std::string& option) { return options_find(option)->get_s(); }

// Watches a request from four sides: the reply, the text stored, the names on the change signal
// and the broadcasts heard by a second client. The log records of the base fixture complete the
// picture. Requests run on the server's side, so what they touch here is locked or atomic.
class OptionRoutes : public json_api_test::json_api {
 protected:
  void SetUp() override {
    // The slot runs on the thread that emits the signal, not on the test's, hence the lock around
    // the vector.
    changed_c = options_changed.connect([this](const std::vector<std::string>& names) {
      std::lock_guard<std::mutex> lock(mutex_);
      changed_.insert(changed_.end(), names.begin(), names.end());
    });
    // The real route of one option under a path of the tests, where a test sees the client go.
    const option_desc* watched = options_find("io_pick_angle");
    route("/t/io_pick_angle", std::nullopt, route_handler([this, watched](am_response* res, am_request* req) {
            mg_post_option(*watched, res, req);
            // Opened once the handler has taken the request's headers, so a test can hold back the
            // body until then and be sure that it comes in later pieces.
            headers_taken.open();
            if (!res->ended())
              res->on_aborted([this] {
                // The abort goes on to the usual handling as well as to the counter, so the path
                // under test stays the real one.
                mg_on_aborted();
                ++aborts;
              });
          }));
    start();
    listener = std::make_unique<api_test::ws_client>(port);
    // The listener must be known to hear before a test begins; a broadcast missed at the start
    // would make an empty list prove nothing.
    ASSERT_TRUE(hears_broadcast(*listener));
  }
  void TearDown() override {
    listener.reset();
    // Some tests raise the filter to info, which would hide the debug records that the next test
    // counts.
    log_set_filter(klog::trace);
    // Ended before the signal's recorder goes: no request outlives it.
    am_servers_end();
  }

  // The query is appended as it stands, so the caller gives the "?" too.
  raw_reply read(const std::string& option, const std::string& query = "") {
    return exchange_one(request_bytes("GET", option_path(option) + query, "", "", false));
  }
  // With length false no Content-Length is made from the body; a caller may leave it out or write
  // its own among the extra header lines.
  raw_reply post_raw(const std::string& target, const std::string& extra, const std::string& body, bool length = true) {
    return exchange_one(request_bytes("POST", target, extra, body, length));
  }
  raw_reply write(const std::string& option, const std::string& value) {
    return post_raw(option_path(option), "Content-Type: " + kFormType + "\r\n",
                    api_test::form_data_body("B", {{"value", value}}));
  }

  std::vector<std::string> broadcasts() { return broadcasts_heard(*listener); }
  // The option names the change signal carried since the last call.
  std::vector<std::string> changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the names and leaves the vector empty in one step under the lock. A call whose result
    // is dropped is therefore a reset, which the tests use before the write they measure.
    return std::exchange(changed_, {});
  }
  // The messages of the records that begin with the option's site.
  std::vector<std::string> records_at(int line) const {
    // Searching backwards from position 0 finds the site only at the very start of a message, so a
    // record that merely quotes it does not count.
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.message.rfind(site(line), 0) == 0) out.push_back(r.message);
    return out;
  }

  std::unique_ptr<api_test::ws_client> listener;
  gate headers_taken;
  // Raised in the abort handler and polled by the test's thread.
  std::atomic<int> aborts{0};

 private:
  // Declared before the mutex and the vector, so it disconnects only after both are destroyed.
  // Nothing may emit the signal once TearDown is over, which is why the servers are ended there.
  boost::signals2::scoped_connection changed_c;
  std::mutex mutex_;
  std::vector<std::string> changed_;
};

TEST_F(OptionRoutes, EveryServedRowIsBoundInLineOrderToItsOwnGetterAndSetter) {
  const api_route_list routes = build_option_routes();
  const std::vector<const option_desc*>& rows = options_route_order();
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(routes.size(), rows.size());
  // A sample of the route numbers, in rising order; the walk below depends on that order.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "auto_skip_failed_socket"},
      {14, "tray_as_trash"},
      {38, "z_limit_rally_point"},
      {43, "automatic_device_max_fail_in_row"},
      {82, "motion_pp_place_stable_time_at_slot"},
      {95, "vision_scenario_bare_nozzle_et"},
      {105, "motion_auto_height_cfg_axis_z"},
      {124, "machine_io"},
      {130, "machine_io_model"},
  };
  // One pass over the rows, in which at moves on only when the awaited number comes. If 38 stood
  // before 14, it would be passed over while 14 is awaited, then never be met again, and at would
  // stop at 2.
  size_t at = 0;
  for (size_t i = 0; i < rows.size() && at < expected.size(); ++i) {
    if (rows[i]->route != expected[at].first) continue;
    EXPECT_EQ(rows[i]->name, expected[at].second);
    EXPECT_EQ(routes[i].name, "/" + expected[at].second);
    ++at;
  }
  EXPECT_EQ(at, expected.size()) << "rows out of order or missing";
  for (const auto& r : routes) EXPECT_NE(r.name, "/skip_ready_check");
  // This option exists but must not be reachable over HTTP, so it is looked for in the route map
  // as well as in the list.
  EXPECT_EQ(am_route_map.count(option_path("skip_ready_check")), 0u);

  // Each route reads its own option and logs its own line, and writes its own option.
  options_set_motion_pp_place_stable_time_at_slot(123);
  // Values unlike their neighbours', so that a route bound to another option's getter answers a
  // text that does not match.
  options_set_vision_scenario_bare_nozzle_et(77);
  options_set_machine_io_model("MX");
  for (const auto& [line, name] : expected) {
    SCOPED_TRACE(name);
    log.clear();
    expect_json_reply(read(name), kOk, value_reply(text_of(name)));
    EXPECT_EQ(records_at(line).size(), 1u);
  }
  // Drops what the setters above have signalled, so that each write below is compared with its own
  // name alone.
  changes();
  // The stored text shows which setter ran, as each kind has its own format: "12" comes back as
  // "12.00" for a real, and "1 2 3" with three decimals for an axis row.
  for (const auto& [name, value, stored] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"tray_as_trash", "1", "1"},
                                                                       {"z_limit_rally_point", "12", "12.00"},
                                                                       {"vision_scenario_bare_nozzle_et", "9", "9"},
                                                                       {"motion_auto_height_cfg_axis_z", "1 2 3", "1.000 2.000 3.000"},
                                                                       {"machine_io_model", "QZ", "QZ"}}) {
    SCOPED_TRACE(name);
    expect_json_reply(write(name, value), kOk, kAck);
    EXPECT_EQ(text_of(name), stored);
    EXPECT_EQ(changes(), std::vector<std::string>{name});
  }
}

TEST_F(OptionRoutes, ReadAnswersTheGettersTextAsAJsonString) {
  struct row {
    const char* option;
    // Empty for the rows that read the default; the others put a value straight into the store.
    std::function<void()> store;
    std::string text;
  };
  // The getter shapes the text: a stored flag of 2 reads as "1" and 1.234 as "1.23", while free
  // text such as " 7,8 " comes back with its blanks. The rows share one store, so a default must
  // be read before a row that stores to the same option.
  const std::vector<row> rows = {
      {"tray_inf_io", nullptr, "1"},
      {"tray_as_trash", nullptr, "0"},
      {"multipick_in_tolerance_x", nullptr, "0.20"},
      {"multipick_tolerance_x", nullptr, "1.00"},
      {"reelin_ele_wait_time", nullptr, "1000"},
      {"nozzle_z_offsets", nullptr, "0.0 0.0 0.0 0.0"},
      {"machine_io", nullptr, "Tray-to-Tray"},
      {"machine_io_label", nullptr, "S1"},
      {"auto_skip_failed_socket", [] { settings_put_int("auto_skip_failed_socket", 2); }, "1"},
      {"tray_as_trash", [] { options_io_put_int("tray_as_trash", 0); }, "0"},
      {"io_pick_angle", [] { options_io_put_real("io_pick_angle", 1.234); }, "1.23"},
      {"z_limit_socket", [] { settings_put_real("z_limit_socket", 2); }, "2.00"},
      {"motion_auto_height_cfg_axis_z", [] { options_set_motion_auto_height_cfg_axis_z({100, 20.5, 0}); },
       "100.000 20.500 0.000"},
      {"ng_corner_ord", [] { settings_put_text("ng_corner_ord", "1 2 3.50"); }, "1 2 3.50"},
      {"rally_point_ord", [] { settings_put_text("rally_point_ord", " 7,8 "); }, " 7,8 "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option);
    if (r.store) r.store();
    const raw_reply reply = read(r.option);
    expect_json_reply(reply, kOk, value_reply(r.text));
    // Always a string, never a number or a flag.
    EXPECT_TRUE(parse_json(reply.body)["value"].isString());
  }
  EXPECT_TRUE(broadcasts().empty());
}

TEST_F(OptionRoutes, ReadWritesOneRecordOfTheRequestBeforeReplying) {
  const std::string url = option_path("motion_pp_place_stable_time_at_slot");
  const std::string reply = value_reply("100");
  // Builds the whole expected message, the request block and then the reply, each quoted and
  // folded to one line. Comparing it in full also catches a header that is missing or out of
  // order.
  const auto record = [&](const std::string& qs) {
    return site(82) + as_one_line("\n" + as_quoted("Method: get\nQS: " + qs + "\nUrl: " + url + "\nconnection: close\nhost: 127.0.0.1\n") +
                                  "\n" + as_quoted(reply) + "\n\n");
  };
  expect_json_reply(read("motion_pp_place_stable_time_at_slot"), kOk, reply);
  EXPECT_EQ(records_at(82), std::vector<std::string>{record("")});

  // A query string shows only in the record.
  log.clear();
  // The record shows the query without its "?" and the Url without the query.
  expect_json_reply(read("motion_pp_place_stable_time_at_slot", "?a=1"), kOk, reply);
  EXPECT_EQ(records_at(82), std::vector<std::string>{record("a=1")});

  // With debug records filtered out: the same reply, no record.
  log.clear();
  log_set_filter(klog::info);
  expect_json_reply(read("motion_pp_place_stable_time_at_slot"), kOk, reply);
  EXPECT_TRUE(records_at(82).empty());
}

TEST_F(OptionRoutes, AStoredValueOutOfBoundsFailsEveryReadAndStaysAsItIs) {
  struct row {
    const char* option;
    int line;
    std::function<void()> store;
    // Reads the store directly, because the option's own read fails for these values.
    std::function<std::string()> stored;
  };
  // Each value is put into the store past the option's setter, which would refuse it: z_limit_tray
  // takes 0 to 30, so 31 can only get in this way.
  const std::vector<row> rows = {
      {"z_limit_tray", 42, [] { settings_put_real("z_limit_tray", 31); },
       [] { return std::to_string(settings_get_real("z_limit_tray", 0)); }},
      {"tube_in_cell_wait", 93, [] { options_io_put_int("tube_in_cell_wait", -1); },
       [] { return std::to_string(options_io_get_int("tube_in_cell_wait", 0)); }},
      {"clamp_on_wait", 51, [] { settings_put_int("clamp_on_wait", -5); },
       [] { return std::to_string(settings_get_int("clamp_on_wait", 0)); }},
      {"motion_pp_pick_gap_at_slot", 24, [] { options_io_put_real("motion_pp_pick_gap_at_slot", 2.5); },
       [] { return std::to_string(options_io_get_real("motion_pp_pick_gap_at_slot", 0)); }},
  };
  const std::string error = generic("bad arguments.");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option);
    r.store();
    const std::string before = r.stored();
    log.clear();
    // Read twice, so that a read which repaired the value or fell back to the default after the
    // first failure would show.
    for (int i = 0; i < 2; ++i) expect_json_reply(read(r.option), kRefused, error);
    EXPECT_EQ(broadcasts(), (std::vector<std::string>{error, error}));
    // The failure leaves the handler before it writes its debug record.
    EXPECT_TRUE(records_at(r.line).empty());
    EXPECT_EQ(r.stored(), before);
  }
}

// The rows run in order on one store: where no stored text is given, the value left by the row
// before must still be there.
TEST_F(OptionRoutes, WriteRepliesStoresAndSignalsByKindOfValue) {
  struct row {
    std::string option;
    std::string value;
    std::string reply;                  // the body; {"ack":true} is a 200, anything else a 501
    std::optional<std::string> stored;  // the text read back; nothing: as before
    bool signalled;
    const char* record = nullptr;  // a text some record holds afterwards
  };
  // Whole numbers are read up to the first character that does not fit: "0x1" gives 0, "1abc"
  // gives 1 and "1e3" gives 1. Of four axis numbers the first three are kept and the failed check
  // is only logged, but two numbers or a leading blank are refused. A change of machine_io is
  // stored without a signal.
  const std::vector<row> rows = {
      {"auto_skip_failed_socket", "2", kAck, "1", true},
      {"auto_skip_failed_socket", "0x1", kAck, "0", true},
      {"auto_skip_failed_socket", " 1", kAck, "1", true},
      {"tray_as_trash", "1abc", kAck, "1", true},
      {"tray_as_trash", "yes", standard("invalid stol argument"), {}, false},
      {"reelin_ele_wait_time", "4294967296", standard("stol argument out of range"), {}, false},
      {"clamp_on_wait", "-1", generic("bad arguments."), {}, false},
      {"clamp_on_wait", "0", kAck, "0", true},
      {"automatic_device_max_fail_in_row", "0", generic("bad arguments."), {}, false},
      {"automatic_device_max_fail_in_row", "1", kAck, "1", true},
      {"vision_scenario_identity_et", "12abc", kAck, "12", true},
      {"vision_scenario_identity_et", "1e3", kAck, "1", true},
      {"z_limit_tray", "30", kAck, "30.00", true},
      {"z_limit_tray", "0", kAck, "0.00", true},
      {"z_limit_tray", "30.5", generic("bad arguments."), {}, false},
      {"z_limit_tray", "-0.01", generic("bad arguments."), {}, false},
      {"z_limit_socket", "abc", standard("invalid stod argument"), {}, false},
      {"io_pick_angle", "1e999", standard("stod argument out of range"), {}, false},
      {"io_pick_angle", "nan", generic("bad arguments."), {}, false},
      {"io_pick_angle", "-inf", generic("bad arguments."), {}, false},
      {"motion_cfg_axis_r", "1 2 3 4", kAck, "1.000 2.000 3.000", true, "check vs.size() == 3 failed. "},
      {"motion_cfg_axis_r", "4  5\t6", kAck, "4.000 5.000 6.000", true},
      {"motion_cfg_axis_r", " 1 2 3", standard(kLexical), {}, false, "check vs.size() == 3 failed. "},
      {"motion_cfg_axis_r", "1 2", standard(kLexical), {}, false, "check vs.size() == 3 failed. "},
      {"motion_cfg_axis_r", "1 x 3", standard(kLexical), {}, false},
      {"motion_cfg_axis_r", "1 nan 3", generic("bad arguments."), {}, false},
      {"machine_io", "TapeIn-to-Tray", kAck, "TapeIn-to-Tray", false},
      {"machine_io", "", generic("Not a valid io string."), {}, false},
      {"machine_io", "tray-to-tray", generic("Not a valid io string."), {}, false},
      {"nozzle_z_offsets", "0.0 0.1 0.0 0.2", kAck, "0.0 0.1 0.0 0.2", true},
      {"ng_corner_ord", "not checked", kAck, "not checked", true},
      // An empty value: acknowledged, nothing stored, nothing signalled.
      {"auto_skip_failed_socket", "", kAck, {}, false},
      {"clamp_on_wait", "", kAck, {}, false},
      {"z_limit_tray", "", kAck, {}, false},
      {"motion_cfg_axis_r", "", kAck, {}, false},
      {"nozzle_z_offsets", "", kAck, {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option + " \"" + r.value + "\"");
    const std::string before = text_of(r.option);
    log.clear();
    const raw_reply reply = write(r.option, r.value);
    const bool accepted = r.reply == kAck;
    expect_json_reply(reply, accepted ? kOk : kRefused, r.reply);
    // Without an expected text the option must read as it did before the write, which holds for
    // refusals and for the empty value alike.
    EXPECT_EQ(text_of(r.option), r.stored.value_or(before));
    EXPECT_EQ(changes(), r.signalled ? std::vector<std::string>{r.option} : std::vector<std::string>{});
    // A refused value is also sent to the listening clients, with the same body as the reply; an
    // accepted one is not.
    EXPECT_EQ(broadcasts(), accepted ? std::vector<std::string>{} : std::vector<std::string>{r.reply});
    // A refusal leaves before the handler's own record.
    EXPECT_EQ(records_at(options_find(r.option)->route).size(), accepted ? 1u : 0u);
    if (r.record) EXPECT_TRUE(log.contains(r.record));
  }
}

TEST_F(OptionRoutes, WriteTakesOnlyAMultipartFormOrAnEmptyBody) {
  const std::string form = api_test::form_data_body("B", {{"value", "1"}});
  struct row {
    const char* what;
    std::string extra;  // header lines
    std::string body;
    bool length;
    std::string status_line;
    std::string reply;
  };
  // An empty body with Content-Length 0 passes whatever its type, while the same request without a
  // length is refused. Of two parts named "value" the first counts: 1 is stored, not 0.
  const std::vector<row> rows = {
      {"url-encoded", "Content-Type: application/x-www-form-urlencoded\r\n", "value=1", true, kRefused, kOnly},
      {"no semicolon", "Content-Type: multipart/form-data\r\n", form, true, kRefused, kOnly},
      {"capitals", "Content-Type: MULTIPART/FORM-DATA; boundary=B\r\n", form, true, kRefused, kOnly},
      {"no body, no length", "", "", false, kRefused, kOnly},
      {"length 0", "Content-Type: text/plain\r\n", "", true, kOk, kAbsent},
      {"a part \"Value\"", "Content-Type: " + kFormType + "\r\n", api_test::form_data_body("B", {{"Value", "1"}}), true,
       kOk, kAbsent},
      {"no parts", "Content-Type: " + kFormType + "\r\n", "--B--\r\n", true, kOk, kAbsent},
      {"quoted boundary", "Content-Type: multipart/form-data; boundary=\"B\"\r\n", form, true, kOk, kAck},
      {"two values", "Content-Type: " + kFormType + "\r\n",
       api_test::form_data_body("B", {{"value", "1"}, {"value", "0"}}), true, kOk, kAck},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Back to 0 before each row, so that a stored 1 can only come from this row's write.
    options_reset_tray_as_trash();
    changes();
    log.clear();
    const raw_reply reply = post_raw(option_path("tray_as_trash"), r.extra, r.body, r.length);
    expect_json_reply(reply, r.status_line, r.reply);
    EXPECT_EQ(text_of("tray_as_trash"), r.reply == kAck ? "1" : "0");
    EXPECT_EQ(changes().size(), r.reply == kAck ? 1u : 0u);
    // Unlike a refused value, a refused content type is not broadcast.
    EXPECT_TRUE(broadcasts().empty());
    // A missing value still reaches the handler's end and is recorded; only the refusal of the
    // type comes before it.
    EXPECT_EQ(records_at(14).size(), r.reply == kOnly ? 0u : 1u);
  }
  // The success body is exactly these twelve bytes.
  EXPECT_EQ(kAck.size(), 12u);
}

TEST_F(OptionRoutes, WriteRecordsNameTheOptionsLine) {
  expect_json_reply(write("auto_skip_failed_socket", "1"), kOk, kAck);
  const auto first = records_at(1);
  ASSERT_EQ(first.size(), 1u);
  // Only the start of the request block is compared, as the headers of a form follow it.
  EXPECT_NE(first[0].find(as_one_line("\nMethod: post\nQS: \nUrl: " + option_path("auto_skip_failed_socket") + "\n")),
            std::string::npos);
  EXPECT_TRUE(ends_with(first[0], as_one_line("\n" + as_quoted(kAck) + "\n\n"))) << first[0];
  // The length is written by hand and the automatic one switched off, which gives an empty body
  // without any content type.
  expect_json_reply(post_raw(option_path("machine_io_model"), "Content-Length: 0\r\n", "", false), kOk, kAbsent);
  const auto last = records_at(130);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(ends_with(last[0], as_one_line("\n" + as_quoted(kAbsent) + "\n\n"))) << last[0];
  // Debug records filtered out: the same reply, no record.
  log.clear();
  log_set_filter(klog::info);
  expect_json_reply(write("auto_skip_failed_socket", "0"), kOk, kAck);
  EXPECT_TRUE(records_at(1).empty());
}

TEST_F(OptionRoutes, ABodyInPiecesIsAppliedOnceAndAClientGoneMidBodyChangesNothing) {
  const std::string bytes = request_bytes("POST", "/t/io_pick_angle", "Content-Type: " + kFormType + "\r\n",
                                          api_test::form_data_body("B", {{"value", "12.5"}}));
  {
    // The headers and the body's start, then the body's last forty bytes in two writes.
    loopback_connection c(port);
    c.send(bytes.substr(0, bytes.size() - 40));
    // Without this wait the first piece and the rest could reach the server together, and the body
    // would not be split for the handler.
    ASSERT_TRUE(headers_taken.wait());
    c.send(bytes.substr(bytes.size() - 40, 20));
    ASSERT_TRUE(greets());
    c.send(bytes.substr(bytes.size() - 20));
    std::string text = c.read();
    expect_json_reply(take_reply(text), kOk, kAck);
  }
  EXPECT_EQ(text_of("io_pick_angle"), "12.50");
  // One name for a body that came in three pieces: the value is applied when the form is complete,
  // not once for each piece.
  EXPECT_EQ(changes(), std::vector<std::string>{"io_pick_angle"});

  log.clear();
  loopback_connection c(port);
  // The last twelve bytes hold the closing delimiter, so the server has part of a form that never
  // ends.
  c.send(bytes.substr(0, bytes.size() - 12));
  ASSERT_TRUE(greets());
  c.reset();
  // The checks below expect that nothing happened, so they must come after the server has seen the
  // client go; earlier they would pass without proof.
  ASSERT_TRUE(eventually([&] { return aborts.load() == 1; }));
  // Still the value from the first half of the test.
  EXPECT_EQ(text_of("io_pick_angle"), "12.50");
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_TRUE(records_at(17).empty());
}

// The label is S1 at first, so the 0 goes to the key "&S1" and, after the change of label, the 1
// goes to "&S2" and to "&*".
TEST_F(OptionRoutes, PerLayoutOptionsFollowTheLabel) {
  expect_json_reply(write("automatic_vision", "0"), kOk, kAck);
  expect_json_reply(write("machine_io_label", "S2"), kOk, kAck);
  expect_json_reply(write("automatic_vision", "1"), kOk, kAck);
  // The fallback -1 is neither of the values written, so a missing key cannot pass for a stored
  // one.
  EXPECT_EQ(settings_get_int("automatic_vision&*", -1), 1);
  EXPECT_EQ(settings_get_int("automatic_vision&S2", -1), 1);
  EXPECT_EQ(settings_get_int("automatic_vision&S1", -1), 0);
  expect_json_reply(read("automatic_vision"), kOk, value_reply("1"));
  expect_json_reply(write("machine_io_label", "S1"), kOk, kAck);
  // Back under S1 the read gives that layout's own 0, not the 1 written last.
  expect_json_reply(read("automatic_vision"), kOk, value_reply("0"));
}

TEST_F(OptionRoutes, TheOptionQueryAnswersTheValueLastWritten) {
  struct row {
    std::string option, first, first_text, second, second_text;
  };
  const std::vector<row> rows = {{"z_limit_tray", "20", "20.0", "25", "25.0"},
                                 {"clamp_on_wait", "100", "100", "250", "250"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option);
    const auto query = [&] {
      return exchange_one(request_bytes("GET", std::string(am_query_prefix) + "/option?name=" + r.option, "", "", false));
    };
    // The query has its own envelope, with ack 0 and a payload, and its own format: one decimal
    // here where the option route gives two.
    const auto answer = [](const std::string& text) { return R"({"ack":0,"payload":{"value":")" + text + R"("}})"; };
    expect_json_reply(write(r.option, r.first), kOk, kAck);
    // The row written first, so that the query has read the stored text before the next write.
    settings_jobs_finish([] {});
    expect_json_reply(query(), kOk, answer(r.first_text));
    expect_json_reply(write(r.option, r.second), kOk, kAck);
    // No wait for the settings jobs this time: the query must give the new value even if the store
    // still has the old text.
    expect_json_reply(query(), kOk, answer(r.second_text));
  }
}

TEST_F(OptionRoutes, ReadsAndWritesAnswerAsUsualWhileARunHoldsTheEngine) {
  // Keeps a run in progress until the end of the scope, so it covers each request below.
  parked_run run;
  expect_json_reply(read("clamp_on_wait"), kOk, value_reply("2000"));
  expect_json_reply(write("clamp_on_wait", "1500"), kOk, kAck);
  expect_json_reply(read("clamp_on_wait"), kOk, value_reply("1500"));
  expect_json_reply(write("clamp_on_wait", "-1"), kRefused, generic("bad arguments."));
  // Shows that the run was still on after the requests; had it ended early, the checks above would
  // say nothing about a busy engine.
  EXPECT_TRUE(qubel_busy_p());
}

TEST_F(OptionRoutes, ClientsOnSeveralThreadsEachSeeTheirOwnWrites) {
  const std::vector<std::string> options = {"io_tray_cols", "io_tray_rows", "io_trashtray_cols", "io_trashtray_rows"};
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (size_t i = 0; i < options.size(); ++i) {
    // The index is captured by value, since the loop goes on changing its own i while the threads
    // run.
    clients.emplace_back([&, i] {
      api_test::http_client client(port);
      for (int v = 1; v <= 10; ++v) {
        // Each client has its own range, 1 to 10 for the first and 11 to 20 for the second, so a
        // reply that belongs to another client cannot match.
        const std::string value = std::to_string(v + static_cast<int>(i) * 10);
        const auto w = client.request("POST", option_path(options[i]), api_test::form_data_body("B", {{"value", value}}),
                                      {{"Content-Type", kFormType}});
        const auto r = client.request("GET", option_path(options[i]));
        if (w.status != 200 || w.body != kAck || r.body != value_reply(value)) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each client's last write must remain: 10, 20, 30 and 40.
  for (size_t i = 0; i < options.size(); ++i) EXPECT_EQ(text_of(options[i]), std::to_string(10 + i * 10));
}

}  // namespace option_routes_test
