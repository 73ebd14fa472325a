#pragma once
// Small operator utilities: a view for the user interfaces, a message for the operator, and a
// plain wait of the calling thread.
#include <chrono>
#include <optional>
#include <string>

#include <json/value.h>

// Sends "what" on display_signal when present (an empty text too); true.
Json::Value act_machine_display(const std::optional<std::string>& what);

// Sends the number of "view" on view_signal (the standard text-to-int conversion and its
// errors); true. Absent: BE_GENERIC "need view.".
Json::Value act_switch_view(const std::optional<std::string>& view);

// The longest wait thread_sleep accepts: a longer one would hold the API server thread (or a
// script's state) for longer than any sequence needs.
inline constexpr std::chrono::milliseconds thread_sleep_longest = std::chrono::hours(24);

// The wait a duration text asks for: the whole text being digits, any number of blanks (0x20)
// and "ms" or "s". Nothing for any other text and for a wait above thread_sleep_longest.
std::optional<std::chrono::milliseconds> thread_sleep_duration(const std::string& text);

// Waits the duration (not on the simulated card; it cannot be interrupted) and answers true;
// false at once for a text thread_sleep_duration refuses. Absent: BE_GENERIC "need duration.".
Json::Value act_thread_sleep(const std::optional<std::string>& duration);
