// The job and media fill actions through their entries, as a script calls them: the JSON-text
// reader they share, the job made current before its media get their parts of the description,
// the fills of one medium and the capacity checks, on registries holding test media.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/def_action_api.h"
#include "api/parse_json_text.h"
#include "config/settings.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/paths.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "media/media_fixture.h"
#include "records/job.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"

namespace {

using field = std::optional<std::string>;

class fill_tape_in : public CTapeIn {
 public:
  // The tag serves twice: "TapeIn1" gives the base class "TapeIn1/test" first and "TapeIn1"
  // second, so two inputs can exist side by side under distinct names.
  explicit fill_tape_in(const std::string& tag) : CTapeIn(tag + "/test", tag) {}
  int Step() override { return 0; }
  int Stop() override { return 0; }
  void Wait() override {}
};

// Same idea for the output side: it reports ready and no error, so a fill cannot be held up or
// refused because of the device's state.
class fill_tape_out : public CTapeOut {
 public:
  fill_tape_out() : CTapeOut("TapeOut1/test", "TapeOut1") {}
  void Close() override {}
  int IoReady() override { return 1; }
  void Step(int) override {}
  std::pair<bool, std::string> Last_Error() override { return {false, ""}; }
  bool Wait() override { return true; }
};

// The payload of an envelope, or the refusal's "info" / the standard exception's text.
struct fill_outcome {
  std::string reply;  // the envelope, empty on a throw
  std::string botex;  // BE_GENERIC's "info"
  std::string error;  // a standard exception's text
};

// Runs one entry and sorts the result into exactly one kind: an envelope, a botex or a standard
// exception. On a throw the assignment never happens, so reply stays empty, which the tables below
// use to tell a refusal from an answer. A botex with a code other than BE_GENERIC fails the test
// even if its text matches.
fill_outcome fill_call(const std::function<std::string()>& entry) {
  fill_outcome out;
  try {
    out.reply = entry();
  } catch (const botex& e) {
    EXPECT_EQ(botex_code(e), BE_GENERIC);
    out.botex = botex_payload(e)["info"].asString();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// Compared as whole text, so a change in key order or spacing of the envelope fails the tests too.
const std::string kFillTrue = R"({"ack":0,"payload":true})";

// Shares one set of media between the test and the registries: the entries reach a medium through
// its registry, while the test reads the same object through the member pointer to see what was
// stored.
class act_fill : public ::testing::Test {
 protected:
  void SetUp() override { media_test::use_model_conf(); }
  // The registries outlive a test, so they are emptied here; otherwise the next test would start
  // with this one's media still registered.
  void TearDown() override { registry(false, false); }

  // The tape and tube media in the registries (a second tape input only when asked), or none.
  void registry(bool with_media, bool two_tape_inputs) {
    // Each call builds new media, so capacities and flags start afresh. A medium not wanted
    // becomes a null pointer, and setting that null below is what clears its registry from an
    // earlier call.
    in1 = with_media ? std::make_shared<fill_tape_in>("TapeIn1") : nullptr;
    in2 = with_media && two_tape_inputs ? std::make_shared<fill_tape_in>("TapeIn2") : nullptr;
    out = with_media ? std::make_shared<fill_tape_out>() : nullptr;
    tubein = with_media ? std::make_shared<CTubeIn>("TubeIn1", "TubeIn1") : nullptr;
    tubeout = with_media ? std::make_shared<CTubeOut>("TubeOut1", "TubeOut1") : nullptr;
    tray = with_media ? std::make_shared<CManualTray>("MT", "Tray") : nullptr;
    ka_reelin1_set(in1);
    ka_reelin2_set(in2);
    ka_reelout_set(out);
    ka_tubein_set(tubein);
    ka_tubeout_set(tubeout);
    ka_tray_set(tray);
  }
  // An empty string means no job is current.
  std::string current_job() {
    const auto j = job_current();
    return j ? j->name : "";
  }
  // Counts in the database file itself rather than through the job code, so it proves what was
  // really stored. The name is pasted into the SQL unescaped and must not contain a quote. A count
  // yields a row even when nothing matches, so [0][0] exists.
  std::string job_rows(const std::string& name) {
    return sqlite_rows(path_work() / "sessions8.db", "SELECT count(*) FROM job9 WHERE name='" + name + "';")[0][0];
  }

  // Declared first, so it is constructed before the log capture and the media pointers and
  // destroyed after them.
  media_test::media_env env;
  log_capture log;
  std::shared_ptr<fill_tape_in> in1, in2;
  std::shared_ptr<fill_tape_out> out;
  std::shared_ptr<CTubeIn> tubein;
  std::shared_ptr<CTubeOut> tubeout;
  std::shared_ptr<CManualTray> tray;
};

TEST(parse_json_text, ReadsAsTheReaderDefaultsAndNeverThrows) {
  struct row {
    std::string text;
    std::string expected;  // compact JSON
    bool logged;
  };
  // The readable rows cover a leading comment, text after the value, a repeated key where the last
  // one wins, and a bare scalar as root. Empty and malformed text both give null plus a log
  // record.
  const std::vector<row> rows = {
      {"// c\n{\"a\":1}", R"({"a":1})", false},
      {"{\"a\":1} tail", R"({"a":1})", false},
      {R"({"a":1,"a":2})", R"({"a":2})", false},
      {"5", "5", false},
      {"", "null", true},
      {"notjson", "null", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // One capture per row, so the count below sees only this row's records.
    log_capture log;
    Json::Value v;
    ASSERT_NO_THROW(v = parse_json_text(r.text));
    EXPECT_EQ(json_compact(v), r.expected);
    int fatal = 0;
    // The record must quote the input and end in a bracketed part whose wording is left open,
    // since that comes from the JSON reader.
    for (const auto& rec : log.records())
      if (rec.severity == klog::fatal && rec.message.find("bad json: " + as_quoted(r.text) + " [ ") != std::string::npos &&
          rec.message.back() == ']')
        ++fatal;
    EXPECT_EQ(fatal, r.logged ? 1 : 0);
  }
}

TEST_F(act_fill, JobFillMakesTheJobCurrentThenFillsEachMedium) {
  registry(true, true);
  // "any" gives both inputs 500, then "B" replaces it with 300 on the second only, so the first
  // keeps 500.
  const std::string js = R"({"name":"J1","info":{"TapeIn":{"any":{"capacity":500},"B":{"capacity":300}}},"qty":10})";
  EXPECT_EQ(api_action_job_fill_info(js), kFillTrue);
  EXPECT_EQ(current_job(), "J1");
  EXPECT_EQ(in1->iocap_get(), 500);
  EXPECT_TRUE(in1->use_iocap_get());
  EXPECT_EQ(in2->iocap_get(), 300);
  EXPECT_TRUE(in2->use_iocap_get());
  EXPECT_EQ(settings_get_int("last_job_id", -1), job_current()->rowid);
  // The same name again updates the one job.
  EXPECT_EQ(api_action_job_fill_info(js), kFillTrue);
  EXPECT_EQ(job_rows("J1"), "1");

  // A medium's own member comes after "any" and wins; a member that is no object is skipped.
  EXPECT_EQ(
      api_action_job_fill_info(
          R"({"name":"J2","info":{"TapeIn":{"any":{"capacity":500},"A":{"capacity":300}},"TubeIn":{"any":500}},"qty":1})"),
      kFillTrue);
  // Here "A" addresses the first input: 500 from "any", then 300. The second has no member of its
  // own and keeps 500. TubeIn's "any" is a bare number, not an object, so its capacity stays 0.
  EXPECT_EQ(in1->iocap_get(), 300);
  EXPECT_EQ(in2->iocap_get(), 500);
  EXPECT_EQ(tubein->iocap_get(), 0);
}

TEST_F(act_fill, JobFillRefusals) {
  registry(true, true);
  // Gives the "=" rows a real current job to preserve, rather than comparing nothing with nothing.
  ASSERT_EQ(api_action_job_fill_info(std::string(R"({"name":"J-before","info":{},"qty":5})")), kFillTrue);
  struct row {
    const char* label;
    // nullopt stands for an argument the script did not pass, which is refused differently from
    // unreadable text.
    field js;
    // Empty where a standard exception is expected instead of a refusal.
    std::string botex;
    bool standard_error;
    std::string job_after;  // the current job afterwards: "=" as before
  };
  // "notjson" is read as null, so it ends in the same missing-key refusal as a null name. A
  // numeric name gets past that check and is turned down only when the job is created. The "no
  // qty" row carries a capacity of 7, which would show up on the first input if media were filled
  // before the job was accepted.
  const std::vector<row> rows = {
      {"no js", std::nullopt, "need js.", false, "="},
      {"not json", std::string("notjson"), "missing key: name.", false, "="},
      {"null name", std::string(R"({"name":null,"info":{},"qty":1})"), "missing key: name.", false, "="},
      {"an array", std::string("[1,2]"), "", true, "="},
      // Refused by job_new: the job current before stays current.
      {"a number as name", std::string(R"({"name":5,"info":{},"qty":1})"), "Need name to create job!", false, "="},
      {"no qty", std::string(R"({"name":"J0","info":{"TapeIn":{"any":{"capacity":7}}}})"),
       "Need quantity to create job!", false, "="},
      {"no info", std::string(R"({"name":"J0","qty":1})"), "Need info to create job!", false, "="},
      {"an id naming no job", std::string(R"({"name":"J0","info":{},"qty":1,"id":999})"), "No job with this id!",
       false, "="},
      // The job is made current before the media are read.
      {"info a number", std::string(R"({"name":"J1","info":5,"qty":1})"), "", true, "J1"},
      {"a section a number", std::string(R"({"name":"J3","info":{"TapeIn":5},"qty":1})"), "", true, "J3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Taken anew for each row, because the last two rows do change the current job.
    const std::string job_before = current_job();
    const int capacity_before = in1->iocap_get();
    const auto o = fill_call([&] { return api_action_job_fill_info(r.js); });
    EXPECT_EQ(o.reply, "");
    EXPECT_EQ(o.botex, r.botex);
    EXPECT_EQ(!o.error.empty(), r.standard_error) << o.error;
    if (r.job_after == "=") {
      // Refused: neither the job nor a medium changed.
      EXPECT_EQ(current_job(), job_before);
      EXPECT_EQ(in1->iocap_get(), capacity_before);
    } else {
      EXPECT_EQ(current_job(), r.job_after);
    }
  }
  EXPECT_TRUE(log.contains("bad json: notjson [ "));
  // The refused rows that reach job creation with a usable name all use J0, so a count of 0 shows
  // none left a row behind.
  EXPECT_EQ(job_rows("J0"), "0");
}

TEST_F(act_fill, JobFillOnOneTapeInputIgnoresTheSecondsPart) {
  registry(true, false);
  // "B" has no input to go to: the job is still accepted, and its 300 must not land on the first
  // input.
  EXPECT_EQ(api_action_job_fill_info(R"({"name":"J-one","info":{"TapeIn":{"B":{"capacity":300}}},"qty":10})"),
            kFillTrue);
  EXPECT_EQ(current_job(), "J-one");
  EXPECT_EQ(in1->iocap_get(), 0);
}

TEST_F(act_fill, MediumFillsAndCapacities) {
  struct row {
    const char* label;
    bool media;
    bool two_inputs;
    std::function<std::string()> entry;
    std::string reply;  // the envelope, or the refusal's info
  };
  // The argument is checked before the medium, so a missing one gives "need js." or "need cap."
  // even with no media registered; "n/a" appears only once an argument is present. The calls are
  // wrapped in lambdas so that they run after the row's registry is set up.
  const std::vector<row> rows = {
      {"second input missing", true, false, [] { return api_action_reelin2_fill_info(std::string("{}")); }, "n/a"},
      {"no js, no medium", true, false, [] { return api_action_reelin2_fill_info(std::nullopt); }, "need js."},
      {"no js, no machine", false, false, [] { return api_action_tubein_fill_info(std::nullopt); }, "need js."},
      {"no medium at all", false, false, [] { return api_action_tray_fill_info(std::string("x")); }, "n/a"},
      {"tray", true, false, [] { return api_action_tray_fill_info(std::string("anything")); }, kFillTrue},
      {"capacity never read", true, false, [] { return api_action_reelout_fill_capacity(std::string("abc")); },
       kFillTrue},
      {"no capacity", true, false, [] { return api_action_reelout_fill_capacity(std::nullopt); }, "need cap."},
      {"no capacity, no medium", false, false, [] { return api_action_reelout_fill_capacity(std::nullopt); },
       "need cap."},
      {"capacity, no medium", false, false, [] { return api_action_tubeout_fill_capacity(std::string("5")); }, "n/a"},
      {"second input capacity", true, true, [] { return api_action_reelin2_fill_capacity(std::string("5")); },
       kFillTrue},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    registry(r.media, r.two_inputs);
    const auto o = fill_call(r.entry);
    // A standard exception leaves both texts empty and so fails here as well.
    EXPECT_EQ(o.reply.empty() ? o.botex : o.reply, r.reply);
    if (r.media) {
      // Nothing stored anywhere by these.
      EXPECT_EQ(out->iocap_get(), 0);
      EXPECT_EQ(tray->iocap_get(), 0);
      EXPECT_FALSE(tray->use_iocap_get());
    }
  }
}

TEST_F(act_fill, FillsHandTheTextToTheMedium) {
  registry(true, true);
  // Switched on first, so the false checked below must come from the text and not from a starting
  // value.
  tubein->use_iocap_set(true);
  EXPECT_EQ(api_action_tubein_fill_info(std::string(R"({"capacity":40,"use_capacity":false})")), kFillTrue);
  EXPECT_EQ(tubein->iocap_get(), 40);
  EXPECT_FALSE(tubein->use_iocap_get());
  // Without a "capacity" the reel quantities are summed: 100 + 250 = 350, the non-numeric "x"
  // adding nothing. The use flag goes on although the text does not mention it.
  EXPECT_EQ(api_action_reelin1_fill_info(std::string(R"({"reels":[{"qty":100},{"qty":250},{"qty":"x"}]})")), kFillTrue);
  EXPECT_EQ(in1->iocap_get(), 350);
  EXPECT_TRUE(in1->use_iocap_get());
  // A numeric 0 is accepted as false for the flag.
  EXPECT_EQ(api_action_reelout_fill_info(std::string(R"({"capacity":12,"use_capacity":0})")), kFillTrue);
  EXPECT_EQ(out->iocap_get(), 12);
  EXPECT_FALSE(out->use_iocap_get());
  EXPECT_EQ(api_action_tubeout_fill_info(std::string(R"({"capacity":9})")), kFillTrue);
  EXPECT_EQ(tubeout->iocap_get(), 9);
  EXPECT_EQ(api_action_reelin2_fill_info(std::string(R"({"capacity":8})")), kFillTrue);
  EXPECT_EQ(in2->iocap_get(), 8);
  // A text that is not JSON is the medium's to log; nothing changes and the action answers.
  EXPECT_EQ(api_action_reelin1_fill_info(std::string("notjson")), kFillTrue);
  // Still the sum from the reels above, so the unreadable text neither cleared nor replaced it.
  EXPECT_EQ(in1->iocap_get(), 350);
}

}  // namespace
