#pragma once
// Step scripts: a configured text of switchings and pauses that a feeder or the tray
// exchanger runs, such as "H10L" (switch on, wait 10 ms, switch off). The media that drive
// their outputs from such a text split it here, so that every script reads the same way.
#include <string>
#include <vector>

// The tokens of a step script in order: each run of decimal digits is one token, every other
// character (blanks and commas too) a token of its own. What a token means is the caller's.
std::vector<std::string> step_tokens(const std::string& steps);

// Whether a token is a run of digits (a pause) rather than a single other character.
bool step_token_is_pause(const std::string& token);
