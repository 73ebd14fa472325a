#pragma once
// A process-wide function object that start-up binds and shut-down empties while other threads
// call it (the motion card's entry points). A call takes the function as it is at that moment
// and keeps it, with whatever it holds (the loaded library), until it returns: a change waits
// for no call and never touches a function a call is inside. Called like the std::function it
// stands for; empty, a call raises std::bad_function_call.
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/shared_slot.h"

template <class Sig>
class shared_function;

template <class R, class... A>
class shared_function<R(A...)> {
 public:
  using function = std::function<R(A...)>;

  shared_function() = default;
  // A copy holds what the other held at that moment.
  shared_function(const shared_function& other) { held_.set(other.get()); }
  shared_function& operator=(const shared_function& other) {
    if (this != &other) put(other.get());
    return *this;
  }
  shared_function& operator=(std::nullptr_t) {
    put(nullptr);
    return *this;
  }
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, shared_function> &&
                                              std::is_constructible_v<function, F>>>
  shared_function& operator=(F&& f) {
    function next(std::forward<F>(f));
    put(next ? std::make_shared<const function>(std::move(next)) : nullptr);
    return *this;
  }

  // The function as it is now, null when empty: for a caller that does nothing on an empty one.
  std::shared_ptr<const function> get() const { return held_.get(); }
  explicit operator bool() const { return get() != nullptr; }
  friend bool operator==(const shared_function& f, std::nullptr_t) { return !f; }
  operator function() const {
    const auto held = get();
    return held ? *held : function{};
  }

  R operator()(A... args) const {
    const auto held = get();
    if (!held) throw std::bad_function_call();
    return (*held)(std::forward<A>(args)...);
  }

 private:
  // The slot lets the function replaced go outside its lock: it may hold the last reference
  // to a library.
  void put(std::shared_ptr<const function> next) { held_.set(std::move(next)); }

  shared_slot<const function> held_;
};
