#pragma once
// A process-wide function object that start-up binds and shut-down empties while other threads
// call it (the motion card's and the camera libraries' entry points). A call takes the function
// as it is at that moment and keeps it, with whatever it holds (the loaded library), until it
// returns: a change waits for no call and never touches a function a call is inside. Called like
// the std::function it stands for; empty, a call raises std::bad_function_call. library_export
// binds one to a library's export so that the function holds the library.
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

namespace shared_function_detail {
template <class Sig>
struct exported;
template <class R, class... A>
struct exported<R(A...)> {
  template <class Library>
  static std::function<R(A...)> bind(std::shared_ptr<Library> lib, const char* name) {
    R (*const entry)(A...) = &lib->template get<R(A...)>(name);
    return [lib = std::move(lib), entry](A... args) -> R { return entry(std::forward<A>(args)...); };
  }
};
}  // namespace shared_function_detail

// The export `name` of a loaded library (the loader's handle: its get<Sig>(name) gives the
// export, or raises the loader's error when there is none) as a function that holds the library
// as long as it is held itself: kept in a shared_function, the library outlives every call that
// took it.
template <class Sig, class Library>
std::function<Sig> library_export(std::shared_ptr<Library> lib, const char* name) {
  return shared_function_detail::exported<Sig>::bind(std::move(lib), name);
}
