#pragma once
// The capacity part of a tape medium's "post" body, which the tape input and output share.
#include <functional>

#include <json/value.h>

class CKio;

// True when `v` holds `key` with a value other than null; raises the JSON library's logic
// error when `v` is neither an object nor null.
bool tape_post_has(const Json::Value& v, const char* key);

// An integer "capacity", and then "reels" (the sum of their integer "qty", 32 bits wide and
// wrapping), each set the medium's capacity in turn: capacity use on (or the body's boolean
// "use_capacity"), the capacity, then Reset. `between` runs after "capacity" and before
// "reels". A body that is an array or a plain value raises the JSON library's logic error;
// what was applied before it stays applied.
void tape_post_capacity(CKio& medium, const Json::Value& root, const std::function<void()>& between = {});
