/*
 * Connects the vision object to the pages: two image providers deliver the last capture and the
 * template as pixmaps, and QkVision carries commands one way and results and signals the other.
 * Each use fetches the vision object anew and copes with its absence. Scenario changes and
 * training end in refresh_template, which brings the shown template size up to date; calculations
 * run as background tasks and store their result under a mutex before signalling. Frame and
 * scenario signals reach the page only once connect() has run.
 */
#include "qk_vision.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/filesystem.hpp>
#include <opencv2/imgproc.hpp>
#include <QPixmap>
#include <QtGlobal>

#include "core/paths.h"
#include "vision/jpeg/image_jpeg.h"
#include "ktask.h"
#include "machine/ka_avatar.h"
#include "qk_head.h"
#include "vision/ka_vision.h"

namespace {

// Keeps the two refresh signals from overlapping.
std::mutex refresh_mutex;

// A long may have 64 bits, while SetSize and the scenario calls take narrower integers; checking
// first keeps the later casts from changing the value.
bool in_32_bits(long value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// OpenCV points hold int, so coordinates worked out in long long are held at the int limits
// instead of wrapping round.
int clamp_to_int(long long value) {
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

// 2 ÷ scale in pixels, or 0 when that is no positive finite number within int range.
int square_side(double scale) {
  // A scale of 0.25 gives 8 and 0.3 gives 6, the fraction being cut off. A scale of 0 gives
  // infinity, and a negative one a negative side; both are turned into 0 before the cast, which is
  // undefined for values outside int.
  const double side = 2.0 / scale;
  if (!std::isfinite(side) || side <= 0.0 || side >= static_cast<double>(std::numeric_limits<int>::max())) return 0;
  return static_cast<int>(side);
}

cv::Mat grey_picture() { return cv::Mat(512, 512, CV_8UC1, cv::Scalar(85)); }

// The picture shown without a vision image: the assets' photo, or the grey picture.
cv::Mat fallback_picture() {
  cv::Mat picture = grey_picture();
  const boost::filesystem::path path = path_system() / "assets" / "programmer.jpeg";
  qDebug("locating %s.", path.string().c_str());
  boost::system::error_code error;
  const auto status = boost::filesystem::status(path, error);
  // The error-code form of status does not throw, so a missing file or a failed lookup just leaves
  // the grey picture in place.
  if (status.type() != boost::filesystem::status_error && status.type() != boost::filesystem::file_not_found) {
    qDebug("loading %s.", path.string().c_str());
    // Through the project's own JPEG reader: the image library's codecs would load GDAL and a
    // hundred more libraries at every start.
    std::ifstream in(path.string(), std::ios::binary);
    // The extra parentheses round the first iterator matter: without them the line would declare a
    // function instead of a vector.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cv::Mat loaded = jpeg_decode(bytes, jpeg_channels::bgr);
    // An empty decode keeps the grey picture; a decode that throws ends in answer(), which shows
    // grey as well.
    if (!loaded.empty()) picture = loaded;
  }
  return picture;
}

// The picture at the requested size (its own size unless both dimensions are positive), as a
// pixmap; any failure of the image work gives the grey picture.
QPixmap answer(const std::function<cv::Mat()>& make, QSize* size, const QSize& requestedSize) {
  QPixmap pixmap;
  try {
    // The picture is made inside the try, so errors from the vision object are caught here too and
    // not just those of the scaling.
    const cv::Mat picture = make();
    cv::Mat scaled;
    // The proportions are not kept: a 512×512 picture asked for at 200×100 is squashed. A request
    // of 200×0 leaves the size alone.
    if (requestedSize.width() > 0 && requestedSize.height() > 0)
      cv::resize(picture, scaled, cv::Size(requestedSize.width(), requestedSize.height()), 0, 0, cv::INTER_LINEAR);
    else
      scaled = picture.clone();
    pixmap = QPixmap::fromImage(cvmat_to_qimage(scaled));
  } catch (const std::exception& e) {
    qCritical("image failed: %s.", e.what());
    pixmap = QPixmap::fromImage(cvmat_to_qimage(grey_picture()));
  } catch (...) {
    qCritical("image failed.");
    pixmap = QPixmap::fromImage(cvmat_to_qimage(grey_picture()));
  }
  // Reports the size really delivered, which after a failure is 512×512 whatever was requested.
  if (size) *size = pixmap.size();
  return pixmap;
}

// The reference square's size for the scenario's template record; 0 × 0 without one.
cv::Size reference_square(CKaVision& vision) {
  // GetVisiton gives a weak reference; the lock only tests that the record still exists, and it
  // may vanish before GetRatio, hence the catch below.
  if (!vision.GetVisiton().lock()) return {0, 0};
  visiton_pair scale{0.0, 0.0};
  try {
    if (vision.GetRatio(&scale) != 0) return {0, 0};
  } catch (...) {
    return {0, 0};  // the record went away meanwhile
  }
  return {square_side(scale.first), square_side(scale.second)};
}

}  // namespace

// Returns an image that owns its pixels, so the Mat may be released afterwards. Handles 8-bit
// pictures of one, three or four channels, taking colour in OpenCV's BGR order; other types give a
// null image.
QImage cvmat_to_qimage(const cv::Mat& mat) {
  switch (mat.type()) {
    case CV_8UC1: {
      QImage image(mat.cols, mat.rows, QImage::Format_Indexed8);
      QVector<QRgb> table(256);
      for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
      image.setColorTable(table);
      // Copied row by row because QImage pads its lines to 4 bytes: a picture 3 pixels wide has
      // lines of 4 bytes, which need not match the Mat's step.
      for (int row = 0; row < mat.rows; ++row) std::memcpy(image.scanLine(row), mat.ptr(row), mat.cols);
      return image;
    }
    case CV_8UC3: {
      // The view only borrows the Mat's memory; rgbSwapped both puts the channels in RGB order and
      // makes the separate copy that is returned.
      const QImage view(mat.data, mat.cols, mat.rows, static_cast<int>(mat.step), QImage::Format_RGB888);
      return view.rgbSwapped();
    }
    case CV_8UC4: {
      qDebug("CV_8UC4");
      const QImage view(mat.data, mat.cols, mat.rows, static_cast<int>(mat.step), QImage::Format_ARGB32);
      // The copy is needed because the view still points into the Mat, which may be gone when the
      // image is used.
      return view.copy();
    }
    default:
      qDebug("ERROR: Mat could not be converted to QImage.");
      return QImage();
  }
}

// Draws a cross that stops at a centred width × height box, then the outlines of the template and
// of that box. In a 640×480 picture with a 100×60 box, the horizontal arms run from 0 to 270 and
// from 640 to 370 at y 240, the vertical ones from 0 to 210 and from 480 to 270 at x 320. With a
// 0×0 box the arms meet in the centre.
void capture_overlay(cv::Mat& picture, long long template_w, long long template_h, int width, int height) {
  const cv::Scalar colour(255, 0, 0, 0);
  const long long cols = picture.cols, rows = picture.rows;
  auto point = [](long long x, long long y) { return cv::Point(clamp_to_int(x), clamp_to_int(y)); };
  cv::line(picture, point(0, rows / 2), point((cols - width) / 2, rows / 2), colour, 1, cv::LINE_8);
  cv::line(picture, point(cols, rows / 2), point((cols + width) / 2, rows / 2), colour, 1, cv::LINE_8);
  cv::line(picture, point(cols / 2, 0), point(cols / 2, (rows - height) / 2), colour, 1, cv::LINE_8);
  cv::line(picture, point(cols / 2, rows), point(cols / 2, (rows + height) / 2), colour, 1, cv::LINE_8);
  auto outline = [&](long long w, long long h) {
    const long long x0 = (cols - w) / 2, y0 = (rows - h) / 2;
    // The far corner is part of the rectangle, hence the minus one: a width of 100 from 270 ends
    // at 369. A size of 0 shrinks to a single point instead of turning inside out.
    const long long x1 = x0 + (w > 0 ? w - 1 : 0), y1 = y0 + (h > 0 ? h - 1 : 0);
    cv::rectangle(picture, point(x0, y0), point(x1, y1), colour, 1, cv::LINE_8);
  };
  outline(template_w, template_h);
  outline(width, height);
}

Capture::Capture() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}

// The id is ignored, so every address under this provider gives the present capture. The overlay
// is drawn before answer() scales the picture, so its lines are scaled with it.
QPixmap Capture::requestPixmap(const QString&, QSize* size, const QSize& requestedSize) {
  return answer(
      [] {
        const auto vision = ka_vision();
        if (!vision || !vision->GetLastCapture()) return fallback_picture();
        cv::Mat picture = vision->CaptureImage();
        int32_t w = 0, h = 0;
        vision->GetSize(w, h);
        const cv::Size square = reference_square(*vision);
        capture_overlay(picture, w, h, square.width, square.height);
        return picture;
      },
      size, requestedSize);
}

Templ::Templ() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}

// Like Capture, but the template is shown without an overlay.
QPixmap Templ::requestPixmap(const QString&, QSize* size, const QSize& requestedSize) {
  qDebug("templ: %dx%d", requestedSize.width(), requestedSize.height());
  return answer(
      [] {
        const auto vision = ka_vision();
        if (!vision || !vision->GetTemplate()) return fallback_picture();
        return vision->TemplateImage();
      },
      size, requestedSize);
}

QkVision::QkVision(QObject* parent) : QObject(parent) {}

qlonglong QkVision::get_scenario() { return scenario_.load(); }
long QkVision::get_templ_x() { return templ_x_; }
long QkVision::get_templ_y() { return templ_y_; }

// A value out of range is logged and dropped: the old one stays and no signal goes out. The check
// lets update() narrow the value to 32 bits unchanged.
void QkVision::set_templ_x(long templ_x) {
  if (!in_32_bits(templ_x)) {
    qCritical("templ_x %ld is out of range.", templ_x);
    return;
  }
  templ_x_ = templ_x;
  Q_EMIT templ_x_changed(templ_x_);
}

void QkVision::set_templ_y(long templ_y) {
  if (!in_32_bits(templ_y)) {
    qCritical("templ_y %ld is out of range.", templ_y);
    return;
  }
  templ_y_ = templ_y;
  Q_EMIT templ_y_changed(templ_y_);
}

// Goes through the setter, so the page is told of the reset; the vision object learns of it only
// when update() is called.
void QkVision::reset_templ_x() { set_templ_x(256); }
void QkVision::reset_templ_y() { set_templ_y(256); }
qlonglong QkVision::get_id() { return id_; }

// Returns a copy made under the lock, so its fields belong to one calculation. The getters below
// each take their own copy, so two calls in a row may straddle a new result.
QkVision::result_t QkVision::result() {
  std::lock_guard lock(result_mutex_);
  return result_;
}

double QkVision::get_x() { return result().x; }
double QkVision::get_y() { return result().y; }
double QkVision::get_a() { return result().a; }
double QkVision::get_q() { return result().q; }
bool QkVision::get_r() { return result().r; }

void QkVision::light(bool l) {
  qk_call_reporting([l] {
    if (auto vision = ka_vision()) vision->Light(l);
  });
}

// False also stands for no vision object and for a failed reading, the latter being reported.
bool QkVision::lit() {
  bool on = false;
  qk_call_reporting([&on] {
    if (auto vision = ka_vision()) on = vision->IsLit();
  });
  return on;
}

void QkVision::mute() {
  qk_call_reporting([] {
    if (auto vision = ka_vision()) vision->Mute();
  });
}

// Sets the shown size from the bound template, or 0×0 without one, overwriting values the page has
// set but not sent with update(). The signals go out even when nothing changed.
void QkVision::refresh_template() {
  const auto vision = ka_vision();
  std::optional<cv::Mat> templ;
  if (vision) templ = vision->GetTemplate();
  templ_x_ = templ ? templ->cols : 0;
  templ_y_ = templ ? templ->rows : 0;
  Q_EMIT templ_x_changed(templ_x_);
  Q_EMIT templ_y_changed(templ_y_);
  Q_EMIT templ_changed();
}

// Shared by use() and activateCamera(), which differ only in the call they pass in. If that call
// throws, the refresh is skipped and the failure is reported.
void QkVision::bind_scenario(long scenario, void (*bind)(CKaVision&, int)) {
  if (!in_32_bits(scenario)) {
    qCritical("scenario %ld is out of range.", scenario);
    return;
  }
  qk_call_reporting([this, scenario, bind] {
    const auto vision = ka_vision();
    if (!vision) return;
    bind(*vision, static_cast<int>(scenario));
    refresh_template();
  });
}

void QkVision::use(long scenario) {
  bind_scenario(scenario, [](CKaVision& vision, int n) { vision.Use(n); });
}

void QkVision::activateCamera(long scenario) {
  bind_scenario(scenario, [](CKaVision& vision, int n) { vision.Activate(n); });
}

// Runs on the task's thread. If Calc throws, the stored result stays as it was and no signal is
// sent.
void QkVision::calculate(qlonglong id, bool as_new_result) {
  const auto vision = ka_vision();
  if (!vision) return;
  visiton_pair offset{0.0, 0.0};
  result_t r;
  vision->Calc(offset, r.a, r.r, r.q, id);
  r.x = offset.first;
  r.y = offset.second;
  {
    // The lock covers just the copy: the signals follow after its release, since a directly
    // connected slot may call get_x, which takes the same mutex.
    std::lock_guard lock(result_mutex_);
    result_ = r;
  }
  // Either the one combined signal goes out or the five single ones, but the stored result is
  // replaced in both cases, so the getters follow new_calc too.
  if (as_new_result) {
    Q_EMIT new_result(r.x, r.y, r.a, r.q, r.r, id);
    return;
  }
  Q_EMIT x_changed(r.x);
  Q_EMIT y_changed(r.y);
  Q_EMIT a_changed(r.a);
  Q_EMIT q_changed(r.q);
  Q_EMIT r_changed(r.r);
}

// Returns before the result exists. The task holds a plain pointer to this object, which therefore
// has to outlive it.
void QkVision::calc() {
  ktask_start([this] { calculate(-1, false); }, "Vision Calculating");
}

void QkVision::new_calc(qlonglong id) {
  ktask_start([this, id] { calculate(id, true); }, "Vision Calculating");
}

void QkVision::train() {
  qk_call_reporting([this] {
    const auto vision = ka_vision();
    if (!vision) return;
    // Train reports its own failure; the page shows whatever template is bound either way.
    try {
      vision->Train();
    } catch (...) {
      refresh_template();
      // Passed on so that qk_call_reporting still reports the failure once the template has been
      // refreshed.
      throw;
    }
    refresh_template();
  });
}

// Sends the size set on the page to the vision object; until then the setters change only this
// object.
void QkVision::update() {
  const long w = templ_x_, h = templ_y_;
  qk_call_reporting([w, h] {
    if (auto vision = ka_vision()) vision->SetSize(static_cast<int32_t>(w), static_cast<int32_t>(h));
  });
}

void QkVision::connect() {
  // Dropped first because without a vision object nothing below replaces it, and the old
  // connection would remain.
  events_.disconnect();
  if (const auto vision = ka_vision())
    events_ = vision->sig.connect([](sig_s<VISION_SIG> event) { qDebug("update code: %d", static_cast<int>(event.code)); });
  frame_ = vision_frame_sig.connect([this](const cv::Mat&, const cv::Mat&, const cv::Point2d&) {
    // The lock is held while slots run, so a directly connected slot must not raise either frame
    // signal on the same thread: std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(refresh_mutex);
    Q_EMIT refresh_required();
  });
  frame_end_ = vision_frame_end_sig.connect([this] {
    std::lock_guard lock(refresh_mutex);
    Q_EMIT refresh_end_required();
  });
  scenario_connection_ = vision_scenario_sig.connect([this](CKaVision::SCENARIO scenario) {
    // Stored before the signal, so a slot that calls get_scenario sees the new value.
    scenario_.store(scenario);
    Q_EMIT scenario_changed(scenario);
  });
}

// The constructor connects nothing; this call makes the connections, binding events_ to the vision
// object present at that moment.
void QkVision::bot_init_end() { connect(); }
