#pragma once
// The vision object as the pages see it (scenario, light, template size, background
// calculations and their results), and the two image providers of the live capture and the
// template.
#include <atomic>
#include <mutex>

#include <boost/signals2/connection.hpp>
#include <opencv2/core.hpp>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>

class CKaVision;

class QkVision : public QObject {
  Q_OBJECT
  Q_PROPERTY(qlonglong scenario READ get_scenario NOTIFY scenario_changed)
  Q_PROPERTY(long templ_x READ get_templ_x WRITE set_templ_x RESET reset_templ_x)
  Q_PROPERTY(long templ_y READ get_templ_y WRITE set_templ_y RESET reset_templ_y)
  Q_PROPERTY(qlonglong id READ get_id NOTIFY id_changed)
  Q_PROPERTY(double x READ get_x NOTIFY x_changed)
  Q_PROPERTY(double y READ get_y NOTIFY y_changed)
  Q_PROPERTY(double a READ get_a NOTIFY a_changed)
  Q_PROPERTY(double q READ get_q NOTIFY q_changed)
  Q_PROPERTY(bool r READ get_r NOTIFY r_changed)

 public:
  explicit QkVision(QObject* parent = nullptr);

 Q_SIGNALS:
  void templ_x_changed(long templ_x);
  void templ_y_changed(long templ_y);
  void templ_changed();
  void refresh_required();
  void refresh_end_required();
  void x_changed(double x);
  void y_changed(double y);
  void a_changed(double a);
  void q_changed(double q);
  void r_changed(bool r);
  void id_changed(qlonglong id);
  void scenario_changed(qlonglong id);
  void new_result(double x, double y, double a, double q, bool r, qlonglong id);

 public Q_SLOTS:
  qlonglong get_scenario();
  long get_templ_x();
  long get_templ_y();
  // A value outside the 32-bit range is refused with a critical message.
  void set_templ_x(long templ_x);
  void set_templ_y(long templ_y);
  void reset_templ_x();
  void reset_templ_y();
  qlonglong get_id();
  double get_x();
  double get_y();
  double get_a();
  double get_q();
  bool get_r();
  void light(bool l);
  bool lit();
  void mute();
  void use(long scenario);
  void activateCamera(long scenario);
  void calc();
  void new_calc(qlonglong id);
  void train();
  void update();
  // Follows the vision object's events and the live view's signals, in place of the
  // connections made before.
  void connect();
  void bot_init_end();

 private:
  struct result_t {
    double x = 0, y = 0, a = 0, q = 0;
    bool r = false;
  };
  result_t result();
  void refresh_template();
  // Puts the scenario in use through bind (a value beyond 32 bits is refused), then refreshes
  // the template.
  void bind_scenario(long scenario, void (*bind)(CKaVision&, int));
  // The calculation body, on a pool thread.
  void calculate(qlonglong id, bool as_new_result);

  long templ_x_ = 0;
  long templ_y_ = 0;
  std::atomic<qlonglong> scenario_{0};
  qlonglong id_ = 0;
  std::mutex result_mutex_;
  result_t result_;
  boost::signals2::scoped_connection events_;
  boost::signals2::scoped_connection frame_;
  boost::signals2::scoped_connection frame_end_;
  boost::signals2::scoped_connection scenario_connection_;
};

// The matrix as an image that owns its pixels; a null image for a type other than 8-bit with
// 1, 3 or 4 channels.
QImage cvmat_to_qimage(const cv::Mat& mat);
// The measuring overlay drawn into the first channel: the four lines from the edges' middles to
// the reference square (width × height, centred), the template rectangle (template_w ×
// template_h, centred) and the square's outline.
void capture_overlay(cv::Mat& picture, long long template_w, long long template_h, int width, int height);

// The last camera capture with the measuring overlay, or the fallback picture.
class Capture : public QQuickImageProvider {
 public:
  Capture();
  QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The current template, or the fallback picture.
class Templ : public QQuickImageProvider {
 public:
  Templ();
  QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};
