#pragma once
// The program log: one file per start under <output>/logs, filtered by a minimum severity.

void log_init();
void log_set_filter(int level);
void log_uninit();
