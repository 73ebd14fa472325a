#pragma once
// The event signal of a machine part. Slots, media, clamps, cameras and the vision object
// each carry one; an event is one call of `sig` with a code of the part's own kind, a
// number and a text. Subscribers run on the thread that raises the event.
#include <cstdint>
#include <string>

#include <boost/signals2/signal.hpp>

template <typename T>
struct sig_s {
  T code;
  int64_t value;
  // Valid only during the call: subscribers copy what they keep.
  const std::string& text;
};

template <typename T>
struct CBackEnd {
  boost::signals2::signal<void(sig_s<T>)> sig;
};

// Raises one event on a part; the default text is an empty one that lives for the call.
template <typename T>
void sig_raise(CBackEnd<T>& part, T code, int64_t value = 0, const std::string& text = std::string()) {
  part.sig(sig_s<T>{code, value, text});
}
