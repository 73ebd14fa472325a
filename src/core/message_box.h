#pragma once
// Error boxes for the operator. The caller never waits for a person: the application shell
// installs a presenter that queues the box to the GUI thread; without one (headless runs,
// tests) the box becomes an error record in the log and a "<title>: <text>" line on stderr.
#include <functional>
#include <string>

using message_box_presenter = std::function<void(const std::string& title, const std::string& text)>;

// Installs the presenter (an empty one restores the headless form).
void message_box_set_presenter(message_box_presenter presenter);
// True when the presenter took the box (it then goes to no log and no stderr).
bool message_box_error(const std::string& title, const std::string& text);
