#pragma once
// Boost's UTC time point, declared for headers that only name it; the .cpp files that use it
// include <boost/date_time/posix_time/ptime.hpp>.
namespace boost::posix_time {
class ptime;
}
