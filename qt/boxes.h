#pragma once
// The program's own message boxes. With a display, a Qt box with one "OK" button; headless
// (platform "offscreen" or "minimal") or before the application exists, a record in the program
// log while it is open and a "<title>: <text>" line on stderr, going on as after "OK".
#include <string>

enum class box_kind { critical, information };

void box_show(box_kind kind, const std::string& title, const std::string& text);
// Whether boxes are shown on a display.
bool box_on_display();
// With a display, hands the core module's boxes of every thread to the GUI thread (the caller
// never waits); removed again after the event loop.
void box_presenter_install();
void box_presenter_remove();
