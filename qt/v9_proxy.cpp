/*
 * Runs machine operations as named tasks and brings their progress back to the proxy's thread. The
 * slots hand an operation to ktask_start; begin and end signals, and the status written by
 * proxy_post_status, return as queued calls. Status posts and failure reports find the proxy
 * through one atomic pointer, which proxy_set_pointer has to fill first.
 */
#include "v9_proxy.h"

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include <boost/exception/get_error_info.hpp>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include "boot/qubel.h"
#include "core/botex.h"
#include "core/machine_id.h"
#include "ktask.h"
#include "qt_handoff.h"
#include "shutdown_mutex.h"

namespace {

std::atomic<v9_proxy*> the_proxy{nullptr};

// A signal of the proxy emitted on its own thread, as a queued call of its own.
void post_emit(v9_proxy* proxy, void (v9_proxy::*signal)()) {
  post_queued(proxy, [proxy, signal] { Q_EMIT(proxy->*signal)(); });
}

// A machine task: its begin signal, the operation, and its end signal only when the operation
// returned normally.
void start_machine_task(v9_proxy* proxy, const char* name, void (v9_proxy::*begin)(),
                        std::function<void()> operation, void (v9_proxy::*end)()) {
  ktask_start(
      [proxy, begin, operation = std::move(operation), end] {
        // Both signals go into the same receiver's queue, so begin is delivered before end even
        // when the operation finishes before the proxy's thread runs.
        post_emit(proxy, begin);
        operation();
        post_emit(proxy, end);
      },
      name);
}

}  // namespace

v9_proxy::v9_proxy(QObject* parent) : QObject(parent) {}

void v9_proxy::setType(int value) {
  type_ = value;
  Q_EMIT typeChanged();
}

void v9_proxy::setTitle(const QString& value) {
  title_ = value;
  Q_EMIT titleChanged();
}

void v9_proxy::setDetail(const QString& value) {
  detail_ = value;
  Q_EMIT detailChanged();
}

void v9_proxy::setName(const QString& value) {
  name_ = value;
  Q_EMIT nameChanged();
}

QString v9_proxy::ui() const {
  return QString::fromStdString(machine_exec()).endsWith("cpk", Qt::CaseInsensitive) ? "cpk" : "qml";
}

void v9_proxy::do_init() {
  // qml_objects_create connects bot_init_end to do_probe_home, so an initialisation that succeeds
  // goes on to probing by itself.
  start_machine_task(this, "Initializing", &v9_proxy::bot_init_begin, qubel_init, &v9_proxy::bot_init_end);
}

void v9_proxy::do_uninit() {
  start_machine_task(
      this, "Uninitializing", &v9_proxy::bot_uninit_begin,
      [] {
        // Released when this lambda returns, before bot_uninit_end is posted.
        QMutexLocker lock(&shutdown_mutex());
        qubel_uninit_pair();
      },
      &v9_proxy::bot_uninit_end);
}

void v9_proxy::do_probe_home() {
  start_machine_task(this, "Probing", &v9_proxy::probe_home_begin, qubel_probe_home, &v9_proxy::probe_home_end);
}

// Posts no begin or end signal, unlike the other three operations.
void v9_proxy::do_direct_home() { ktask_start([] { qubel_direct_home(); }, "Homing"); }

v9_proxy* proxy_pointer() { return the_proxy.load(); }

void proxy_set_pointer(v9_proxy* proxy) { the_proxy.store(proxy); }

void proxy_post_status(const QString& title, const QString& detail, int type) {
  // Loaded once, so the null check and the three posts use the same pointer.
  v9_proxy* proxy = proxy_pointer();
  if (!proxy) return;
  // The strings are captured by value, as the caller's may be gone when the call runs.
  post_queued(proxy, [proxy, title] { proxy->setTitle(title); });
  post_queued(proxy, [proxy, detail] { proxy->setDetail(detail); });
  post_queued(proxy, [proxy, type] { proxy->setType(type); });
}

void proxy_report_failure(std::exception_ptr error) {
  // Rethrown to let the catch clauses sort the error by type, the first match winning; the pointer
  // must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const botex& e) {
    // A botex made without its record (default-constructed) shows as an empty BE_UNKNOWN; the
    // missing record is never read.
    BOT_ERROR code = BE_UNKNOWN;
    std::string text;
    if (boost::get_error_info<botex_info>(e)) {
      code = botex_code(e);
      text = botex_text(e);
    } else {
      botex_data empty;
      empty.code = BE_UNKNOWN;
      text = botex_text(empty);
    }
    // The text is passed as an argument, so a percent sign in it is not taken for a format.
    qCritical("be: %s.", text.c_str());
    proxy_post_status("Botex Exception", QString::fromStdString("be: " + text), static_cast<int>(code));
  } catch (const std::exception& e) {
    qCritical("ex: %s.", e.what());
    proxy_post_status("Std Exception", QString::fromUtf8(e.what()), -1);
  } catch (...) {
    qCritical("Unknown");
    proxy_post_status("Unknown", "Unknwon exception", -2);
  }
}
