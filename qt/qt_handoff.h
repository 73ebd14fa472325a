#pragma once
// Hand-overs through Qt's own queues: the global thread pool's and the events posted to an
// object's thread. Qt orders both inside its libraries, by locks the thread sanitizer cannot see
// (Qt is not built with it), so each hand-over of ours marks its two ends on a token of its
// queue and the sanitizer sees the order Qt gives. In other builds the marks are nothing.
#include <utility>

#include <QMetaObject>
#include <QObject>

#if defined(__SANITIZE_THREAD__)
#define KESTRANE_QT_HANDOFF_MARKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRANE_QT_HANDOFF_MARKS 1
#endif
#endif

#ifdef KESTRANE_QT_HANDOFF_MARKS
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

enum class qt_queue { pool, events };

namespace qt_handoff_detail {
inline char tokens[2];
}

// Before handing work over to the queue.
inline void qt_handoff_release([[maybe_unused]] qt_queue queue) {
#ifdef KESTRANE_QT_HANDOFF_MARKS
  __tsan_release(&qt_handoff_detail::tokens[static_cast<int>(queue)]);
#endif
}

// Where the work handed over is taken.
inline void qt_handoff_acquire([[maybe_unused]] qt_queue queue) {
#ifdef KESTRANE_QT_HANDOFF_MARKS
  __tsan_acquire(&qt_handoff_detail::tokens[static_cast<int>(queue)]);
#endif
}

namespace qt_handoff_detail {

// The call as Qt holds it until it runs: every move of it, the last one into Qt's own holder,
// ends with the release, so that what it carries is published before Qt posts it.
template <class F>
struct handed_call {
  F call;
  explicit handed_call(F c) : call(std::move(c)) { qt_handoff_release(qt_queue::events); }
  handed_call(handed_call&& other) : call(std::move(other.call)) { qt_handoff_release(qt_queue::events); }
  void operator()() {
    qt_handoff_acquire(qt_queue::events);
    call();
  }
};

// Hands the call to Qt; past the last move, only Qt's own bookkeeping of the posted event runs
// in here (named in the sanitizer's suppressions).
template <class F>
[[gnu::noinline]] void qt_post_call(QObject* receiver, handed_call<F>&& call) {
  QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
}

}  // namespace qt_handoff_detail

// Runs the call on the receiver's thread, queued behind what is posted there already; the
// caller never waits.
template <class F>
void post_queued(QObject* receiver, F call) {
  qt_handoff_detail::qt_post_call(receiver, qt_handoff_detail::handed_call<F>(std::move(call)));
}
