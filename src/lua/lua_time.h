#pragma once
// The time value of scripts: opaque, made only by the machine's start time, taken by the
// parcel's time setters, compared by value.
#include <boost/date_time/posix_time/ptime.hpp>

struct lua_time {
  boost::posix_time::ptime at;
  bool operator==(const lua_time& o) const { return at == o.at; }
};

struct lua_State;
// Pushes a time value (names its type "time" in this state first).
void lua_push_time(lua_State* L, const boost::posix_time::ptime& at);
