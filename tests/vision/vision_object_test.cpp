// The vision object with its cameras: scenarios and light, the live view and its failures,
// training, the template scale and sizes, the images, and many threads on one object.
#include <thread>

#include <opencv2/imgproc.hpp>

#include "adv_cam_test_util.h"
#include "core/debug.h"
#include "support/camera/camera_libraries.h"
#include "vision/api_hv1351.h"
#include "vision/camera_hv1351.h"
#include "vision_fixture.h"

namespace vision_test {
namespace {

// Drives one vision object through its public calls and judges it from outside: a recorder
// collects the codes, states, frames, boxes and ends it announces, and a log capture holds the log
// records. Activating a scenario binds a template and a camera and starts a live view that ticks
// on its own, so the tests poll with eventually for what a tick produces and check at once what
// the call itself sets. Cameras, links and registry entries are replaced before Use or Activate,
// because binding is what picks them up. Mute, Close or a new activation ends the running live
// view.
constexpr int kError = 4;  // the log's error severity
constexpr int kFatal = 5;

// The severity has to match exactly, so a fatal record does not count as an error. Returning a
// count rather than a yes lets a test demand that something was logged exactly once.
int records_at(const log_capture& log, int severity, const std::string& text) {
  int n = 0;
  for (const auto& r : log.records())
    if (r.severity == severity && r.message.find(text) != std::string::npos) ++n;
  return n;
}

// A dropped timer's wait ends cancelled, or, when it had expired just before, finds its timer
// gone: either way the end is announced.
bool ended_by_reset(const log_capture& log) {
  return log.contains("this timer is cancelled.") || log.contains("someone resets the timer.");
}

// Samples the centre pixel alone, row 256 and column 256 of a 512 by 512 image, in OpenCV's blue,
// green, red order. The image must have three 8-bit channels, since at<cv::Vec3b> reads it as
// such.
bool pixel_is(const cv::Mat& image, uchar b, uchar g, uchar r) {
  const cv::Vec3b p = image.at<cv::Vec3b>(image.rows / 2, image.cols / 2);
  return p[0] == b && p[1] == g && p[2] == r;
}

using VisionScenarios = VisionFixture;

// Scenarios 4 and 9 share the fixed camera. The second row therefore shows that the driver is
// configured again with the new name and does not keep the one of the row before.
TEST_F(VisionScenarios, EachScenarioBindsItsCameraAndConfiguresIt) {
  open_cameras("usb", "usb");
  struct row {
    int scenario;
    const char* camera;
    // A pointer to member lets the table name a driver without an object; the row reads whatever
    // driver the fixture holds when it runs.
    std::shared_ptr<scripted_cam> VisionFixture::*driver;
  };
  for (const row& r : {row{4, "Fixed", &VisionFixture::fixed_driver}, row{9, "Fixed", &VisionFixture::fixed_driver},
                       row{5, "Carried", &VisionFixture::carried_driver}}) {
    SCOPED_TRACE(r.scenario);
    recorder rec(*vision);
    EXPECT_EQ(vision->Activate(r.scenario), 0);
    EXPECT_EQ((this->*r.driver)->configured().back(), scenario_name(r.scenario));
    // The recorder is new in each row, so entry 0 is this activation's state. at() throws when
    // none arrived, which fails the test instead of reading past the end.
    const auto [bound, templ_name, camera_name, w, h, sx, sy] = state_of(rec.payloads(VS_STATE).at(0));
    EXPECT_TRUE(bound);
    EXPECT_EQ(templ_name, scenario_name(r.scenario));
    EXPECT_EQ(camera_name, r.camera);
  }
}

TEST_F(VisionScenarios, ActivateBindsLightsAndReportsThenScenarioNoneEndsTheLiveView) {
  // Created before the first activation, so that payload 0 belongs to scenario 5 and payload 1 to
  // the reset below.
  recorder rec(*vision);
  log_capture log;
  EXPECT_EQ(vision->Activate(5), 0);
  // Read without polling: the state has to be announced before Activate returns.
  EXPECT_EQ(state_of(rec.payloads(VS_STATE).at(0)),
            (state_t{true, "socket_cell", "Carried", 180, 180, 0.025, 0.025}));
  EXPECT_TRUE(carried->IsLightOn());
  EXPECT_FALSE(fixed->IsLightOn());
  EXPECT_TRUE(vision->IsLit());
  EXPECT_FALSE(vision->CurrentScenario().has_value());

  // The live view of scenario 5 ends with the reset: its cancelled wait announces it.
  EXPECT_EQ(vision->Activate(0), 0);
  EXPECT_FALSE(carried->IsLightOn());
  EXPECT_FALSE(vision->IsLit());
  EXPECT_EQ(state_of(rec.payloads(VS_STATE).at(1)),
            (state_t{false, "N/A", "N/A", 0, 0, 0.0, 0.0}));
  // The new live view's first tick finds no camera.
  ASSERT_TRUE(eventually([&] { return log.contains("no camera registered.") && rec.ends >= 2; }));
  // The reset came before the first wait of scenario 5 had run out, and the second view had no
  // camera, so two ends were announced without a single frame.
  EXPECT_EQ(rec.frame_count(), 0u) << "no tick with a camera ran";
  // Scenario 0 is a valid choice and reads "none"; after a refused number the text is "N/A".
  EXPECT_EQ(vision->scenario_text_now(), "none");
}

// The two calls differ in their order. Activate resets first and looks the number up afterwards,
// so a bad number leaves the light off and nothing bound; Use looks it up first and keeps the
// earlier binding.
TEST_F(VisionScenarios, InvalidScenariosChangeNothingButTheReset) {
  EXPECT_EQ(vision->Activate(5), 0);
  recorder rec(*vision);
  for (int bad : {11, -1}) {
    SCOPED_TRACE(bad);
    // Each round starts from a lit and bound object, otherwise the checks below could pass on what
    // the round before left behind.
    EXPECT_EQ(vision->Activate(5), 0);
    // Drops the state of the good activation, so the empty list at the end of the round speaks for
    // the bad call alone.
    rec.clear();
    EXPECT_TRUE(expect_botex(BE_GENERIC, "no such scenario", [&] { vision->Activate(bad); }));
    EXPECT_FALSE(carried->IsLightOn());
    EXPECT_FALSE(vision->IsLit());
    EXPECT_TRUE(vision->GetVisiton().expired());
    EXPECT_EQ(vision->scenario_text_now(), "N/A");
    EXPECT_TRUE(rec.payloads(VS_STATE).empty());
  }
  // Use of an invalid scenario fails before any change.
  vision->Use(4);
  rec.clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "no such scenario", [&] { vision->Use(11); }));
  EXPECT_EQ(vision->scenario_text_now(), "footprint");
  EXPECT_EQ(vision->GetVisiton().lock()->name(), "footprint");
  EXPECT_TRUE(rec.payloads(VS_STATE).empty());
}

TEST_F(VisionScenarios, MuteAnnouncesScenarioNoneThenTheStateAndEndsTheLiveView) {
  EXPECT_EQ(vision->Activate(5), 0);
  // Starts listening only now, which keeps the activation's own state out of the exact code list
  // below.
  recorder rec(*vision);
  EXPECT_EQ(vision->Mute(), 0);
  EXPECT_EQ(rec.codes(), (std::vector<int>{-1, VS_STATE}));
  EXPECT_EQ(state_of(rec.payloads(VS_STATE).at(0)),
            (state_t{false, "N/A", "N/A", 0, 0, 0.0, 0.0}));
  EXPECT_FALSE(carried->IsLightOn());
  // The end comes from the cancelled wait and not from Mute itself, so it may arrive a little
  // after Mute has returned.
  EXPECT_TRUE(eventually([&] { return rec.ends == 1; }));
  // Close does the same.
  rec.clear();
  // Nothing is bound any more at this point; the two announcements are made all the same.
  vision->Close();
  EXPECT_EQ(rec.codes(), (std::vector<int>{-1, VS_STATE}));
}

TEST_F(VisionScenarios, ActivateAsyncRunsOnItsOwnThreadAndLogsAFailure) {
  log_capture log;
  recorder rec(*vision);
  vision->ActivateAsync(5);
  ASSERT_TRUE(eventually([&] { return rec.payloads(VS_STATE).size() == 1; }));
  EXPECT_EQ(vision->scenario_text_now(), "socket_cell");
  // The light is polled for separately, since the state may be announced before the light is on.
  EXPECT_TRUE(eventually([&] { return vision->IsLit(); }));
  // Nobody receives the failure: it is logged, and the process goes on.
  vision->ActivateAsync(11);
  // One failure leaves more than one error record. The reset precedes the lookup of the number, so
  // once these are in the log the checks below need no wait.
  ASSERT_TRUE(eventually([&] { return records_at(log, kError, "no such scenario") >= 2; }));
  EXPECT_EQ(vision->scenario_text_now(), "N/A");
  EXPECT_FALSE(vision->IsLit());
}

TEST_F(VisionScenarios, LightFollowsTheBoundCameraOnly) {
  // With no camera bound the call has no effect, even though the carried camera exists and is
  // open.
  vision->Light(true);
  EXPECT_FALSE(vision->IsLit());
  EXPECT_FALSE(carried->IsLightOn());
  vision->Use(4);
  vision->Light(true);
  EXPECT_TRUE(fixed->IsLightOn());
  EXPECT_TRUE(vision->IsLit());
  vision->Light(false);
  EXPECT_FALSE(fixed->IsLightOn());
}

// ---- live view ----

using VisionLiveView = VisionFixture;

TEST_F(VisionLiveView, FramesKeepComingWithTheTemplateScale) {
  recorder rec(*vision);
  vision->Activate(5);
  // Three frames rather than one show that a tick starts the next wait itself.
  ASSERT_TRUE(eventually([&] { return rec.frame_count() >= 3; }));
  const auto f = rec.last_frame();
  EXPECT_EQ(f.capture.size(), cv::Size(512, 512));
  EXPECT_EQ(f.capture.type(), CV_8UC3);
  EXPECT_EQ(f.templ.size(), cv::Size(180, 180));
  EXPECT_EQ(f.scale, cv::Point2d(0.025, 0.025));
  ASSERT_TRUE(vision->GetLastCapture().has_value());
  EXPECT_EQ(vision->GetLastCapture()->size(), cv::Size(512, 512));
  // No end so far means that the view is still running when the test is done with it.
  EXPECT_EQ(rec.ends, 0);
}

TEST_F(VisionLiveView, ActivatingAgainEndsTheFirstLiveViewOnly) {
  recorder rec(*vision);
  log_capture log;
  vision->Activate(5);
  ASSERT_TRUE(eventually([&] { return rec.frame_count() >= 1; }));
  vision->Activate(5);
  ASSERT_TRUE(eventually([&] { return ended_by_reset(log) && rec.ends == 1; }));
  // Counted after the first view has ended, so further frames can only come from the second: with
  // 4 seen here, the next line waits for 7.
  const size_t seen = rec.frame_count();
  ASSERT_TRUE(eventually([&] { return rec.frame_count() >= seen + 3; }));
  EXPECT_EQ(rec.ends, 1);
}

TEST_F(VisionLiveView, UseDuringTheLiveViewSwitchesTheCameraNotTheLight) {
  open_cameras("usb", "usb");
  recorder rec(*vision);
  vision->Activate(5);
  // The frame count is tested first because there is no last frame before the first tick. The
  // cameras' pictures differ in blue, 200 for the carried one and 20 for the fixed one, which
  // tells below whose picture a frame holds.
  ASSERT_TRUE(eventually([&] { return rec.frame_count() >= 1 && pixel_is(rec.last_frame().capture, 200, 50, 50); }));
  // Use binds without touching the light or the running view. The next tick simply finds the other
  // camera, so no end is announced.
  vision->Use(4);
  EXPECT_TRUE(carried->IsLightOn());
  EXPECT_FALSE(fixed->IsLightOn());
  ASSERT_TRUE(eventually([&] { return pixel_is(rec.last_frame().capture, 20, 50, 50); }));
  EXPECT_GT(fixed_driver->grabs, 0);
  EXPECT_EQ(rec.ends, 0);
}

TEST_F(VisionLiveView, ATickWithoutTemplateShowsThePlaceholderAndKeepsTheSizes) {
  visiton_release();  // no registry entry: nothing to bind
  recorder rec(*vision);
  vision->Activate(5);
  // Differs from the placeholder's 512 by 512, so a tick that took its sizes from the placeholder
  // would show in GetSize.
  vision->SetSize(64, 48);
  ASSERT_TRUE(eventually([&] { return rec.frame_count() >= 1; }));
  const auto templ = vision->GetTemplate();
  ASSERT_TRUE(templ.has_value());
  EXPECT_EQ(templ->size(), cv::Size(512, 512));
  EXPECT_TRUE(pixel_is(*templ, 128, 0, 0));
  // Without a template there is no scale to send, and the frame carries 1.0 for both axes.
  EXPECT_EQ(rec.last_frame().scale, cv::Point2d(1.0, 1.0));
  int32_t w = 0, h = 0;
  vision->GetSize(w, h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(64, 48));
}

// The three rows are the three ways an exception is handled. A botex keeps the plain caption, a
// standard exception gives its own text under the failure caption, and anything else gets a fixed
// text there.
TEST_F(VisionLiveView, AFailingGrabEndsTheLiveViewWithABoxAndKeepsTheBindings) {
  struct row {
    grab_mode mode;
    std::string text, caption;
  };
  for (const row& r : {row{grab_mode::botex, "snapshot fault", "Kestrane/tq camera"},
                       row{grab_mode::standard, "sensor unplugged", "Kestrane/tq camera failure."},
                       row{grab_mode::unknown, "unknown exception", "Kestrane/tq camera failure."}}) {
    SCOPED_TRACE(r.text);
    // Opened again for each row, so the grab count checked below starts from zero.
    open_cameras("usb", "usb");
    recorder rec(*vision);
    log_capture log;
    // Set before Activate, so that the very first grab fails and exactly one is counted.
    carried_driver->mode = r.mode;
    vision->Activate(5);
    ASSERT_TRUE(eventually([&] { return rec.ends == 1; }));
    const auto boxes = rec.all_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, r.caption);
    // A botex shows its translated message, which carries the thrower's text.
    EXPECT_TRUE(boxes[0].second == r.text || boxes[0].second.find("\n" + r.text) != std::string::npos)
        << boxes[0].second;
    // The record quotes the text, its line breaks escaped.
    EXPECT_EQ(records_at(log, kError, "Carried, " + log_quote_text(boxes[0].second)), 1);
    // No further tick: the grab count stays.
    EXPECT_TRUE(ended_by_reset(log));
    const int grabs = carried_driver->grabs;
    EXPECT_EQ(grabs, 1);
    // Only the view has ended: the scenario text, the light and the template are as Activate left
    // them.
    EXPECT_EQ(vision->scenario_text_now(), "socket_cell");
    EXPECT_TRUE(vision->IsLit());
    EXPECT_FALSE(vision->GetVisiton().expired());
    // The bindings outlive the failure, so each row has to undo its own before the next one
    // starts.
    vision->Mute();
  }
}

// The live view on an HV camera of the stand-in that stops answering: the tick's grab fails
// within the driver's wait and ends the live view with a box, so the calls that wait for the
// tick's locks return, and a calculation on the still silent camera fails at once with the
// reason. (The calls run on a thread of the test's: a tick that never returns fails the test.)
TEST_F(VisionLiveView, ASilentHvCameraEndsTheLiveViewAndLeavesTheObjectFree) {
  const hv_snap_wait_short short_wait;
  const std::string reason = "Failed to capture image: the camera does not answer.";
  hv_start();
  // Open gets its driver through this hook, so the hook and the configured camera type have to be
  // in place before it. The links are installed after the new camera object exists, as the vision
  // would otherwise bind the fixture's earlier one.
  cam::new_camera = [](int id, uint32_t width, uint32_t height) { return hv::new_camera(id, width, height); };
  machine_conf.camera_carried_mounted = "usb";
  carried = std::make_shared<CKaCarriedCamera>();
  carried->Open();
  install_links();
  recorder rec(*vision);
  // Silenced only after Open, so the first request left without an answer is the tick's snapshot.
  hv_control(R"({"op": "silent", "device": 1, "on": true})");
  vision->Activate(5);
  // The tick is inside the grab, holding the live view's locks.
  ASSERT_TRUE(eventually([] { return hv_journal("HVSnapShot").size() == 1; }));
  std::atomic<bool> returned{false};
  // The flag is set last and so stands for all three calls; one that stays blocked keeps it false.
  std::thread caller([&] {
    vision->Light(true);
    vision->IsLit();
    vision->Mute();
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return returned.load(); }, std::chrono::seconds(20)));
  if (!returned) hv_control(R"({"op": "reset"})");  // frees the snapshot, so the join ends
  caller.join();
  EXPECT_TRUE(eventually([&] { return rec.ends >= 1; }));
  const auto boxes = rec.all_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].second.find(reason), std::string::npos) << boxes[0].second;

  // Mute has unbound the camera. Use binds it again without starting a live view, which leaves
  // Snap as the only call that could ask for a picture.
  vision->Use(5);
  EXPECT_TRUE(expect_botex(BE_GENERIC, reason, [&] { vision->Snap(1); }));
  EXPECT_EQ(hv_journal("HVSnapShot").size(), 1u) << "the camera is not asked again while silent";
  vision->Mute();
  // Cleanup runs backwards: the camera answers again, is then closed, and the library it uses is
  // unloaded last.
  hv_control(R"({"op": "silent", "device": 1, "on": false})");
  carried->Close();
  api_hv1351_unload();
}

TEST_F(VisionLiveView, AWebcamWithoutDeviceFailsTheGrabAsABotex) {
  open_cameras("webcam", "fake");
  recorder rec(*vision);
  log_capture log;
  vision->Activate(5);
  ASSERT_TRUE(eventually([&] { return rec.ends == 1; }));
  ASSERT_EQ(rec.all_boxes().size(), 1u);
  // The caption without "failure." is the one a botex gets, so the missing device was reported as
  // a botex and not as a plain standard exception.
  EXPECT_EQ(rec.all_boxes()[0].first, "Kestrane/tq camera");
  EXPECT_EQ(records_at(log, kError, "Carried, " + log_quote_text(rec.all_boxes()[0].second)), 1);
}

TEST_F(VisionLiveView, ACameraWithoutDriverEndsTheLiveViewAsAMissingOne) {
  // The camera object stays linked and only its driver is gone; the tick treats this like no
  // camera at all.
  carried->Close();
  recorder rec(*vision);
  log_capture log;
  vision->Activate(5);
  ASSERT_TRUE(eventually([&] { return rec.ends == 1 && log.contains("no camera registered."); }));
  EXPECT_EQ(rec.frame_count(), 0u);
}

TEST_F(VisionLiveView, AReleasedObjectIsNotTouchedByItsPendingWait) {
  recorder rec(*vision);
  log_capture log;
  vision->Activate(5);
  std::weak_ptr<CKaVision> weak = vision;
  vision.reset();
  // The fixture held the last owning pointer, so expiry here proves that the pending wait does not
  // keep the object alive.
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(eventually([&] { return rec.ends == 1; }));
  // Which text appears depends on the moment of release: a wait still pending is cancelled, while
  // one that had just run out finds the object gone.
  EXPECT_TRUE(log.contains("this timer is cancelled.") || log.contains("the vision object is gone."));
}

// ---- training ----

using VisionTraining = VisionFixture;

TEST_F(VisionTraining, WithoutCameraOrTemplateTheOperatorIsTold) {
  recorder rec(*vision);
  // Camera and template are both missing here, and the box names the camera, so that check comes
  // first.
  EXPECT_EQ(vision->Train(), -1);
  // Bound template, no camera object.
  vision_links_install({});
  // Binds the template of scenario 3 while no camera is linked.
  vision->Use(3);
  EXPECT_EQ(vision->Train(), -1);
  // Bound camera, no template.
  open_cameras("fake", "fake");
  visiton_release();
  vision->Use(3);
  EXPECT_EQ(vision->Train(), -1);
  EXPECT_EQ(rec.all_boxes(), (std::vector<std::pair<std::string, std::string>>{
                                 {"vision error", "oops, no camera registered."},
                                 {"vision error", "oops, no camera registered."},
                                 {"vision error", "oops, no visiton registered."}}));
}

TEST_F(VisionTraining, TheSetSizeCutsTheTemplateUntilTheNextBinding) {
  vision->Use(3);
  vision->SetSize(64, 48);
  EXPECT_EQ(vision->Train(), 0);
  const cv::Mat stored = visiton_identity()->templ();
  // Width comes first in cv::Size. The stored picture is a 64 by 48 cut of the frame, reduced to
  // one grey channel.
  EXPECT_EQ(stored.size(), cv::Size(64, 48));
  EXPECT_EQ(stored.channels(), 1);
  // The vision's bound copy is replaced as well, without a new Use.
  EXPECT_EQ(vision->GetTemplate()->size(), cv::Size(64, 48));
  // Stored under both keys of the layout too: a fresh entry reads the same image.
  visiton_t fresh("identity");
  EXPECT_EQ(fresh.templ().size(), cv::Size(64, 48));
  int32_t w = 0, h = 0;
  vision->GetSize(w, h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(64, 48));
  // Binding again reads the sizes from the new image.
  vision->SetSize(30, 20);
  vision->Use(3);
  vision->GetSize(w, h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(64, 48));
}

TEST_F(VisionTraining, AFailedCameraTrainingIsLoggedAndShown) {
  vision->Use(3);
  vision->SetSize(64, 48);
  // Closed after Use, so a camera is still bound and Train gets past its check for one; the
  // failure then comes from the camera.
  carried->Close();  // without a driver the camera answers -1
  recorder rec(*vision);
  log_capture log;
  // Copying a cv::Mat shares its pixels, so an equal data pointer at the end shows that the
  // template was not replaced. Holding this copy also keeps the buffer from being freed and its
  // address used again.
  const cv::Mat before = visiton_identity()->templ();
  EXPECT_EQ(vision->Train(), -1);
  for (const char* text : {"train failed.", "camera: Carried", "visionee: identity", "x: 64", "y: 48"})
    EXPECT_EQ(records_at(log, kError, text), 1) << text;
  EXPECT_EQ(rec.all_boxes(),
            (std::vector<std::pair<std::string, std::string>>{{"vision error", "oops, failed to train."}}));
  EXPECT_EQ(visiton_identity()->templ().data, before.data);
}

TEST_F(VisionTraining, ACropLargerThanTheFrameFailsInTheImageLibrary) {
  vision->Use(3);
  // The frame is 512 pixels wide, so a cut of 600 does not fit. OpenCV's exception leaves Train as
  // it is; there is no -1 here.
  vision->SetSize(600, 48);
  EXPECT_NE(thrown_what<cv::Exception>([&] { vision->Train(); }), "<no exception>");
}

// ---- scale, sizes and images ----

using VisionScale = VisionFixture;

TEST_F(VisionScale, RatioIsStoredAndConvertsOffsets) {
  vision->Use(3);
  EXPECT_EQ(vision->UseRatio({0.12345, 0.2}), 0);
  env.rows_like("identity.scale");
  EXPECT_EQ(env.column("SELECT value FROM settings WHERE name = 'identity.scale';"),
            std::vector<std::string>{"0.123 0.200"});
  visiton_pair ratio;
  EXPECT_EQ(vision->GetRatio(&ratio), 0);
  // The object keeps the full value, while the stored text above is rounded to three decimals.
  EXPECT_EQ(ratio, visiton_pair(0.12345, 0.2));
  EXPECT_EQ(vision->GetRatio(nullptr), -1);

  vision->UseRatio({0.06, 0.06});
  visiton_pair mm;
  EXPECT_EQ(vision->ToMm({10, -4}, &mm), 0);
  // 10 times 0.06 is 0.6 and -4 times 0.06 is -0.24. 0.06 has no exact binary form, hence the
  // tolerance.
  EXPECT_NEAR(mm.first, 0.6, 1e-9);
  EXPECT_NEAR(mm.second, -0.24, 1e-9);
}

TEST_F(VisionScale, MissingTemplateFailsMissingCameraIsOnlyLogged) {
  log_capture log;
  visiton_pair out;
  for (auto call : std::vector<std::function<void()>>{[&] { vision->UseRatio({1, 1}); },
                                                      [&] { vision->GetRatio(&out); },
                                                      [&] { vision->ToMm({1, 1}, &out); }})
    EXPECT_TRUE(expect_botex(BE_VISION, "check pVisiton failed. ", call));
  // Each of the three calls logs the missing camera and goes on, and only then throws for the
  // missing template.
  EXPECT_EQ(records_at(log, kFatal, "check pCamera failed. "), 3);

  // A template bound without a camera object: the record, and the call works.
  vision_links_install({});
  vision->Use(3);
  // Starts the count afresh: UseRatio and ToMm below add one record each.
  log.clear();
  EXPECT_EQ(vision->UseRatio({0.5, 0.25}), 0);
  EXPECT_EQ(vision->ToMm({2, 4}, &out), 0);
  // 2 times 0.5 and 4 times 0.25 are both exactly 1, so plain equality is enough.
  EXPECT_EQ(out, visiton_pair(1.0, 1.0));
  EXPECT_EQ(records_at(log, kFatal, "check pCamera failed. "), 2);
}

TEST_F(VisionScale, ImagesArePlaceholdersOrDeepCopies) {
  const cv::Mat a = vision->CaptureImage(), b = vision->CaptureImage();
  EXPECT_EQ(a.size(), cv::Size(512, 512));
  EXPECT_TRUE(pixel_is(a, 128, 0, 0));
  // Different buffers: drawing on one returned placeholder cannot change another.
  EXPECT_NE(a.data, b.data);
  const cv::Mat t = vision->TemplateImage(), u = vision->TemplateImage();
  EXPECT_EQ(t.size(), cv::Size(128, 128));
  EXPECT_TRUE(pixel_is(t, 128, 0, 0));
  EXPECT_NE(t.data, u.data);
  // The placeholders are made for the caller and not kept, so the optional getters still report
  // nothing.
  EXPECT_FALSE(vision->GetLastCapture().has_value());
  EXPECT_FALSE(vision->GetTemplate().has_value());

  vision->Use(5);
  const auto shared = vision->GetTemplate();
  ASSERT_TRUE(shared.has_value());
  // GetTemplate hands out the shared pixels, and writing to them would change the bound template.
  // TemplateImage is the call for a picture the caller may alter.
  EXPECT_EQ(vision->GetTemplate()->data, shared->data);
  EXPECT_NE(vision->TemplateImage().data, shared->data);
  EXPECT_EQ(vision->TemplateImage().size(), cv::Size(180, 180));
  // The bound copy is the vision's own, not the registry's.
  EXPECT_NE(visiton_socket_cell()->templ().data, shared->data);
}

// ---- many threads ----

TEST_F(VisionFixture, ThreadsOnOneObjectEndWithoutDeadlock) {
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  // The body is copied because the lambda passed in is a temporary, while stop and unexpected are
  // shared by reference and outlive the joined threads. An exception leaving a thread function
  // would end the process, so it is counted instead.
  auto guarded = [&](auto body) {
    return [&, body] {
      while (!stop) {
        try {
          body();
        } catch (...) {
          ++unexpected;
        }
      }
    };
  };
  recorder rec(*vision);
  vision->Activate(5);
  // Together the threads bind, switch, unbind, read and light the same object while its live view
  // ticks, so its locks are taken in many different interleavings.
  threads.emplace_back(guarded([&] { vision->Activate(5); }));
  threads.emplace_back(guarded([&] { vision->Use(4); }));
  threads.emplace_back(guarded([&] { vision->Mute(); }));
  threads.emplace_back(guarded([&] {
    vision->GetLastCapture();
    vision->GetTemplate();
    vision->CaptureImage();
  }));
  threads.emplace_back(guarded([&] {
    vision->Light(true);
    vision->IsLit();
    vision->SetSize(64, 64);
    vision->scenario_text_now();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  std::atomic<int> joined{0};
  // join has no time limit. Joining on a helper thread lets the test watch a flag and give up
  // after 60 seconds.
  std::thread joiner([&] {
    for (auto& t : threads) t.join();
    joined = 1;
  });
  const bool done = eventually([&] { return joined == 1; }, std::chrono::seconds(60));
  if (!done) std::abort();  // a deadlock: no use waiting for the join
  joiner.join();
  EXPECT_EQ(unexpected, 0);
  // A live view may still be running, depending on which thread acted last.
  vision->Mute();
}

}  // namespace
}  // namespace vision_test
