#pragma once
// The safety timer's tick, for code that drives it by hand. Asio stays out of ka_motion.h.
#include <memory>

#include <boost/asio/steady_timer.hpp>

// One tick of the safety timer: re-checks the servo alarms while the machine is safe and
// re-arms the timer one second past its previous deadline.
void machine_safe_update(const boost::system::error_code& error, std::shared_ptr<boost::asio::steady_timer> timer,
                         std::shared_ptr<int32_t> counter);
