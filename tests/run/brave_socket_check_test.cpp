// The sockets' empty checks: the verdict of one socket's two vision jobs, the wait for jobs
// still in the queue, the camera shots over hungry sockets against the matching service of
// the peers' stand-in, the devices' own ready work against the device application's stand-in,
// and the camera check that reads the verdicts only once every evaluation it posted has ended.
#include "run/brave_socket_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/io_service.h"
#include "input_fixture.h"
#include "machine/ka_vision_links.h"
#include "media/feeder_steps.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "peer_device.h"
#include "motion/ka_motion.h"
#include "run/brave_run.h"
#include "run/brave_seams.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"
#include "vision/ka_vp.h"
#include "vision/vision_service.h"

using namespace input_test;

namespace {

// The cast is static, with no check at run time, so the site and name must belong to a CSocket.
std::shared_ptr<CSocket> skt(const std::string& site, const std::string& name) {
  return std::static_pointer_cast<CSocket>(socket(site, name));
}

// A job as the queue leaves it once processed.
std::shared_ptr<vision_job> done_job(double quality, int error = VJ_OK, const std::string& text = "",
                                     int64_t id = 7) {
  // The result flag is derived from the error code, so the two cannot contradict each other. A
  // test of a failed job passes VJ_ERROR and gets result false whatever quality it gave.
  auto j = std::make_shared<vision_job>();
  j->quality = quality;
  j->result = error == VJ_OK;
  j->error = error;
  j->error_string = text;
  j->processed = true;
  j->id = id;
  return j;
}

// Apart from the id the job keeps its defaults, processed among them. An evaluation given such a
// job has to wait until complete() is called or the wait limit ends.
std::shared_ptr<vision_job> pending_job(int64_t id) {
  auto j = std::make_shared<vision_job>();
  j->id = id;
  return j;
}

// Marks the job processed as the queue's worker does.
void complete(const std::shared_ptr<vision_job>& job, double quality) {
  // The waiters sleep on the queue's own condition, so its mutex has to cover the change.
  const auto queue = ka_procqueue();
  {
    // All fields change under the mutex that belongs to the condition, so a waiter that sees
    // processed also sees the quality and result, and cannot miss the wake-up between its test and
    // its sleep.
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    job->quality = quality;
    job->result = true;
    job->error = VJ_OK;
    job->processed = true;
  }
  // Waiters for different jobs share this condition. Waking just one could pick the waiter of
  // another job, and the right one would sleep on.
  queue->cv_completion.notify_all();
}

// Builds the body of a successful matching answer with no offset. The doubled braces are literal
// ones for fmt; the single pair at the end takes the quality.
std::string match(double quality) {
  return fmt::format(R"({{"result": true, "offset": {{"x": 0, "y": 0}}, "quality": {}}})", quality);
}

// Sets the limits the numbers in the tests are chosen around. An identity quality of 0.9 or more
// passes and a socket-cell quality of 0.1 or less passes, so 0.95 with 0.05 is a clear pass. The
// stable times are 0, so shots add no waits unless a test asks for them.
void check_settings() {
  machine_conf.cv_identity_threshold = 0.9;
  machine_conf.cv_socket_threshold = 0.1;
  machine_conf.carried_camera_light_stable_time = 0;
  machine_conf.fixed_camera_stable_time = 0;
  machine_conf.automatic_lighting = "always";
  machine_conf.nozzle_vacuum_test = false;
  // With a skip of 9, a hunger of 10 is the smallest that gets a socket shot; 9 is still listed
  // for the check but is passed over by the shots.
  options_set_skip_ready_check(9);
}

class socket_check : public ::testing::Test {
 protected:
  void SetUp() override { check_settings(); }
  // The wait limit outlives the test that changed it, so it is put back to 0 here for the next
  // one.
  void TearDown() override { ka_vision_set_wait_limit(std::chrono::milliseconds(0)); }

  input_machine machine;
};

}  // namespace

// Runs one socket through the combinations of its two jobs. When both fail, the identity text
// alone is written, and a missing job counts as a failure with no text after its prefix.
TEST_F(socket_check, TheVerdictJudgesIdentityFirstAndWritesOnlyFailures) {
  struct verdict {
    const char* name;
    std::shared_ptr<vision_job> identity, cell;
    const char* status;  // nullptr: a pass, the earlier text stays and the hunger is 0
  };
  // The second row fixes that both limits are inclusive: 0.9 against 0.9 and 0.1 against 0.1 pass,
  // while 0.11 in the next row fails.
  const std::vector<verdict> table = {
      {"both pass", done_job(0.95), done_job(0.05), nullptr},
      {"both exactly at their thresholds", done_job(0.9), done_job(0.1), nullptr},
      {"socket cell above its threshold", done_job(0.95), done_job(0.11), "skt: not satisfied;"},
      {"both miss", done_job(0.5), done_job(0.5), "id: not satisfied;"},
      {"identity error", done_job(0.95, VJ_ERROR, "boom"), done_job(0.05, VJ_ERROR, "bad"), "id: boom"},
      {"socket-cell error", done_job(0.95), done_job(0.05, VJ_ERROR, "bad"), "skt: bad"},
      {"no identity job", nullptr, done_job(0.05), "id: "},
      {"no socket-cell job", done_job(0.95), nullptr, "skt: "},
  };
  const auto s = skt("A1", "M3");
  const auto d = device("A1");
  for (const auto& v : table) {
    SCOPED_TRACE(v.name);
    // Reading the map also empties it, so this call drops what the previous row left behind.
    d->get_vision_readystatus();
    // The seeded text tells a pass from a failure: a pass leaves it standing, a failure replaces
    // it under the same socket name. The map therefore holds one entry either way.
    d->set_vision_readystatus("M3", "earlier failure");
    // A hunger other than 0 shows whether the verdict reset it; a failure has to leave the 20.
    s->hunger_set(20);
    auto job = std::make_shared<brave::socket_job>(s, v.identity, v.cell);
    brave::socket_job_evaluate(job);
    EXPECT_TRUE(job->finished());
    const auto status = d->get_vision_readystatus();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status.at("M3"), v.status ? v.status : "earlier failure");
    EXPECT_EQ(s->hunger(), v.status ? 20 : 0);
  }
}

TEST_F(socket_check, TheErrorLineShowsTheJobAndBothThresholds) {
  log_capture log;
  // A quality of 0.5 misses the 0.9 threshold, so the evaluation writes its error line. The
  // offsets and the angle are distinct values, so a swapped field would show in the text.
  auto id = done_job(0.5);
  id->x = 1.5;
  id->y = -2.25;
  id->angle = 0.25;
  brave::socket_job_evaluate(std::make_shared<brave::socket_job>(skt("A1", "M3"), id, done_job(0.05)));
  // The error text is empty here, which leaves the two blanks between the last comma and the
  // threshold part.
  EXPECT_TRUE(log.contains("id: A1: M3; 1.5, -2.25, 0.25, 0.5, true, 0,  <> thresholds: 0.9, 0.1"));
  EXPECT_EQ(brave::vision_job_summary(nullptr), "empty job");
  EXPECT_EQ(brave::vision_job_summary(done_job(0.125, VJ_ERROR, "bad")), "0, 0, 0, 0.125, false, 1, bad");
}

// Neither job is ever completed, so only the 50 ms limit lets the evaluation go on. It must still
// reach a verdict and mark itself finished.
TEST_F(socket_check, AJobNeverProcessedIsJudgedAfterTheLimitAsAFailedJob) {
  ka_vision_set_wait_limit(std::chrono::milliseconds(50));
  log_capture log;
  auto job = std::make_shared<brave::socket_job>(skt("A1", "M2"), pending_job(41), pending_job(41));
  brave::socket_job_evaluate(job);
  EXPECT_TRUE(log.contains("vision job 41 not ready."));
  EXPECT_TRUE(log.contains("wait for processed: 41"));
  // Timed out, then judged: the job still has error 1 and no text.
  EXPECT_EQ(device("A1")->get_vision_readystatus().at("M2"), "id: ");
  EXPECT_TRUE(job->finished());
}

// Walks one evaluation through its two waits, the identity job first and the socket-cell job after
// it, while a second thread sleeps on the same condition for job 99.
TEST_F(socket_check, AJobFinishedDuringTheWaitIsJudgedNormallyBesideOtherWaiters) {
  const auto s = skt("A1", "M4");
  s->hunger_set(20);
  log_capture log;
  // Another waiter on the same condition, for a job finished after ours.
  auto other = pending_job(99);
  std::atomic<bool> other_processed{false};
  // This waiter is woken by the completions of job 42 as well. It must find its own job
  // unprocessed and go back to sleep, or it would report before job 99 is done.
  std::thread other_waiter(
      [&] { other_processed = CKaVision::AwaitProcessed(other, 99) == CKaVision::wait_outcome::processed; });
  auto identity = pending_job(42);
  auto cell = pending_job(42);
  auto job = std::make_shared<brave::socket_job>(s, identity, cell);
  // The evaluation blocks, so it runs on a worker; this thread has to stay free to complete the
  // jobs.
  boost::asio::post(io_service(), [job] { brave::socket_job_evaluate(job); });
  // The log line shows that the evaluation has entered its first wait. Completing the job earlier
  // would skip the wait this test is about.
  ASSERT_TRUE(eventually([&] { return log.count("wait for processed: 42") >= 1; }));
  complete(identity, 0.95);
  // The socket-cell wait names the identity job too.
  ASSERT_TRUE(eventually([&] { return log.count("wait for processed: 42") >= 2; }));
  complete(cell, 0.05);
  ASSERT_TRUE(eventually([&] { return job->finished(); }));
  EXPECT_TRUE(log.contains("there is the processed: 42"));
  EXPECT_FALSE(log.contains("not ready"));
  EXPECT_EQ(s->hunger(), 0);
  EXPECT_TRUE(device("A1")->get_vision_readystatus().empty());
  // The other waiter is released last, and before the join, which would otherwise block on it.
  complete(other, 0.5);
  other_waiter.join();
  EXPECT_TRUE(other_processed);
}

TEST_F(socket_check, AnEvaluationThatFailsInsideStillEndsAndTheWorkerLives) {
  // The queue's getter fails: the wait cannot even start.
  vision_links links;
  // An evaluation needs the queue for the mutex and condition it waits on, so a throwing getter
  // makes it fail before any verdict. The jobs are pending ones so that a wait is needed at all.
  links.procqueue = []() -> std::shared_ptr<CProcQueue> { throw std::runtime_error("no queue today"); };
  vision_links_install(links);
  log_capture log;
  auto job = std::make_shared<brave::socket_job>(skt("A1", "M1"), pending_job(5), pending_job(5));
  boost::asio::post(io_service(), [job] { brave::socket_job_evaluate(job); });
  EXPECT_TRUE(eventually([&] { return job->finished(); }));
  // Puts the real links back before anything else asks for the queue.
  ka_vision_links_install();
  EXPECT_TRUE(log.contains("no queue today"));
  // A handler posted afterwards still runs, which shows that the exception did not escape into the
  // I/O service.
  std::promise<void> ran;
  boost::asio::post(io_service(), [&] { ran.set_value(); });
  EXPECT_TRUE(ready_within(ran.get_future()));
  // A socket whose device is gone is left alone.
  auto orphan = std::make_shared<CSocket>(std::shared_ptr<CKio>(), "M1");
  // Both jobs are processed and the identity quality of 0.0 would be a failure, but there is no
  // device to write it to. The evaluation must simply end.
  auto left = std::make_shared<brave::socket_job>(orphan, done_job(0.0), done_job(0.0));
  brave::socket_job_evaluate(left);
  EXPECT_TRUE(left->finished());
}

// Evaluations write into the device's map from several workers while this thread reads and empties
// it, so the map has to guard itself.
TEST_F(socket_check, TheMapTakesWritesFromEvaluationsWhileTheEngineEmptiesIt) {
  const auto d = device("A1");
  std::vector<std::shared_ptr<brave::socket_job>> jobs;
  for (int round = 0; round < 20; ++round)
    for (const auto& s : d->sockets()) {
      // An identity quality of 0.1 always misses the 0.9 threshold, so each of these evaluations
      // writes an entry.
      auto job = std::make_shared<brave::socket_job>(s, done_job(0.1), done_job(0.05));
      jobs.push_back(job);
      boost::asio::post(io_service(), [job] { brave::socket_job_evaluate(job); });
    }
  size_t seen = 0;
  while (!jobs.back()->finished()) seen += d->get_vision_readystatus().size();
  // The last posted job may finish before earlier ones that run on other workers, so all are
  // awaited before the final read.
  for (const auto& j : jobs) EXPECT_TRUE(eventually([&] { return j->finished(); }));
  seen += d->get_vision_readystatus().size();
  // The map holds one entry per socket name, so two failures of one socket between two reads count
  // once. The sum can thus fall short of the number of jobs but can never exceed it.
  EXPECT_LE(seen, jobs.size());
  EXPECT_GT(seen, 0u);
}

namespace {

// The machine on the card stand-in with the matching service of the peers' stand-in.
class socket_shots : public ::testing::Test {
 protected:
  // Leaves M1 and M2 of A1 as the hungry sockets, one above the skip of 9, with the others at 0.
  // The journal is cleared last so that moves counted later come from the shots.
  void SetUp() override {
    check_settings();
    only_device("A1");
    for (const auto& s : device("A1")->sockets()) s->hunger_set(0);
    skt("A1", "M1")->hunger_set(10);
    skt("A1", "M2")->hunger_set(10);
    head_test::journal_clear();
  }
  void answer_pass() {
    service.answer_always("identity", vision_test::reply(200, match(0.95)));
    service.answer_always("socket_cell", vision_test::reply(200, match(0.05)));
  }
  // The matching service keeps every request until it is let go (service.peers.reset()); no
  // wait ends on its own.
  void hold_every_match() {
    // Two limits could end a held request: that of the waiting evaluation and that of the queue's
    // client. Both are raised to an hour. The first one outlives the fixture, so a test that calls
    // this sets it back to 0 at its end.
    ka_vision_set_wait_limit(std::chrono::hours(1));
    ka_procqueue()->client().set_timeout_for_test(3600);
    peersim::answer held;
    held.act = peersim::answer::action::hold;
    service.answer_always("identity", held);
    service.answer_always("socket_cell", held);
  }
  // Gives the last path part of each request's target in the order of the log, which shows the
  // order of the shots. A target without a slash comes back whole, since npos + 1 is 0.
  std::vector<std::string> scenarios() const {
    std::vector<std::string> out;
    for (const auto& e : service.log()) out.push_back(e.target.substr(e.target.rfind('/') + 1));
    return out;
  }

  // The member order matters: destruction runs backwards, so the pool ends first, then the
  // matching service, and the machine the evaluations work on goes last.
  input_machine machine{{.card = machine_test::card::sim}};
  vision_test::vision_service service;
  // Where the evaluations wait; stopped and joined before the machine goes.
  machine_test::waiting_pool pool;
};

}  // namespace

// The list and the shots apply different limits. The list takes a used, empty socket with a hunger
// of at least the skip, the shots need more than the skip.
TEST_F(socket_shots, OnlyUsedEmptySocketsAboveTheSkipAreShot) {
  answer_pass();
  log_capture log;
  // Exactly the skip: 9 >= 9 puts M2 on the list, but 9 > 9 is false and it gets no shot.
  skt("A1", "M2")->hunger_set(9);
  skt("A1", "M3")->hunger_set(8);
  load(skt("A1", "M4"));
  skt("A1", "M4")->hunger_set(50);
  use(socket("A1", "M5"), false);
  skt("A1", "M5")->hunger_set(50);
  skt("A1", "M6")->hunger_set(11);
  const auto listed = sockets_to_visual_check(device("A1"));
  std::vector<std::string> names;
  for (const auto& s : listed) names.push_back(s->GetSlotName());
  EXPECT_EQ(names, (std::vector<std::string>{"M1", "M2", "M6"}));
  const std::string site = device("A1")->KioName();
  EXPECT_TRUE(log.contains("vs:" + site + " :M1 used true inactive true hunger 10 >= skip 9 => result true"));
  EXPECT_TRUE(log.contains("vs:" + site + " :M3 used true inactive true hunger 8 >= skip 9 => result false"));
  EXPECT_TRUE(log.contains("vs:" + site + " :M4 used true inactive false hunger 50 >= skip 9 => result false"));
  EXPECT_TRUE(log.contains("vs:" + site + " :M5 used false inactive true hunger 50 >= skip 9 => result false"));

  // Loading and unloading gives M6 a last payload of its own while leaving it empty. The identity
  // request must carry that payload's number as "unique".
  load(skt("A1", "M6"));
  const int64_t m6_last = skt("A1", "M6")->LastPayload();
  skt("A1", "M6")->Unload();
  // Three sockets go in and two jobs come out: M1 with 10 and M6 with 11 are shot, M2 with 9 is
  // not.
  const auto jobs = socket_visual_check_shots(listed);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->socket->GetSlotName(), "M1");
  EXPECT_EQ(jobs[1]->socket->GetSlotName(), "M6");
  for (const auto& j : jobs) EXPECT_TRUE(eventually([&] { return j->finished(); }));
  // The scenarios alternate, so both pictures of a socket are requested before those of the next
  // one.
  EXPECT_EQ(scenarios(), (std::vector<std::string>{"identity", "socket_cell", "identity", "socket_cell"}));
  const auto log_entries = service.log();
  ASSERT_EQ(log_entries.size(), 4u);
  EXPECT_EQ(log_entries[0].detail["unique"].asString(), std::to_string(skt("A1", "M1")->LastPayload()));
  EXPECT_EQ(log_entries[2].detail["unique"].asString(), std::to_string(m6_last));
  // One camera move per shot socket, the last over M6, and both passed.
  EXPECT_EQ(head_test::calls_of("cmmIxLineTo").size(), 2u);
  EXPECT_EQ(skt("A1", "M1")->hunger(), 0);
  EXPECT_EQ(skt("A1", "M6")->hunger(), 0);
  EXPECT_EQ(skt("A1", "M2")->hunger(), 9);
  EXPECT_EQ(ka_vision()->scenario_text_now(), "socket_cell");
}

TEST_F(socket_shots, AFlashingLightGoesOffAfterEachSocketAndComesBackWithItsWait) {
  answer_pass();
  const auto camera = ka_carried_camera();
  ASSERT_TRUE(camera);
  // With "flash" the light goes off after each socket, so two sockets cost two waits, 2 x 150 =
  // 300 ms. With "always" it stays on after the first, which leaves one wait of 150 ms.
  machine_conf.carried_camera_light_stable_time = 150;
  struct lighting_case {
    const char* mode;
    bool lit_after;
    std::chrono::milliseconds at_least;  // the light waits of two sockets
  };
  for (const auto& c : {lighting_case{"flash", false, std::chrono::milliseconds(300)},
                        lighting_case{"always", true, std::chrono::milliseconds(150)}}) {
    SCOPED_TRACE(c.mode);
    // Starting dark makes the "always" case pay its one wait too; with the light already on there
    // would be none to measure.
    camera->Light(false);
    machine_conf.automatic_lighting = c.mode;
    // The passes of the previous round set the hunger to 0, and sockets at 0 would not be shot
    // again.
    skt("A1", "M1")->hunger_set(10);
    skt("A1", "M2")->hunger_set(10);
    const auto t0 = std::chrono::steady_clock::now();
    const auto jobs = socket_visual_check_shots({skt("A1", "M1"), skt("A1", "M2")});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, c.at_least);
    EXPECT_EQ(camera->IsLightOn(), c.lit_after);
    for (const auto& j : jobs) EXPECT_TRUE(eventually([&] { return j->finished(); }));
  }
  machine_conf.automatic_lighting = "always";
}

TEST_F(socket_shots, WithoutACarriedCameraNothingMoves) {
  // The camera is kept here and put back below, since the setter changes what the whole program
  // sees.
  const auto camera = ka_carried_camera();
  ka_carried_camera_set(nullptr);
  skt("A1", "M1")->hunger_set(10);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_carried_camera",
                           [] { socket_visual_check_shots({skt("A1", "M1")}); }));
  ka_carried_camera_set(camera);
  EXPECT_TRUE(head_test::calls_of("cmmIxLineTo").empty());
  EXPECT_TRUE(service.log().empty());
}

TEST_F(socket_shots, TheCameraCheckReportsTheFirstFailingDeviceFromTheMap) {
  answer_pass();
  only_sockets("A1", {"M1", "M2"});
  log_capture log;
  // Entries as a script writes them; the shots pass and write nothing.
  device("A1")->set_vision_readystatus("M1", "");
  device("A1")->set_vision_readystatus("M2", "skt: not satisfied;");
  const raised e = catch_botex([] { brave_camera_empty_check(); });
  EXPECT_EQ(e.code, BE_DEVICE);
  EXPECT_EQ(e.payload["device"].asString(), "A1");
  EXPECT_EQ(e.info, "We failed to do empty socket check: M1:[pass]M2:[fail: [skt: not satisfied;]]; ");
  EXPECT_TRUE(log.contains("vision status: A1, M2, skt: not satisfied;"));
  // Two sockets with two requests each: the seeded failure did not keep the shots from being made.
  EXPECT_EQ(service.log().size(), 4u);
  // Every socket's hunger was reset first; the shot ones passed.
  EXPECT_EQ(skt("A1", "M1")->hunger(), 0);
  // M3 is out of use and was not shot, so it still shows the value the check gives the sockets at
  // its start.
  EXPECT_EQ(skt("A1", "M3")->hunger(), 0x7fff);

  // The first check emptied the map while reading it, so M2's failure is gone and the one entry
  // left is a pass.
  device("A1")->set_vision_readystatus("M1", "");
  EXPECT_NO_THROW(brave_camera_empty_check());
}

TEST_F(socket_shots, TheCameraCheckWaitsForEveryVerdictItPosted) {
  only_sockets("A1", {"M1", "M2"});
  // The delay makes the verdicts arrive well after the shots. A check that read the map straight
  // away would find it empty and pass.
  auto slow = [](double q) {
    auto a = vision_test::reply(200, match(q));
    a.delay = std::chrono::milliseconds(300);
    return a;
  };
  service.answer_always("identity", slow(0.95));
  // One-time answers are used up in order, so M1 gets 0.05 and passes and M2 gets 0.5, above the
  // 0.1 threshold, and fails.
  service.answer_once("socket_cell", slow(0.05));
  service.answer_once("socket_cell", slow(0.5));
  const raised e = catch_botex([] { brave_camera_empty_check(); });
  EXPECT_EQ(e.code, BE_DEVICE);
  EXPECT_EQ(e.info, "We failed to do empty socket check: M2:[fail: [skt: not satisfied;]]; ");
  // M1's pass was written by its evaluation before the check returned; all four requests were
  // answered.
  EXPECT_EQ(skt("A1", "M1")->hunger(), 0);
  const auto entries = service.log();
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) EXPECT_GE(entry.done_us, 0) << entry.target;
}

TEST_F(socket_shots, EvaluationsWaitingOnASlowMatchingServiceLeaveTheSharedWorkersFree) {
  // More waiting evaluations than the shared I/O service has workers.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::shared_ptr<CSocket>> sockets;
  for (const auto& d : io_devices())
    for (const auto& s : d->sockets())
      if (sockets.size() < workers + 1) sockets.push_back(s);
  // Two vision jobs per socket, all of them in the queue at once.
  if (sockets.size() < workers + 1 || 2 * sockets.size() > 100) GTEST_SKIP() << "no socket count that fits";
  for (const auto& s : sockets) s->hunger_set(10);
  hold_every_match();
  const auto jobs = socket_visual_check_shots(sockets);
  ASSERT_EQ(jobs.size(), sockets.size());
  EXPECT_TRUE(eventually([&] { return !service.log().empty(); }));
  std::promise<void> ran;
  boost::asio::post(io_service(), [&] { ran.set_value(); });
  const auto short_job = ran.get_future();
  EXPECT_TRUE(ready_within(short_job));
  // None has ended, so the posted handler ran beside the waiting evaluations and not after them.
  for (const auto& j : jobs) EXPECT_FALSE(j->finished());
  // Let go: each request fails, and every evaluation writes its verdict.
  service.peers.reset();
  for (const auto& j : jobs) EXPECT_TRUE(eventually([&] { return j->finished(); }));
  // The handler refers to the promise on this stack, so it must have run before the function
  // returns, even if the check above had failed.
  short_job.wait();
  ka_vision_set_wait_limit(std::chrono::milliseconds(0));
}

TEST_F(socket_shots, AFeederStepStartsWhileEveryEvaluationWaitsOnASlowMatchingService) {
  // A default layout's 32 hungry sockets: far more waiting evaluations than the pool for jobs
  // that wait has workers.
  std::vector<std::shared_ptr<CSocket>> sockets;
  for (const auto& d : io_devices())
    for (const auto& s : d->sockets())
      if (sockets.size() < 32) sockets.push_back(s);
  ASSERT_EQ(sockets.size(), 32u);
  for (const auto& s : sockets) s->hunger_set(10);
  hold_every_match();
  // The steps are posted through their own object, and the test shows that they do not queue up
  // behind the evaluations.
  feeder_steps steps;
  const auto jobs = socket_visual_check_shots(sockets);
  ASSERT_EQ(jobs.size(), sockets.size());
  ASSERT_TRUE(eventually([&] { return !service.log().empty(); }));

  std::promise<void> started;
  steps.post([&] { started.set_value(); });
  // The outcome is stored and checked further down, so that the held requests are let go and
  // everything has ended before a failure is reported.
  const bool started_meanwhile = ready_within(started.get_future());
  std::vector<std::string> ended_meanwhile;
  for (const auto& j : jobs)
    if (j->finished()) ended_meanwhile.push_back(j->socket->GetSlotName());

  // Let go: every evaluation, the queued ones too, ends, and so does a step left behind them.
  service.peers.reset();
  for (const auto& j : jobs) EXPECT_TRUE(eventually([&] { return j->finished(); })) << j->socket->GetSlotName();
  // The posted step refers to the local promise, so it has to be over before that goes.
  steps.wait_posted();
  EXPECT_TRUE(started_meanwhile) << "the feeder's step waited behind the evaluations";
  // The step was seen while the stand-in still held every evaluation.
  EXPECT_EQ(ended_meanwhile, std::vector<std::string>{});
  ka_vision_set_wait_limit(std::chrono::milliseconds(0));
}

// Uses a plain TEST because the socket_shots fixture would start a pool. The refusal must come
// before the camera moves or a picture is requested, since nobody could evaluate the jobs.
TEST(socket_shots_without_pool, ShotsAreRefusedBeforeAnythingMovesWhenThePoolWasNeverStarted) {
  input_machine machine{{.card = machine_test::card::sim}};
  check_settings();
  vision_test::vision_service service;
  skt("A1", "M1")->hunger_set(10);
  head_test::journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "the blocking pool is not running.",
                           [] { socket_visual_check_shots({skt("A1", "M1")}); }));
  EXPECT_TRUE(head_test::calls_of("cmmIxLineTo").empty());
  EXPECT_TRUE(service.log().empty());
}

namespace {

// The device application of the peers' stand-in, its sites set per test.
class device_check : public socket_check {
 protected:
  void SetUp() override {
    socket_check::SetUp();
    port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    options_set_automatic_device_maximum_wait(300);
    options_set_clamp_on_wait(2000);
    options_set_clamp_off_wait(2000);
  }
  void TearDown() override {
    // Workers left running after a failing device still ask the stand-in.
    for (const auto& d : io_devices()) EXPECT_TRUE(eventually([&] { return d->Timed_Join(); }));
    socket_check::TearDown();
  }
  void sites(const std::string& settings) {
    Json::Value all(Json::objectValue);
    all["sites"] = parse_json(settings);
    peersim::device_configure(port, all);
    peers.clear_log();
  }
  // The slashes on both sides keep a site from matching a longer name: "/device/A1/" is not found
  // in "/device/A10/".
  size_t requests_of(const std::string& site) const {
    size_t n = 0;
    for (const auto& e : peers.log())
      if (e.target.find("/device/" + site + "/") != std::string::npos) ++n;
    return n;
  }
  // Only these devices in use.
  void used_devices(const std::vector<std::string>& names) {
    // Devices that are not named are taken out of use, not just left as they were, so each call
    // fixes the full set.
    for (const auto& d : io_devices())
      use(std::static_pointer_cast<CKio>(d), std::find(names.begin(), names.end(), d->KioTag()) != names.end());
  }

  peersim::server peers;
  uint16_t port = 0;
};

// Builds the result text of a device with eight sockets. For "M2" it begins "M1:[pass]; M2:[fail];
// M3:[pass]; ". Unlike the camera check's text, it has a separator after each socket.
std::string all_pass_but(const std::string& failing) {
  std::string detail;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "M" + std::to_string(i);
    detail += name + (name == failing ? ":[fail]; " : ":[pass]; ");
  }
  return detail;
}

}  // namespace

TEST_F(device_check, OnlyTheFirstFailingDeviceIsReported) {
  ASSERT_GE(io_devices().size(), 3u);
  const std::string first = io_devices()[0]->KioTag(), second = io_devices()[1]->KioTag();
  const std::string third = io_devices()[2]->KioTag();
  used_devices({first, second});
  sites(fmt::format(R"({{"{}": {{"ready": {{"SKT2": false}}}}, "{}": {{"ready": {{"SKT1": false}}}}}})", first, second));
  const raised e = catch_botex([] { brave_device_empty_check(); });
  EXPECT_EQ(e.code, BE_DEVICE);
  EXPECT_EQ(e.payload["device"].asString(), first);
  EXPECT_EQ(e.info, "We failed to do empty socket check: " + all_pass_but("M2"));
  // Both were started before the first was awaited; the device out of use was not asked, yet
  // its sockets' hunger was reset.
  EXPECT_TRUE(eventually([&] { return requests_of(second) > 0; }));
  EXPECT_EQ(requests_of(third), 0u);
  for (const auto& s : device(third)->sockets()) EXPECT_EQ(s->hunger(), 0x7fff);

  sites(fmt::format(R"({{"{}": {{"ready": {{"SKT2": true}}}}, "{}": {{"ready": {{"SKT1": true}}}}}})", first, second));
  // The first check ended with the first device's failure, so the second device's work may still
  // be running. It has to be over before the next check starts it again.
  EXPECT_TRUE(eventually([&] { return io_devices()[1]->Timed_Join(); }));
  EXPECT_NO_THROW(brave_device_empty_check());
}

TEST_F(device_check, ADeviceWithoutResultsReportsItsDescription) {
  const std::string first = io_devices()[0]->KioTag();
  used_devices({first});
  // An answer that does not fit the device ends its ready work before any result.
  sites(fmt::format(R"({{"{}": {{"sockets": ["SKT1"]}}}})", first));
  const raised e = catch_botex([] { brave_device_empty_check(); });
  EXPECT_EQ(e.code, BE_DEVICE);
  // With no result per socket to list, the message falls back to the device's description.
  EXPECT_TRUE(io_devices()[0]->GetReadyMap().empty());
  EXPECT_EQ(e.info, "We failed to do empty socket check: " + io_devices()[0]->GetDeviceDescription());
}

TEST(socket_check_at_start, AnOccupiedLookingSocketEndsTheRunBeforeItsFirstPass) {
  brave_test::brave_machine machine;
  check_settings();
  motion_set_machine_safe(true);
  vision_test::vision_service service;
  service.answer_always("identity", vision_test::reply(200, match(0.95)));
  // Answers are handed out in the order of the shots: S1 gets 0.05 and passes, S2 gets 0.5 and
  // fails.
  service.answer_once("socket_cell", vision_test::reply(200, match(0.05)));
  service.answer_once("socket_cell", vision_test::reply(200, match(0.5)));
  only_device("A1");
  // This machine's sockets are "S1" .. "S4".
  only_sockets("A1", {"S1", "S2"});
  brave_seams().camera_empty_check = &brave_camera_empty_check;
  bool first_pass = false;
  // Stands in for one of the run's checks to mark that the run got that far, then throws so that
  // the run ends there.
  brave_seams().checks[3].run = [&] {
    first_pass = true;
    BOTEX_THROW(BE_NONERROR, botex_info_json("first pass"));
  };
  brave_test::error_signals errors;

  // With the option off the run must reach the marker without a single request to the matching
  // service. That is the counterpart to the second run, which has to end before the marker.
  options_set_automatic_vision_empty_check(false);
  ASSERT_TRUE(brave_start());
  bnw_release();
  EXPECT_TRUE(first_pass);
  EXPECT_TRUE(service.log().empty());

  first_pass = false;
  options_set_automatic_vision_empty_check(true);
  ASSERT_TRUE(brave_start());
  bnw_release();
  options_set_automatic_vision_empty_check(false);
  motion_set_machine_safe(false);
  EXPECT_FALSE(first_pass);
  const auto seen = errors.all();
  // One error per run: the marker's throw ended the first, and the failed socket check ended the
  // second.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].code, BE_DEVICE);
  EXPECT_EQ(seen[1].payload["device"].asString(), "A1");
  EXPECT_EQ(seen[1].payload["info"].asString(),
            "We failed to do empty socket check: S2:[fail: [skt: not satisfied;]]; ");
}
