#pragma once
// The tokenizer of the step scripts that media run on their own (the electric tape feeder's
// sequence, the automatic tray's exchange steps): a run of decimal digits is one token, any
// other single character is a token by itself. What a token means is the caller's.
#include <string>
#include <vector>

std::vector<std::string> kio_step_tokens(const std::string& text);

// True when the token is a run of digits (a pause or a count, as the caller reads it).
bool kio_step_token_is_number(const std::string& token);
