#pragma once
// The head and the CPK mark as the pages see them: live positions read from the axes, jogs run
// as background tasks, and the mark's camera and nozzle moves and its storing.
#include <functional>

#include <boost/signals2/connection.hpp>
#include <QObject>

// Runs a call from QML on the calling thread; a failure is reported on the proxy exactly as a
// task's is, and nothing leaves the call.
void qk_call_reporting(const std::function<void()>& call);
// A reading for QML: the value, or 0 with a Qt critical message when the reading fails.
double qk_read_or_zero(const std::function<double()>& read);

class QkHead : public QObject {
  Q_OBJECT
  Q_PROPERTY(double x READ get_x NOTIFY x_Changed)
  Q_PROPERTY(double y READ get_y NOTIFY y_Changed)
  Q_PROPERTY(double z READ get_z NOTIFY z_Changed)
  Q_PROPERTY(double r1 READ get_r1 NOTIFY r1_Changed)
  Q_PROPERTY(double r2 READ get_r2 NOTIFY r2_Changed)
  Q_PROPERTY(double r3 READ get_r3 NOTIFY r3_Changed)
  Q_PROPERTY(double r4 READ get_r4 NOTIFY r4_Changed)

 public:
  explicit QkHead(QObject* parent = nullptr);

 Q_SIGNALS:
  void x_Changed();
  void y_Changed();
  void z_Changed();
  void r1_Changed();
  void r2_Changed();
  void r3_Changed();
  void r4_Changed();

 public Q_SLOTS:
  // Each starts its task and returns at once; the task looks the head up when it runs and
  // holds the machine while it moves (refused while a run or another task holds it).
  void do_x(double dx);
  void do_y(double dy);
  // A positive step lowers the Z reading.
  void do_z(double dz);
  void do_r1(double dr);
  void do_r2(double dr);
  void do_r3(double dr);
  void do_r4(double dr);
  void cam_to(double x, double y);
  double get_x();
  double get_y();
  double get_z();
  double get_r1();
  double get_r2();
  double get_r3();
  double get_r4();

 private:
  boost::signals2::scoped_connection connections_[7];
};

class QkCpkMark : public QObject {
  Q_OBJECT
  Q_PROPERTY(double x READ x NOTIFY x_Changed)
  Q_PROPERTY(double y READ y NOTIFY y_Changed)
  Q_PROPERTY(double z READ z NOTIFY z_Changed)

 public:
  explicit QkCpkMark(QObject* parent = nullptr);
  double x();
  double y();
  double z();

  // Synchronous on the calling thread; each does nothing without the head or the mark. The
  // two moves hold the machine while they move (refused while a run or a task holds it).
  Q_INVOKABLE void cameraTo();
  Q_INVOKABLE void nozzleTo();
  Q_INVOKABLE void save();

 Q_SIGNALS:
  void x_Changed();
  void y_Changed();
  void z_Changed();

 public Q_SLOTS:
  // Follows the present mark's changes, in place of the one followed before.
  void bot_bind();

 private:
  boost::signals2::scoped_connection changed_;
};
