#pragma once
// The option-change signal: the names of the options that changed, emitted on the
// setter's thread. Setters send their own name; an applied JSON object ends with
// "automatic_vision", "automatic_device".
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

using options_changed_t = boost::signals2::signal<void(const std::vector<std::string>&)>;
extern options_changed_t options_changed;
