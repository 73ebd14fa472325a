#include "qk_head.h"

#include <exception>
#include <memory>
#include <vector>

#include <QtGlobal>

#include "config/cpk_mark.h"
#include "core/botex.h"
#include "core/utils.h"
#include "engine/bnw.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "ktask.h"
#include "machine/ka_avatar.h"
#include "v9_proxy.h"

void qk_call_reporting(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    proxy_report_failure(std::current_exception());
  }
}

double qk_read_or_zero(const std::function<double()>& read) {
  try {
    return read();
  } catch (const botex& e) {
    qCritical("reading failed: %s.", botex_text(e).c_str());
  } catch (const std::exception& e) {
    qCritical("reading failed: %s.", e.what());
  } catch (...) {
    qCritical("reading failed.");
  }
  return 0.0;
}

namespace {

const triplet_t full_speed{1.0, 1.0, 1.0};

// A move from the page holds the machine for its whole length, on the thread that makes it:
// refused with "Machine is busy." (the proxy shows it) while a run or another task holds it.
template <class Move>
void holding_machine(Move&& move) {
  const bnw_engine_claim claim;
  if (!claim) BNW_ENGINE_BUSY();
  move();
}

// A page's move as a background task; the claim is taken on the task's own thread.
template <class Move>
void move_task(Move move, const char* name) {
  ktask_start([move = std::move(move)] { holding_machine(move); }, name);
}

// Nozzle n of the registry's list, or null when the list is shorter.
std::shared_ptr<CKaNozzle> nozzle_number(std::size_t n) {
  const auto nozzles = ka_nozzles();
  return n < nozzles.size() ? nozzles[n] : nullptr;
}

// The turn is waited for, so that the machine is not given back under a turning axis.
void rotate_task(std::size_t n, double dr, const char* name) {
  move_task(
      [n, dr] {
        if (auto nozzle = nozzle_number(n)) {
          nozzle->rotate_by(dr);
          nozzle->rotate_wait();
        }
      },
      name);
}

double angle_of(std::size_t n) {
  return qk_read_or_zero([n] {
    auto nozzle = nozzle_number(n);
    return nozzle ? nozzle->angle() : 0.0;
  });
}

double head_axis(int axis) {
  return qk_read_or_zero([axis] {
    auto head = ka_head();
    if (!head) return 0.0;
    double xyz[3] = {0.0, 0.0, 0.0};
    head->current_xyz(&xyz[0], &xyz[1], &xyz[2]);
    return xyz[axis];
  });
}

}  // namespace

QkHead::QkHead(QObject* parent) : QObject(parent) {
  // The value is read again by the page through the getter; the signal only says it changed.
  connections_[0] = sig_head_x.connect([this](double) { Q_EMIT x_Changed(); });
  connections_[1] = sig_head_y.connect([this](double) { Q_EMIT y_Changed(); });
  connections_[2] = sig_head_z.connect([this](double) { Q_EMIT z_Changed(); });
  connections_[3] = sig_head_r1.connect([this](double) { Q_EMIT r1_Changed(); });
  connections_[4] = sig_head_r2.connect([this](double) { Q_EMIT r2_Changed(); });
  connections_[5] = sig_head_r3.connect([this](double) { Q_EMIT r3_Changed(); });
  connections_[6] = sig_head_r4.connect([this](double) { Q_EMIT r4_Changed(); });
}

void QkHead::do_x(double dx) {
  move_task(
      [dx] {
        if (auto head = ka_head()) head->do_x(dx);
      },
      "moving x");
}

void QkHead::do_y(double dy) {
  move_task(
      [dy] {
        if (auto head = ka_head()) head->do_y(dy);
      },
      "moving y");
}

void QkHead::do_z(double dz) {
  move_task(
      [dz] {
        if (auto head = ka_head()) head->do_z(-dz);
      },
      "moving z");
}

void QkHead::do_r1(double dr) { rotate_task(0, dr, "moving r1"); }
void QkHead::do_r2(double dr) { rotate_task(1, dr, "moving r2"); }
void QkHead::do_r3(double dr) { rotate_task(2, dr, "moving r3"); }
void QkHead::do_r4(double dr) { rotate_task(3, dr, "moving r4"); }

void QkHead::cam_to(double x, double y) {
  move_task(
      [x, y] {
        if (auto head = ka_head()) head->CameraTo(std::make_shared<ka_point_t>(x, y, 0.0), 1, full_speed);
      },
      "moving cam");
}

double QkHead::get_x() { return head_axis(0); }
double QkHead::get_y() { return head_axis(1); }
double QkHead::get_z() { return head_axis(2); }
double QkHead::get_r1() { return angle_of(0); }
double QkHead::get_r2() { return angle_of(1); }
double QkHead::get_r3() { return angle_of(2); }
double QkHead::get_r4() { return angle_of(3); }

QkCpkMark::QkCpkMark(QObject* parent) : QObject(parent) {}

double QkCpkMark::x() {
  auto mark = ka_cpk_mark();
  return mark ? mark->x() : 0.0;
}

double QkCpkMark::y() {
  auto mark = ka_cpk_mark();
  return mark ? mark->y() : 0.0;
}

double QkCpkMark::z() {
  auto mark = ka_cpk_mark();
  return mark ? mark->z() : 0.0;
}

void QkCpkMark::cameraTo() {
  qk_call_reporting([] {
    holding_machine([] {
      auto head = ka_head();
      auto mark = ka_cpk_mark();
      if (head && mark) head->CameraTo(mark, 1, full_speed);
    });
  });
}

void QkCpkMark::nozzleTo() {
  qk_call_reporting([] {
    holding_machine([] {
      auto head = ka_head();
      auto mark = ka_cpk_mark();
      if (head && mark) head->NozzleTo(mark, 0, ka_point_t(0.0, 0.0, 0.0), 0.0, full_speed, 1);
    });
  });
}

void QkCpkMark::save() {
  qk_call_reporting([] {
    auto head = ka_head();
    auto mark = ka_cpk_mark();
    if (!head || !mark) return;
    double x = 0.0, y = 0.0, z = 0.0;
    head->current_xyz(&x, &y, &z);
    mark->Save(x, y, z);
  });
}

void QkCpkMark::bot_bind() {
  auto mark = ka_cpk_mark();
  if (!mark) return;
  changed_ = mark->changed.connect([this] {
    Q_EMIT x_Changed();
    Q_EMIT y_Changed();
    Q_EMIT z_Changed();
  });
}
