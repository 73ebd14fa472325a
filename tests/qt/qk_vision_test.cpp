// The vision object on a machine with both cameras on the library stand-in and the matching
// service's stand-in: the template refresh after each command, the two calculation bodies,
// their failures, a scenario the vision does not know, and the capture provider's overlay with
// the template record's reference square.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QSignalSpy>

#include "ktask.h"
#include "engine/service_fixture.h"
#include "machine/ka_avatar.h"
#include "qk_fixture.h"
#include "qk_vision.h"
#include "support/wait.h"
#include "v9_proxy.h"
#include "vision/ka_vision.h"
#include "vision/visiton_t.h"

namespace {

// Gives each test a simulated machine, a proxy and a vision object. A test passes a command to
// record to get the signals it caused, and calls settle when it also needs the final status on the
// proxy.
struct vision_page : ::testing::Test {
  vision_page() { proxy_set_pointer(&proxy); }
  // Tasks end and their queued statuses are delivered before the pointer is cleared, since the
  // proxy is destroyed right after this body.
  ~vision_page() override {
    ktask_wait_all();
    QCoreApplication::processEvents();
    proxy_set_pointer(nullptr);
  }
  // The vision object's signals in the order they came, as names.
  std::vector<std::string> record(const std::function<void()>& command) {
    // The listeners hold a reference to this local list, so they must be disconnected before the
    // function returns.
    std::vector<std::string> seen;
    std::vector<QMetaObject::Connection> c;
    // Generic because the signals differ in their parameters; the inner lambda takes none and so
    // fits each of them. The direct connection notes the name during the emission, even from a
    // task's thread, without waiting for the event loop.
    auto watch = [&](auto signal, const char* name) {
      c.push_back(QObject::connect(&vision, signal, &vision, [&seen, name] { seen.push_back(name); },
                                   Qt::DirectConnection));
    };
    watch(&QkVision::templ_x_changed, "templ_x");
    watch(&QkVision::templ_y_changed, "templ_y");
    watch(&QkVision::templ_changed, "templ");
    watch(&QkVision::x_changed, "x");
    watch(&QkVision::y_changed, "y");
    watch(&QkVision::a_changed, "a");
    watch(&QkVision::q_changed, "q");
    watch(&QkVision::r_changed, "r");
    watch(&QkVision::new_result, "new_result");
    command();
    // A calculation emits from its task, so the list is complete only once the task has ended.
    ktask_wait_all();
    for (auto& connection : c) QObject::disconnect(connection);
    return seen;
  }
  // Waits until the proxy has the status of the task that ended.
  void settle() {
    // Two dots are the detail of a running task. Both endings replace them, success with three
    // dots and failure with its reason, so this wait serves either outcome.
    EXPECT_TRUE(eventually([&] {
      QCoreApplication::processEvents();
      return proxy.detail() != "..";
    }));
  }

  QGuiApplication& app = qk_test::application();
  // Declared before the vision object, so the machine is up when that is built and is still there
  // when it is destroyed.
  service_test::service_machine machine{{}, machine_test::card::sim, true};
  v9_proxy proxy;
  QkVision vision;
};

// A refresh announces the two sizes first and then the template itself.
const std::vector<std::string> refresh{"templ_x", "templ_y", "templ"};

TEST_F(vision_page, EachTemplateCommandRefreshesTheSizeFromTheTemplate) {
  auto part = ka_vision();
  ASSERT_TRUE(part);
  EXPECT_EQ(record([&] { vision.use(CKaVision::cpk_mark); }), refresh);
  const auto templ = part->GetTemplate();
  // With no template the refresh is expected to store 0 for both sizes.
  EXPECT_EQ(vision.get_templ_x(), templ ? templ->cols : 0);
  EXPECT_EQ(vision.get_templ_y(), templ ? templ->rows : 0);

  // A 200 × 120 crop trained (the size holds until the next binding), then read back by each
  // command.
  EXPECT_EQ(record([&] { vision.activateCamera(CKaVision::cpk_mark); }), refresh);
  vision.set_templ_x(200);
  vision.set_templ_y(120);
  // Setting the fields alone does not reach the part; update hands the size over, as GetSize
  // confirms.
  vision.update();
  int32_t w = 0, h = 0;
  part->GetSize(w, h);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 120);
  // A deliberately wrong width: reading 200 afterwards proves that the command fetched the size
  // from the template and did not just leave the field alone. The same trick is repeated before
  // use and activateCamera.
  vision.set_templ_x(1);
  EXPECT_EQ(record([&] { vision.train(); }), refresh);
  EXPECT_EQ(vision.get_templ_x(), 200);
  EXPECT_EQ(vision.get_templ_y(), 120);
  vision.mute();
  vision.set_templ_x(1);
  EXPECT_EQ(record([&] { vision.use(CKaVision::cpk_mark); }), refresh);
  EXPECT_EQ(vision.get_templ_x(), 200);
  vision.set_templ_x(1);
  vision.activateCamera(CKaVision::cpk_mark);
  EXPECT_EQ(vision.get_templ_x(), 200);
  EXPECT_EQ(vision.get_templ_y(), 120);
  EXPECT_TRUE(vision.lit());
  vision.light(false);
  EXPECT_FALSE(vision.lit());
}

TEST_F(vision_page, CalculationsStoreTheirResultAndTellThePageOneWayOrTheOther) {
  vision.use(CKaVision::cpk_mark);
  machine.vision.answer_always("cpk_mark", service_test::match(0, 0, true, 0.75));
  // calc announces each field separately and emits no new_result; new_calc below does the reverse.
  EXPECT_EQ(record([&] { vision.calc(); }), (std::vector<std::string>{"x", "y", "a", "q", "r"}));
  settle();
  EXPECT_EQ(proxy.detail().toStdString(), "...");
  EXPECT_DOUBLE_EQ(vision.get_q(), 0.75);
  EXPECT_TRUE(vision.get_r());

  QSignalSpy result(&vision, &QkVision::new_result);
  machine.vision.answer_always("cpk_mark", service_test::match(0, 0, false, 0.25));
  EXPECT_EQ(record([&] { vision.new_calc(7); }), std::vector<std::string>{"new_result"});
  ASSERT_EQ(result.count(), 1);
  // Arguments 3, 4 and 5 of new_result are the quality, the verdict and the caller's number.
  EXPECT_DOUBLE_EQ(result.at(0).at(3).toDouble(), 0.25);
  EXPECT_FALSE(result.at(0).at(4).toBool());
  EXPECT_EQ(result.at(0).at(5).toLongLong(), 7);
  EXPECT_DOUBLE_EQ(vision.get_q(), 0.25);
  // The 7 given to new_calc travels only in the signal; the stored id stays 0, while the quality
  // is stored as well.
  EXPECT_EQ(vision.get_id(), 0);

  // A failing calculation stores and tells nothing; the proxy shows why.
  peersim::answer broken;
  // The service closes the connection in place of an answer, which makes the calculation fail.
  broken.act = peersim::answer::action::close;
  machine.vision.answer_always("cpk_mark", broken);
  qk_test::message_capture messages;
  EXPECT_EQ(record([&] { vision.calc(); }), std::vector<std::string>{});
  settle();
  EXPECT_NE(proxy.title().toStdString(), ".");
  EXPECT_FALSE(messages.criticals().empty());
  // Still the 0.25 of the calculation before, so the failure has not overwritten the last result.
  EXPECT_DOUBLE_EQ(vision.get_q(), 0.25);
}

TEST_F(vision_page, AnUnknownScenarioIsReportedAndChangesNothing) {
  vision.use(CKaVision::cpk_mark);
  const long x = vision.get_templ_x();
  qk_test::message_capture messages;
  // No template signals at all: the refusal comes before any refresh.
  EXPECT_EQ(record([&] { vision.use(99); }), std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return proxy.detail().contains("no such scenario");
  })) << proxy.detail().toStdString();
  EXPECT_EQ(vision.get_templ_x(), x);
  // Both numbers fit into 32 bits, so a range check alone would let them through; they have to be
  // refused as scenarios.
  vision.activateCamera(-7);
  vision.activateCamera(2147483647L);
  EXPECT_EQ(vision.get_templ_x(), x);
}

TEST_F(vision_page, TheCaptureShowsTheTemplateOutlineCentredInBlue) {
  vision.activateCamera(CKaVision::cpk_mark);
  auto part = ka_vision();
  // The overlay needs a picture to be drawn on, so the first capture is awaited.
  ASSERT_TRUE(eventually([&] { return part->GetLastCapture().has_value(); }));
  vision.set_templ_x(64);
  vision.set_templ_y(48);
  vision.update();
  Capture capture;
  QSize size;
  const QImage image = capture.requestPixmap("3", &size, QSize(0, 0)).toImage();
  const cv::Mat source = part->CaptureImage();
  ASSERT_EQ(size, QSize(source.cols, source.rows));
  // Top left corner of the centred outline. For a 640 × 480 picture this gives (640 - 64) / 2 =
  // 288 and (480 - 48) / 2 = 216; the far corner is at +63 and +47 because the first pixel counts.
  const int x0 = (source.cols - 64) / 2, y0 = (source.rows - 48) / 2;
  // A single-channel picture cannot hold blue, so the overlay is white there.
  const QRgb overlay = source.channels() == 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 255);
  for (auto [x, y] : {std::pair{x0, y0}, {x0 + 63, y0}, {x0, y0 + 47}, {x0 + 63, y0 + 47}})
    EXPECT_EQ(image.pixel(x, y), overlay) << x << "," << y;
  // The size pointer may be null. A requested size of 0 × 0 or an invalid QSize yields the
  // picture's own size, while 300 × 300 is met exactly.
  EXPECT_EQ(capture.requestPixmap("4", nullptr, QSize(0, 0)).size(), size);
  EXPECT_EQ(capture.requestPixmap("4", &size, QSize(300, 300)).size(), QSize(300, 300));
  EXPECT_EQ(capture.requestPixmap("4", &size, QSize()).size(), QSize(source.cols, source.rows));
  Templ templ;
  const auto t = part->GetTemplate();
  ASSERT_TRUE(t);
  EXPECT_EQ(templ.requestPixmap("0", &size, QSize(0, 0)).size(), QSize(t->cols, t->rows));
  vision.mute();
}

TEST_F(vision_page, TheReferenceSquareFollowsTheTemplateRecordsScaleAndGoesWithTheRecord) {
  vision.activateCamera(CKaVision::cpk_mark);
  auto part = ka_vision();
  ASSERT_TRUE(eventually([&] { return part->GetLastCapture().has_value(); }));
  // 2 mm at 1/16 mm per pixel across and 1/32 down: a 32 × 64 square (the scales are exact in
  // binary), inside a 200 × 120 template outline.
  ASSERT_EQ(part->UseRatio({0.0625, 0.03125}), 0);
  vision.set_templ_x(200);
  vision.set_templ_y(120);
  vision.update();
  Capture capture;
  const cv::Mat source = part->CaptureImage();
  const int cx = source.cols / 2, cy = source.rows / 2;
  // For a 640 × 480 picture the square covers columns 304 to 335 and rows 208 to 271, around the
  // centre (320, 240).
  const int x0 = (source.cols - 32) / 2, y0 = (source.rows - 64) / 2;
  const QRgb overlay = source.channels() == 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 255);
  auto marked = [&](const QImage& image, int x, int y) { return image.pixel(x, y) == overlay; };

  QImage image = capture.requestPixmap("0", nullptr, QSize(0, 0)).toImage();
  ASSERT_EQ(image.size(), QSize(source.cols, source.rows));
  for (auto [x, y] : {std::pair{x0, y0}, {x0 + 31, y0}, {x0, y0 + 63}, {x0 + 31, y0 + 63}})
    EXPECT_TRUE(marked(image, x, y)) << x << "," << y;
  // The lines from the edges stop at the square and leave its inside open.
  EXPECT_TRUE(marked(image, x0 - 1, cy));
  EXPECT_TRUE(marked(image, cx, y0 - 1));
  EXPECT_FALSE(marked(image, x0 + 1, cy));
  EXPECT_FALSE(marked(image, cx, y0 + 1));
  EXPECT_FALSE(marked(image, cx, cy));

  // The record goes away while the camera still shows: no square, the lines meet in the centre,
  // the template outline stays.
  visiton_release();
  // Asks for a new image, since the overlay is drawn per request; the pixels checked before now
  // have to give the opposite answer.
  image = capture.requestPixmap("0", nullptr, QSize(0, 0)).toImage();
  EXPECT_TRUE(marked(image, cx, cy));
  EXPECT_TRUE(marked(image, x0 + 1, cy));
  // The square's corners lie off both centre lines, so nothing else would mark them.
  EXPECT_FALSE(marked(image, x0, y0));
  EXPECT_FALSE(marked(image, x0 + 31, y0 + 63));
  EXPECT_TRUE(marked(image, (source.cols - 200) / 2, (source.rows - 120) / 2));
  vision.mute();
  // Sets the released record up again, so that it is not missing after this test.
  bnw_visiton_init();
  bnw_visiton_reload();
}

}  // namespace
