// The vision work queue: its order, bound and stop on a queue of numbers; the vision queue's
// processing against the matching service of the peers' stand-in, its waiters and its
// records in cv8.db.
#include <atomic>
#include <condition_variable>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "core/botex.h"
#include "core/paths.h"
#include "options/options.h"
#include "options/options_test_util.h"
#include "records/db_cv.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"
#include "vision/ka_vp.h"
#include "vision_service.h"

using namespace vision_test;

namespace {

// Records what it gets; the worker can be held inside process until released.
class number_queue : public KBaseWorkQueue<int> {
 public:
  using KBaseWorkQueue::KBaseWorkQueue;
  // Stops the workers while this class still exists. They call process and on_cancel, which use
  // the members below, so leaving it to the base destructor would be too late.
  ~number_queue() override { halt(); }
  void on_start() override {}
  void on_stop() override {}
  // Marks that the job has left the queue and then waits at the gate. The wait gives up m_, so the
  // test can still call inside, seen and cancelled, and on_cancel can run, while a job is held
  // here.
  void process(int job) override {
    std::unique_lock<std::mutex> lock(m_);
    inside_ = true;
    gate_.wait(lock, [&] { return open_; });
    seen_.push_back(job);
    inside_ = false;
  }
  // Closes the gate for the jobs that reach process from now on; the tests call it before start so
  // that the very first job is held.
  void hold() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    // Wakes all waiters, since a queue with several workers can have more than one job at the
    // gate.
    gate_.notify_all();
  }
  bool inside() {
    std::lock_guard<std::mutex> lock(m_);
    return inside_;
  }
  void on_cancel(int job) override {
    std::lock_guard<std::mutex> lock(m_);
    cancelled_.push_back(job);
  }
  // Returns a copy made under the lock, so a test can compare it while a worker goes on appending.
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }
  std::vector<int> cancelled() {
    std::lock_guard<std::mutex> lock(m_);
    return cancelled_;
  }

 private:
  std::mutex m_;
  std::condition_variable gate_;
  bool open_ = true;
  bool inside_ = false;
  std::vector<int> seen_;
  std::vector<int> cancelled_;
};

// Both ends are included: numbers(1, 3) is 1, 2, 3, hence the + 1 in the size.
std::vector<int> numbers(int from, int to) {
  std::vector<int> v(static_cast<std::size_t>(to - from + 1));
  std::iota(v.begin(), v.end(), from);
  return v;
}

}  // namespace

// One worker makes the order of processing the order of pushing; two could overtake each other. 60
// jobs stay below the bound of 100, so none is refused.
TEST(work_queue, takes_jobs_in_push_order) {
  number_queue q(1, 100);
  q.start();
  for (int i = 0; i < 60; ++i) q.push(i);
  EXPECT_TRUE(eventually([&] { return q.seen().size() == 60; }));
  EXPECT_EQ(q.seen(), numbers(0, 59));
  q.stop();
}

TEST(work_queue, a_full_queue_drops_the_new_job) {
  number_queue q(1, 100);
  q.hold();
  q.start();
  q.push(0);
  // Job 0 has to be out of the queue before the rest is pushed. Otherwise it would take one of the
  // 100 places, and job 100 would be refused as well.
  ASSERT_TRUE(eventually([&] { return q.inside(); }));
  for (int i = 1; i <= 101; ++i) q.push(i);  // 100 wait; the 101st is refused
  q.release();
  // Job 0 from the gate and jobs 1 to 100 from the queue make 101.
  EXPECT_TRUE(eventually([&] { return q.seen().size() == 101; }));
  q.stop();
  EXPECT_EQ(q.seen(), numbers(0, 100));
  // A refused job is dropped silently: it is not handed to on_cancel either.
  EXPECT_EQ(q.cancelled(), std::vector<int>{});
}

// A stop cancels the queued jobs at once, in their order, and waits for the one in flight only.
TEST(work_queue, stop_cancels_the_queued_jobs_and_waits_for_the_one_in_flight) {
  number_queue q(1, 100);
  q.hold();
  q.start();
  q.push(0);
  ASSERT_TRUE(eventually([&] { return q.inside(); }));
  for (int i = 1; i <= 3; ++i) q.push(i);
  std::atomic<bool> stopped{false};
  // stop blocks until job 0 is done, and job 0 waits for release, so calling it on the test's own
  // thread would never return.
  std::thread stopper([&] {
    q.stop();
    stopped = true;
  });
  // The three jobs are cancelled while job 0 is still held, which shows that stop does not wait
  // for the worker first.
  EXPECT_TRUE(eventually([&] { return q.cancelled() == numbers(1, 3); }));
  EXPECT_FALSE(stopped.load()) << "job 0 is still in flight";
  q.release();
  // Returns only after stop has returned, so no worker can add to seen after this.
  stopper.join();
  EXPECT_EQ(q.seen(), std::vector<int>{0});
}

TEST(work_queue, a_job_pushed_after_stop_is_cancelled_never_processed) {
  number_queue q(1, 100);
  q.start();
  q.push(1);
  ASSERT_TRUE(eventually([&] { return q.seen().size() == 1; }));
  q.stop();
  // A push after the stop is accepted without an error. The result is checked after the second
  // stop, so the test does not depend on which of the two calls cancels the job.
  q.push(2);
  q.stop();
  EXPECT_EQ(q.seen(), std::vector<int>{1});
  EXPECT_EQ(q.cancelled(), std::vector<int>{2});
}

// Two workers are probably still busy when the queue is dropped. The destructor has to stop and
// join them before the members go away.
TEST(work_queue, a_queue_dropped_while_running_stops_its_workers_first) {
  auto q = std::make_unique<number_queue>(2, 100);
  q->start();
  for (int i = 0; i < 20; ++i) q->push(i);
  q.reset();  // the sanitizer reports a worker left on the freed queue
  SUCCEED();
}

namespace {

// Made once and shared; each job gets its own clone.
const cv::Mat& the_template() {
  static const cv::Mat t = default_template_grey();
  return t;
}

class vision_queue : public testing::Test {
 protected:
  void SetUp() override {
    // The database is opened before the worker starts, since processing a job writes its record.
    // TearDown goes the other way round: stop first, then close, so no worker writes into a closed
    // database.
    db_cv_init();
    // Under this policy every job leaves a row, without its images, so the tests can count jobs by
    // rows.
    machine_conf.cv_save = "all_stripped";
    queue = std::make_unique<CProcQueue>(1, 100);
    queue->start();
  }
  void TearDown() override {
    queue->stop();
    queue.reset();
    db_cv_uninit();
  }

  // The capture shares its pixels with the caller's image, while the template is cloned. The job
  // is not pushed yet, so a test can still change its fields without a lock.
  std::shared_ptr<vision_job> make_job(int64_t id, cv::Mat capture = square_picture(512, 512, 256, 256, 128, 0)) {
    auto j = std::make_shared<vision_job>();
    j->id = id;
    j->name = "identity";
    j->module = "identity";
    j->scale = {0.025, 0.025};
    j->templ = the_template().clone();
    j->capture = capture;
    return j;
  }
  // All jobs share one condition variable, so the wait checks this job's own flag: a wake-up meant
  // for another job must not end it. False means that 60 seconds passed. The lock is released on
  // return, so the caller locks again before reading the job.
  bool wait(const std::shared_ptr<vision_job>& j) {
    std::unique_lock<std::mutex> lock(queue->cv_completion_mutex);
    return queue->cv_completion.wait_for(lock, std::chrono::seconds(60), [&] { return j->processed; });
  }
  // Pushes and waits. A timeout marks the test as failed but still returns the job.
  std::shared_ptr<vision_job> run(std::shared_ptr<vision_job> j) {
    queue->push(j);
    EXPECT_TRUE(wait(j));
    return j;
  }
  // Ordered by rowid, so the rows come in the order in which they were written.
  sqlite_rows_t rows(const std::string& columns) {
    return sqlite_rows(path_work() / "cv8.db", "SELECT " + columns + " FROM raw2 ORDER BY rowid;");
  }
  void clear_rows() { sqlite_rows(path_work() / "cv8.db", "DELETE FROM raw2;"); }

  // Members are built in this order and destroyed in reverse, so env outlives the log capture, the
  // service and the queue.
  options_test::env env{"tq05a"};
  log_capture logs;
  vision_service service;
  std::unique_ptr<CProcQueue> queue;
};

// Builds the expected text through the same error type and botex_text instead of spelling it out.
// The raw text for CURLE_COULDNT_CONNECT starts with "CV ERROR: code: {7}".
std::string translated_curl_failure(CURLcode rc) {
  const botex e(BE_VISION,
                botex_info_json("CV ERROR: code: {" + std::to_string(static_cast<int>(rc)) + "}, {" +
                                curl_easy_strerror(rc) + "}"),
                "", 0);
  return botex_text(e);
}

}  // namespace

TEST_F(vision_queue, copies_each_reply_into_its_job) {
  struct row {
    const char* what;
    std::function<void()> arrange;
    bool empty_capture;
    int error;
    std::string error_string;
    double x, y, angle, quality;
    bool result;
    // Null when the row makes no claim about the log.
    const char* logged;
  };
  const std::vector<row> cases = {
      {"good", [&] { service.answer_once("identity", reply(200, R"({"angle": 2.5, "result": true, "offset": {"x": -3, "y": 4.5}, "quality": 0.05, "more": 1})")); },
       false, VJ_OK, "", -3, 4.5, 2.5, 0.05, true, "ngcv (true), "},
      {"empty object", [&] { service.answer_once("identity", reply(200, "{}")); }, false, VJ_OK, "", 0, 0, 0, 0, false,
       nullptr},
      {"no json", [&] { service.answer_once("identity", reply(200, "not json")); }, false, VJ_ERROR,
       "bad json: not json", 0, 0, 0, 0, false, "bad json: not json [ "},
      {"result of another type",
       [&] { service.answer_once("identity", reply(200, R"({"result": "yes", "angle": 1})")); }, false, VJ_ERROR,
       R"(bad json: {"result": "yes", "angle": 1})", 0, 0, 0, 0, false, nullptr},
      {"offset of another type", [&] { service.answer_once("identity", reply(200, R"({"offset": 5})")); }, false,
       VJ_ERROR, R"(bad json: {"offset": 5})", 0, 0, 0, 0, false, nullptr},
      {"service down", [&] { service.peers.refuse("cv"); }, false, VJ_ERROR,
       translated_curl_failure(CURLE_COULDNT_CONNECT), 0, 0, 0, 0, false, "ngcv (false), "},
      {"empty capture", [] {}, true, VJ_ERROR, "", 0, 0, 0, 0, false, nullptr},
  };
  // Counts up with each row, so the "processing" line looked for in the log can only belong to
  // this row's job.
  int64_t id = 7;
  for (const auto& r : cases) {
    SCOPED_TRACE(r.what);
    r.arrange();
    logs.clear();
    // Taken before the job runs; the empty capture must leave it unchanged.
    const std::size_t requests = service.log().size();
    auto j = run(make_job(id, r.empty_capture ? cv::Mat() : square_picture(512, 512, 256, 256, 128, 0)));
    // The worker fills the job in under this mutex, so the fields are read under it too.
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    // The doubled backslashes stand for a backslash and an n: the log writes the line breaks of
    // the job's description in escaped form.
    EXPECT_TRUE(logs.contains("processing: --- JOB ---\\nid: " + std::to_string(id) + "\\nname: identity\\nmodule: identity\\n"));
    EXPECT_EQ(j->error, r.error);
    if (r.empty_capture) {
      EXPECT_FALSE(j->error_string.empty());
      EXPECT_EQ(service.log().size(), requests);  // nothing was sent
    } else {
      EXPECT_EQ(j->error_string, r.error_string);
    }
    // A bad reply is not copied in part: {"result": "yes", "angle": 1} leaves the angle at 0
    // although that member was valid.
    EXPECT_EQ(j->x, r.x);
    EXPECT_EQ(j->y, r.y);
    EXPECT_EQ(j->angle, r.angle);
    EXPECT_EQ(j->quality, r.quality);
    EXPECT_EQ(j->result, r.result);
    if (r.logged) {
      EXPECT_TRUE(logs.contains(r.logged)) << r.logged;
    }
    // Undoes the refusal of the "service down" row; for the other rows it changes nothing.
    service.peers.accept("cv");
    ++id;
  }
  // Not JSON is a fatal record.
  logs.clear();
  service.answer_once("identity", reply(200, "[1"));
  run(make_job(1));
  bool fatal = false;
  // Severity 5 is the fatal level; both the level and the text must be in the same record.
  for (const auto& rec : logs.records()) fatal = fatal || (rec.severity == 5 && rec.message.find("bad json: [1") != std::string::npos);
  EXPECT_TRUE(fatal);
  // The worker goes on.
  service.answer_once("identity", reply(200, R"({"result": true, "quality": 0.01})"));
  auto j = run(make_job(2));
  std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
  EXPECT_EQ(j->error, VJ_OK);
  EXPECT_TRUE(j->result);
}

// A reply of any size that is no JSON, or JSON of other members, makes an error text of its
// start and its length, with its line breaks escaped: the job's record, the run's error and the
// host's reply stay small.
TEST_F(vision_queue, a_large_bad_reply_gives_a_small_error_text) {
  std::string garbled;
  while (garbled.size() < 900000) garbled += "<{\"result\": tru\x01\r\n";
  // The piece is 18 bytes long and 50000 of them make exactly 900000, so this cuts nothing now. It
  // keeps the length exact if the piece is changed, as the length is part of the expected text.
  garbled.resize(900000);
  // Valid JSON this time, but result is a string, so it fails on the member's type and not in the
  // parser.
  const std::string of_other_members = R"({"result": ")" + std::string(900000, 'y') + R"("})";
  struct bad_reply {
    const char* label;
    std::string body;
    std::string start;
  };
  const bad_reply cases[] = {
      {"no json", garbled, "bad json: <{\"result\": tru\\x01\\r\\n<{"},
      {"members of other types", of_other_members, "bad json: {\"result\": \"yyy"},
  };
  int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service.answer_once("identity", reply(200, c.body));
    auto j = run(make_job(id++));
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    EXPECT_EQ(j->error, VJ_ERROR);
    // Control characters appear as escapes: the byte 1 becomes the four characters \x01, and the
    // line break becomes \r\n spelled out.
    EXPECT_EQ(j->error_string.rfind(c.start, 0), 0u) << j->error_string.substr(0, 100);
    // The length of the whole reply, not of the part shown: 900000 bytes for the first case and
    // 900014 for the second, whose 900000 letters have 14 characters around them.
    const std::string length = "... (" + std::to_string(c.body.size()) + " bytes)";
    EXPECT_EQ(j->error_string.substr(j->error_string.size() - length.size()), length);
    EXPECT_LT(j->error_string.size(), 2048u);
    EXPECT_EQ(j->error_string.find_first_of("\r\n"), std::string::npos);
  }
}

TEST_F(vision_queue, two_waiters_each_read_their_own_job) {
  auto slow = reply(200, R"({"offset": {"x": 1}})");
  // Delays the first answer so that both threads can be waiting when job a completes. That wake-up
  // reaches b's waiter too, which has to go on waiting.
  slow.delay = std::chrono::milliseconds(100);
  service.answer_once("identity", slow);
  service.answer_once("identity", reply(200, R"({"offset": {"x": 2}})"));
  auto a = make_job(1);
  auto b = make_job(2);
  double xa = 0, xb = 0;
  std::thread wa([&] {
    EXPECT_TRUE(wait(a));
    // wait has released the lock on return, so it is taken again to read the result. xa itself
    // needs none: it is read only after the join.
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    xa = a->x;
  });
  std::thread wb([&] {
    EXPECT_TRUE(wait(b));
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    xb = b->x;
  });
  queue->push(a);
  queue->push(b);
  wa.join();
  wb.join();
  EXPECT_EQ(xa, 1);
  EXPECT_EQ(xb, 2);
}

// A quit against a matching service that never answers: the stop waits for the job in flight
// (until the client gives up on it), never for the full queue behind it, whose jobs every waiter
// sees cancelled, unsent and unrecorded.
TEST_F(vision_queue, a_stop_cancels_the_queued_jobs_and_waits_only_for_the_one_in_flight) {
  peersim::answer silent;
  silent.act = peersim::answer::action::hold;
  service.answer_always("identity", silent);
  // The held request ends only when the client gives up, so its timeout is shortened to keep the
  // test short.
  queue->client().set_timeout_for_test(1);
  auto in_flight = make_job(0);
  queue->push(in_flight);
  // The job must have reached the service first. Then it no longer takes a place in the queue, and
  // the loop below fills it to exactly its capacity without a refusal.
  ASSERT_TRUE(eventually([&] { return service.log().size() == 1; }));
  std::vector<std::shared_ptr<vision_job>> queued;
  for (int64_t id = 1; id <= static_cast<int64_t>(queue->capacity()); ++id) {
    queued.push_back(make_job(id));
    queue->push(queued.back());
  }
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    // Waits for the last job in the queue, the one that would be reached latest if the jobs were
    // processed instead of cancelled.
    EXPECT_TRUE(wait(queued.back()));
    woken = true;
  });
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    queue->stop();
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load() && woken.load(); }, std::chrono::seconds(30)));
  stopper.join();
  waiter.join();

  std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
  EXPECT_TRUE(in_flight->processed);
  EXPECT_EQ(in_flight->error, VJ_ERROR);
  // The job in flight ends with the client's own error, not with the text of a cancelled one.
  EXPECT_EQ(in_flight->error_string.find("cancelled"), std::string::npos) << in_flight->error_string;
  int cancelled = 0;
  for (const auto& j : queued)
    cancelled += j->processed && j->error == VJ_ERROR && j->error_string == "cancelled: the vision queue has stopped.";
  EXPECT_EQ(cancelled, static_cast<int>(queued.size()));
  // Only job 0 was ever sent, and below only job 0 has a row.
  EXPECT_EQ(service.log().size(), 1u);
  EXPECT_EQ(rows("id"), (sqlite_rows_t{{"0"}}));
}

TEST_F(vision_queue, a_job_whose_waiter_gave_up_is_still_processed_and_recorded) {
  auto slow = reply(200, R"({"result": true})");
  slow.delay = std::chrono::milliseconds(300);
  service.answer_once("identity", slow);
  auto j = make_job(44);
  queue->push(j);
  {
    std::unique_lock<std::mutex> lock(queue->cv_completion_mutex);
    // The answer takes 300 ms, so a wait of 1 ms times out and returns false: this waiter has
    // given up.
    EXPECT_FALSE(queue->cv_completion.wait_for(lock, std::chrono::milliseconds(1), [&] { return j->processed; }));
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    return j->processed;
  }));
  // Read as soon as processed is seen, so the worker must have written the row before it set the
  // flag.
  EXPECT_EQ(rows("id, r"), (sqlite_rows_t{{"44", "1"}}));
}

TEST_F(vision_queue, records_follow_the_save_policy) {
  // Lies exactly on the limits: with x at 20, y at -20 and quality at 0.1 the "interest" policy
  // saves nothing. The next two go just past one limit each, x by 0.001 and quality by 0.0001, and
  // are saved.
  const std::string base = R"({"result": true, "offset": {"x": 20, "y": -20}, "angle": 3, "quality": 0.1})";
  const std::string x_out = R"({"result": true, "offset": {"x": 20.001, "y": -20}, "angle": 3, "quality": 0.1})";
  const std::string q_out = R"({"result": true, "offset": {"x": 20, "y": -20}, "angle": 3, "quality": 0.1001})";
  const std::string no_match = R"({"result": false})";
  const std::string down = "";  // the service refuses the connection
  struct row {
    const char* policy;
    std::string reply;
    const char* images;  // "none": no row; "null": a row without images; "jpeg": a row with both
  };
  // The last rows show how odd words are taken: "allXstripped" saves like "all_stripped", while
  // "stripped" alone, "none" and an empty text save nothing. A failed match or an unreachable
  // service counts as interesting.
  const std::vector<row> cases = {
      {"all_stripped", base, "null"},      {"all_stripped", down, "null"},   {"all", base, "jpeg"},
      {"all", down, "jpeg"},               {"interest", base, "none"},       {"interest", x_out, "jpeg"},
      {"interest", q_out, "jpeg"},         {"interest", no_match, "jpeg"},   {"interest", down, "jpeg"},
      {"interest_stripped", no_match, "null"}, {"interest_stripped", base, "none"},
      {"allXstripped", base, "null"},      {"none", no_match, "none"},       {"", down, "none"},
      {"stripped", no_match, "none"},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(std::string(r.policy) + " " + r.reply);
    // Each case must see only its own row, or none at all.
    clear_rows();
    machine_conf.cv_save = r.policy;
    if (r.reply.empty())
      service.peers.refuse("cv");
    else
      service.answer_once("identity", reply(200, r.reply));
    run(make_job(3));
    service.peers.accept("cv");
    // Asks for the type and the first two bytes of each image. FFD8 is how a JPEG file starts; for
    // a null column hex gives an empty text.
    const auto got = rows("typeof(img), typeof(templ), hex(substr(img, 1, 2)), hex(substr(templ, 1, 2))");
    if (std::string(r.images) == "none") {
      EXPECT_TRUE(got.empty());
    } else if (std::string(r.images) == "null") {
      EXPECT_EQ(got, (sqlite_rows_t{{"null", "null", "", ""}}));
    } else {
      EXPECT_EQ(got, (sqlite_rows_t{{"blob", "blob", "FFD8", "FFD8"}}));
    }
  }
}

TEST_F(vision_queue, a_record_holds_the_job) {
  options_set_machine_io_label("S3");
  service.answer_once("identity", reply(200, R"({"result": true, "offset": {"x": 1.5, "y": -2}, "angle": 0.5, "quality": 0.02})"));
  run(make_job(9));
  service.peers.refuse("cv");
  auto failed = make_job(-1);
  // Five decimals in one value and one in the other, to show that the scale is written as
  // "0.12345, 0.2", neither rounded nor padded.
  failed->scale = {0.12345, 0.2};
  // In the first job name and module are the same word; here they differ, so swapped columns would
  // show.
  failed->name = "chip";
  failed->module = "socket_cell";
  run(failed);
  // A job that went well has a null error_string, while the failed one keeps the error text with
  // zeros for its results. The tag comes from the machine label set above.
  EXPECT_EQ(rows("id, name, module, tag, error, error_string, x, y, a, q, r, scale"),
            (sqlite_rows_t{{"9", "identity", "identity", "S3", "0", "<null>", "1.5", "-2.0", "0.5", "0.02", "1",
                            "0.025, 0.025"},
                           {"-1", "chip", "socket_cell", "S3", "1", translated_curl_failure(CURLE_COULDNT_CONNECT),
                            "0.0", "0.0", "0.0", "0.0", "0", "0.12345, 0.2"}}));
}

TEST_F(vision_queue, a_closed_database_loses_the_record_not_the_result) {
  // Closed while the queue is running but idle, so the next job finds no database to write to.
  db_cv_uninit();
  service.answer_once("identity", reply(200, R"({"result": true, "quality": 0.01})"));
  auto j = run(make_job(5));
  {
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    EXPECT_EQ(j->error, VJ_OK);
    EXPECT_TRUE(j->result);
  }
  EXPECT_TRUE(logs.contains("vision record of job 5 not written"));
  db_cv_init();
  run(make_job(6));
  // Job 5 has no row even after the database is open again: a lost record is not written later.
  EXPECT_EQ(rows("id"), (sqlite_rows_t{{"6"}}));
}

TEST_F(vision_queue, a_fake_camera_frame_matches_the_default_template) {
  CFakeCam camera;
  for (int i = 0; i < 5; ++i) {
    cv::Mat grey;
    // The template is grey, so the camera's colour frame is converted before it becomes the
    // capture.
    cv::cvtColor(camera.grab(), grey, cv::COLOR_BGR2GRAY);
    auto j = run(make_job(i, grey));
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    EXPECT_EQ(j->error, VJ_OK) << j->error_string;
    EXPECT_TRUE(j->result) << j->quality;
    // The test checks bounds and not exact values, in either direction, on five grabs in a row.
    EXPECT_LE(std::fabs(j->x), 6.5);
    EXPECT_LE(std::fabs(j->y), 6.5);
    EXPECT_LE(std::fabs(j->angle), 20.5);
  }
}
