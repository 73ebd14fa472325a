// The vision object's calculations against the matching service of the peers' stand-in:
// results and events, missing bindings, a failing service, the wait's limit, the turned
// frame, jobs shown on the display, and calculations beside the live view and other callers.
#include <future>
#include <set>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "head/ka_head_clock.h"
#include "records/db_cv.h"
#include "support/camera/camera_libraries.h"
#include "vision/api_mercurius.h"
#include "vision/camera_mercurius.h"
#include "vision/ka_vp.h"
#include "vision_fixture.h"
#include "vision_service.h"

namespace vision_test {
namespace {

// The numbers differ from one another and from zero, so a field that is swapped, dropped or left
// at its default shows up in the comparisons.
constexpr const char* kAnswer = R"({"angle": 1.5, "result": true, "offset": {"x": 3.25, "y": -2}, "quality": 0.05})";

// Adds to the base fixture the two things a calculation needs: a service that answers over HTTP
// and a running job queue. The service is a member, so it exists before SetUp reads its address
// and outlives TearDown.
class VisionCalc : public VisionFixture {
 public:
  vision_service service;

  void SetUp() override {
    VisionFixture::SetUp();
    // The model's defaults replaced the service's address.
    machine_conf.cv_uri = service.base();
    db_cv_init();
    // The links installed by the base SetUp capture the fixture and read this member when asked,
    // so a queue made only now still reaches the vision.
    queue = std::make_shared<CProcQueue>(1, 100);
    queue->start();
  }
  // The queue is stopped while the vision and its links still exist. The pointer is dropped last,
  // once the base has reset the vision and replaced the links that hand the queue out.
  void TearDown() override {
    queue->stop();
    db_cv_uninit();
    VisionFixture::TearDown();
    queue.reset();
  }
  std::vector<peersim::log_entry> requests() const { return service.log(); }
};

// A three-channel frame with one dark square, as a scripted driver's.
cv::Mat square_frame(float cx, float cy) {
  // The frame is white and 512 px on both sides, so a square at (256, 256) sits in the centre and
  // one at (276, 256) sits 20 px to its right.
  cv::Mat img(512, 512, CV_8UC3, cv::Scalar(255, 255, 255));
  draw_dark_square(img, cx, cy, 128, 128, 0);
  return img;
}

// No answer is scripted here, so the result is checked against bounds instead of exact values.
TEST_F(VisionCalc, ComputedAnswerOfTheFakeCamera) {
  recorder rec(*vision);
  vision->Activate(5);
  visiton_pair offset;
  // 99 lies outside the bounds checked below for both values, so an output that Calc leaves
  // unwritten fails the test.
  double angle = 99, quality = 99;
  bool result = false;
  EXPECT_EQ(vision->Calc(offset, angle, result, quality), 0);
  EXPECT_TRUE(result);
  EXPECT_LE(std::abs(offset.first), 6.0);
  EXPECT_LE(std::abs(offset.second), 6.0);
  EXPECT_LE(std::abs(angle), 20.0);
  EXPECT_LT(quality, 0.1);
  // The event has to carry exactly the numbers handed back to the caller. They pass through a
  // binary archive, so no rounding tolerance is needed.
  EXPECT_EQ(result_of(rec.payloads(VS_RESULT).at(0)),
            (result_t{offset.first, offset.second, angle, result, quality}));

  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/scenarios/socket_cell");
  // Calc was called without an id, and -1 is what goes out in that case.
  EXPECT_EQ(log[0].detail["unique"].asString(), "-1");
  const Json::Value& images = log[0].detail["images"];
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]["width"].asInt(), 180);
  EXPECT_EQ(images[0]["height"].asInt(), 180);
  // The second image has the configured camera size of 512x512 and goes out with a single channel.
  EXPECT_EQ(images[1]["width"].asInt(), 512);
  EXPECT_EQ(images[1]["height"].asInt(), 512);
  EXPECT_EQ(images[1]["channels"].asInt(), 1);
}

TEST_F(VisionCalc, CalcAndCalcAckGiveTheServiceFields) {
  // The scripted answer is keyed by the scenario name: Use(3) binds "identity", so that is the
  // name the request will ask for.
  service.answer_always("identity", reply(200, kAnswer));
  recorder rec(*vision);
  vision->Use(3);
  visiton_pair offset;
  double angle = 0, quality = 0;
  bool result = false;
  // The same answer is read through both entry points, by output arguments here and by a returned
  // struct below. The ids 12 and 13 tell the two requests apart in the service's log.
  vision->Calc(offset, angle, result, quality, 12);
  const CKaVision::Ack ack = vision->CalcAck(13);
  EXPECT_EQ(offset, visiton_pair(3.25, -2));
  EXPECT_EQ(std::make_tuple(ack.x, ack.y, ack.angle, ack.quality, ack.result),
            std::make_tuple(3.25, -2.0, 1.5, 0.05, true));
  EXPECT_EQ(std::make_tuple(angle, quality, result), std::make_tuple(1.5, 0.05, true));
  const auto payloads = rec.payloads(VS_RESULT);
  ASSERT_EQ(payloads.size(), 2u);
  for (const auto& p : payloads) EXPECT_EQ(result_of(p), (result_t{3.25, -2, 1.5, true, 0.05}));
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].detail["unique"].asString(), "12");
  EXPECT_EQ(log[1].detail["unique"].asString(), "13");
}

// The rows run in order on one vision, and each prepare starts from the state the previous row
// left. In all three CalcAck throws while MakeJob returns null.
TEST_F(VisionCalc, NoJobWithoutBindingOrDriver) {
  recorder rec(*vision);
  struct row {
    const char* what;
    std::function<void()> prepare;
  };
  for (const row& r : {row{"nothing bound", [&] { vision->Mute(); }},
                       row{"no camera object", [&] {
                             // Only the two camera providers are taken away. The queue is still
                             // handed out, so its absence cannot be what prevents the job.
                             vision_links_install({nullptr, nullptr, [this] { return queue; }});
                             vision->Use(3);
                           }},
                       row{"camera without driver", [&] {
                             // Brings back the camera providers the previous row removed; without
                             // this the row would again test a missing camera object. Closing the
                             // camera then leaves the object in place without a driver.
                             install_links();
                             carried->Close();
                             vision->Use(3);
                           }}}) {
    SCOPED_TRACE(r.what);
    r.prepare();
    EXPECT_TRUE(expect_botex(BE_VISION, "vj==0", [&] { vision->CalcAck(-1); }));
    EXPECT_EQ(vision->MakeJob(5), nullptr);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(rec.payloads(VS_RESULT).empty());
}

TEST_F(VisionCalc, AServiceDownGivesZerosThenTheError) {
  machine_conf.cv_uri = "http://127.0.0.1:1";
  recorder rec(*vision);
  vision->Use(3);
  // The exception is caught and kept, so that the event sent before it can be checked as well.
  const raised r = catch_botex([&] { vision->CalcAck(-1); });
  ASSERT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_VISION);
  // rfind with position 0 matches only at the start, so this tests for a prefix. The length check
  // after it requires some cause to follow that prefix.
  EXPECT_EQ(r.info.rfind("vj->error != VJ_OK, ", 0), 0u) << r.info;
  EXPECT_GT(r.info.size(), std::string("vj->error != VJ_OK, ").size());
  // Comparing the list with its own first entry holds only when there is exactly one result event;
  // with none, at(0) throws.
  EXPECT_EQ(rec.payloads(VS_RESULT), (std::vector<std::string>{rec.payloads(VS_RESULT).at(0)}));
  EXPECT_EQ(result_of(rec.payloads(VS_RESULT).at(0)), (result_t{0, 0, 0, false, 0}));
}

TEST_F(VisionCalc, TwoThreadsEachGetTheirOwnResult) {
  // The answers go out in request order: the job the service saw first gets x 1.
  service.answer_once("identity", reply(200, R"({"result": true, "offset": {"x": 1, "y": 0}})"));
  service.answer_once("identity", reply(200, R"({"result": true, "offset": {"x": 2, "y": 0}})"));
  vision->Use(3);
  CKaVision::Ack a, b;
  std::thread ta([&] { a = vision->CalcAck(100); });
  std::thread tb([&] { b = vision->CalcAck(200); });
  ta.join();
  tb.join();
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // Thread start order is not fixed, so the log decides the expectation. If id 200 arrived first,
  // b must get x 1 and a must get x 2.
  const bool a_first = log[0].detail["unique"].asString() == "100";
  EXPECT_EQ(a.x, a_first ? 1 : 2);
  EXPECT_EQ(b.x, a_first ? 2 : 1);
}

TEST_F(VisionCalc, TheWaitLimitCountsFromTheLastCompletion) {
  ka_vision_set_wait_limit(std::chrono::milliseconds(300));
  vision->Use(3);
  auto held = reply(200, kAnswer);
  // Ten times the limit, so the caller gives up long before the answer comes.
  held.delay = std::chrono::milliseconds(3000);
  service.answer_once("identity", held);
  EXPECT_TRUE(expect_botex(BE_VISION, "Vision job 7 not ready.", [&] { vision->CalcAck(7); }));
  // The job is still processed later.
  auto late = vision->MakeJob(8);
  ASSERT_TRUE(eventually([&] {
    // The flag is set on another thread, so it is read under the queue's completion mutex.
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    return late->processed;
  }));

  // Two jobs ahead, each answered within the limit though together beyond it.
  ka_vision_set_wait_limit(std::chrono::milliseconds(1500));
  auto slow = reply(200, kAnswer);
  slow.delay = std::chrono::milliseconds(1000);
  service.answer_once("identity", slow);
  service.answer_once("identity", slow);
  auto first = vision->MakeJob(1);
  // Job 2 ends about 2000 ms after it was queued, beyond the limit of 1500 ms. It still succeeds
  // because job 1 completes at about 1000 ms and the wait counts anew from there, leaving only
  // 1000 ms to go.
  const CKaVision::Ack ack = vision->CalcAck(2);
  EXPECT_TRUE(ack.result);
  ka_vision_set_wait_limit(std::chrono::milliseconds(0));
}

TEST_F(VisionCalc, TheTurnedFrameMeasuresTheOtherSide) {
  // A carried camera whose driver answers with a square 20 px right of the centre.
  open_cameras("usb", "usb");
  // Replaces the factory that open_cameras installed. The camera keeps the driver it has already
  // bound, so it is closed and opened to take one from the new factory.
  cam::new_camera = [](int, uint32_t, uint32_t) -> std::unique_ptr<IAdvCam> {
    return std::make_unique<scripted_cam>(square_frame(256 + 20, 256));
  };
  carried->Close();
  carried->Open();
  vision->Use(3);
  // Turning the 512 px frame by 180 degrees moves the square from x 276 to 236, which is 20 px
  // left of the centre, while y stays at 256. Both frames go to the service under the same id.
  const auto [as_grabbed, turned] = vision->Calc_180(7);
  EXPECT_NEAR(as_grabbed.x, 20, 2);
  EXPECT_NEAR(turned.x, -20, 2);
  EXPECT_NEAR(as_grabbed.y, 0, 2);
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) EXPECT_EQ(e.detail["unique"].asString(), "7");
}

TEST_F(VisionCalc, ActivateAndCalcPausesOnlyOnARealCard) {
  std::mutex m;
  std::vector<std::chrono::microseconds> sleeps;
  head_clock_t clock;
  // Records the requested pause instead of sleeping, so the test takes no real second and can
  // check the exact length.
  clock.sleep = [&](std::chrono::microseconds d) {
    std::lock_guard<std::mutex> lock(m);
    sleeps.push_back(d);
  };
  head_clock_install(clock);
  double x, y, angle, quality;
  bool result = false;
  EXPECT_EQ(vision->ActivateAndCalc(5, x, y, angle, quality, result), 0);
  EXPECT_TRUE(result);
  EXPECT_TRUE(sleeps.empty());
  // SetUp mounted "fake", which gave no pause above. With this word the same call asks for one
  // pause of 1000000 microseconds, that is one second.
  machine_conf.comizoa_mounted = "cmm";
  EXPECT_EQ(vision->ActivateAndCalc(5, x, y, angle, quality, result, 4), 0);
  EXPECT_EQ(sleeps, std::vector<std::chrono::microseconds>{std::chrono::microseconds(1000000)});
  // The installed sleep refers to locals of this test, so it has to go before they do.
  head_clock_reset();
  EXPECT_EQ(vision->scenario_text_now(), "socket_cell");
}

TEST_F(VisionCalc, MakeJobQueuesWithoutWaiting) {
  auto held = reply(200, kAnswer);
  // The delay keeps the answer outstanding while the job's fields are checked, which shows that
  // MakeJob filled them in itself.
  held.delay = std::chrono::milliseconds(500);
  service.answer_once("identity", held);
  vision->Use(3);
  auto job = vision->MakeJob(9);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->id, 9);
  EXPECT_EQ(job->module, "identity");
  EXPECT_EQ(job->name, "identity");
  EXPECT_EQ(job->capture.channels(), 1);
  // The wait hands back the same job. Its result and error are read only after this, when the
  // worker has finished with it.
  EXPECT_EQ(vision->WaitProcessed(job), job);
  EXPECT_TRUE(job->result);
  EXPECT_EQ(job->error, VJ_OK);
}

TEST_F(VisionCalc, ShowJobPutsTheImagesOnTheDisplayUnlessTheLiveViewRuns) {
  service.answer_always("identity", reply(200, kAnswer));
  vision->Use(3);
  auto job = vision->WaitProcessed(vision->MakeJob(3));
  // Connected after the calculation has ended, so its own result event is not recorded and the
  // codes below come from ShowJob alone.
  recorder rec(*vision);
  vision->ShowJob(job);
  EXPECT_EQ(rec.codes(), (std::vector<int>{VS_IMAGES, VS_RESULT}));
  EXPECT_EQ(result_of(rec.payloads(VS_RESULT).at(0)), (result_t{3.25, -2, 1.5, true, 0.05}));
  // Equal data pointers mean that the display shares the job's pixels instead of holding a copy.
  EXPECT_EQ(vision->GetLastCapture()->data, job->capture.data);
  EXPECT_EQ(vision->GetTemplate()->data, job->templ.data);

  vision->Activate(3);
  // Drops what the activation itself sent, so that the empty lists below speak for ShowJob only.
  rec.clear();
  log_capture log;
  vision->ShowJob(job);
  EXPECT_TRUE(log.contains("oops, timer is still on."));
  EXPECT_TRUE(rec.payloads(VS_IMAGES).empty());
  EXPECT_TRUE(rec.payloads(VS_RESULT).empty());
}

// A listener of VS_IMAGES reads the new images on ShowJob's own thread: it gets them, sharing
// the job's pixels, and ShowJob returns. Bounded, so that a hang fails the test.
TEST_F(VisionCalc, AListenerOfTheNewImagesReadsThem) {
  service.answer_always("identity", reply(200, kAnswer));
  vision->Use(3);
  auto job = vision->WaitProcessed(vision->MakeJob(3));
  // Shared with the thread, which a hang would leave behind.
  struct seen_t {
    // Optional, so that a listener that was not called can be told from one that received an empty
    // image.
    std::optional<cv::Mat> capture, templ;
    std::promise<void> shown;
  };
  auto seen = std::make_shared<seen_t>();
  // The slot lives inside the vision's own signal, so it holds the vision weakly; a shared pointer
  // there would keep the vision alive through itself.
  boost::signals2::scoped_connection conn =
      vision->sig.connect([seen, weak = std::weak_ptr<CKaVision>(vision)](sig_s<VISION_SIG> s) {
        const std::shared_ptr<CKaVision> v = weak.lock();
        if (s.code != VS_IMAGES || !v) return;
        seen->capture = v->GetLastCapture();
        seen->templ = v->GetTemplate();
      });
  std::future<void> shown = seen->shown.get_future();
  // Everything is captured by value as shared pointers, so the thread may outlive the test body if
  // it has to be left behind.
  std::thread shower([v = vision, job, seen] {
    v->ShowJob(job);
    seen->shown.set_value();
  });
  if (shown.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // FAIL returns from the test, and destroying a thread that is still joinable would terminate
    // the whole process.
    shower.detach();
    FAIL() << "ShowJob hangs in a listener that reads the images";
  }
  shower.join();
  ASSERT_TRUE(seen->capture && seen->templ);
  EXPECT_EQ(seen->capture->data, job->capture.data);
  EXPECT_EQ(seen->templ->data, job->templ.data);
}

// Activate, Use and Mute from several threads while the live view runs, calculations go on and
// other threads show jobs, read the capture, switch the light and set the size.
void stress(CKaVision& vision) {
  vision.Activate(5);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0}, calcs{0};
  std::vector<std::thread> threads;
  // The body is copied into its thread because the argument is gone once loop returns. The flag
  // and counters are taken by reference, which holds because the threads are joined before stress
  // returns.
  auto loop = [&](std::function<void()> body) {
    threads.emplace_back([&, body] {
      while (!stop) {
        try {
          body();
        } catch (const botex& e) {
          // A calculation may meet a binding that another thread just cleared.
          if (botex_payload(e)["info"].asString() != "vj==0") ++unexpected;
        } catch (...) {
          // Counted here because an exception leaving a thread function would terminate the
          // process.
          ++unexpected;
        }
      }
    });
  };
  loop([&] { vision.Activate(5); });
  loop([&] { vision.Use(4); });
  loop([&] { vision.Mute(); });
  loop([&] {
    // Counted before the call, so calculations that end in the permitted "vj==0" count too.
    ++calcs;
    vision.CalcAck(-1);
  });
  loop([&] {
    // MakeJob gives null when Mute has just cleared the binding, and then there is nothing to wait
    // for.
    if (auto job = vision.MakeJob(1)) vision.ShowJob(vision.WaitProcessed(job));
  });
  loop([&] {
    vision.GetLastCapture();
    vision.Light(true);
    vision.SetSize(64, 64);
  });
  EXPECT_TRUE(eventually([&] { return calcs >= 5; }));
  stop = true;
  std::atomic<bool> joined{false};
  // A join has no time limit, so a helper thread does the joining and this one waits for its flag.
  // Deadlocked threads cannot be ended, which leaves aborting as the only way out.
  std::thread joiner([&] {
    for (auto& t : threads) t.join();
    joined = true;
  });
  if (!eventually([&] { return joined.load(); }, std::chrono::seconds(60))) std::abort();  // a deadlock
  joiner.join();
  EXPECT_EQ(unexpected, 0);
  vision.Mute();
}

TEST_F(VisionCalc, ManyCallersEndWithoutDeadlock) {
  // Which scenario a calculation meets depends on how the threads interleave, so both names get a
  // fixed answer.
  service.answer_always("socket_cell", reply(200, kAnswer));
  service.answer_always("footprint", reply(200, kAnswer));
  stress(*vision);
}

TEST_F(VisionCalc, ManyCallersOnTheGxDriverEndWithoutDeadlock) {
  service.answer_always("socket_cell", reply(200, kAnswer));
  service.answer_always("footprint", reply(200, kAnswer));
  gx_start();
  open_cameras("usb", "usb");
  // As with the turned frame, the new factory takes effect only when the cameras are closed and
  // opened again, here for both of them.
  cam::new_camera = [](int id, uint32_t w, uint32_t h) -> std::unique_ptr<IAdvCam> {
    return std::make_unique<Mercurius>(id, w, h);
  };
  carried->Close();
  fixed->Close();
  carried->Open();
  fixed->Open();
  stress(*vision);
  // The cameras release their drivers first, then the library is closed, and only then unloaded,
  // since the drivers call into it.
  carried->Close();
  fixed->Close();
  if (GXCloseLib) GXCloseLib();
  api_mercurius_unload();
}

}  // namespace
}  // namespace vision_test
