#pragma once
// The program log: one file per start under <output>/logs, filtered by a minimum severity.

void log_init();
void log_set_filter(int level);
void log_uninit();

// Drops every record until the next log_init. The program runs so before its log exists and
// after it is closed: with no sink of its own, the logging library would print each record to
// the console.
void log_off();
// False between log_off and the next log_init.
bool log_on();
