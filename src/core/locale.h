#pragma once
// Message catalogues of the domain "qubel" under <home>/translations, installed as the
// global locale at boot. Every text for people is translated through it.
#include <string>

void locale_set_std_locale();
void locale_log();
// The English message id translated by the global locale (unchanged without catalogue).
std::string translate(const std::string& id);
// The user's locale name from LC_ALL, LC_MESSAGES, LANG without encoding and modifier
// ("zh_CN.UTF-8" gives "zh_CN"); "en" for C and POSIX, "" when none is set.
std::string locale_user_name();
