#pragma once
// The motion card's two error reporters. The motion layer binds them when it loads the
// card library or its simulator; unbound they throw std::bad_function_call.
#include <cstdint>
#include <functional>

extern std::function<int32_t(int32_t* code)> cmmErrGetLastCode;
extern std::function<int32_t(int32_t code, char* buffer, int32_t size)> cmmErrGetString;
