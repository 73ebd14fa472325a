#pragma once
// The motion card's two error reporters. The motion layer binds them when it loads the
// card library or its simulator and empties them when it frees the library, while other threads
// may call them; unbound they throw std::bad_function_call.
#include <cstdint>

#include "core/shared_function.h"

extern shared_function<int32_t(int32_t* code)> cmmErrGetLastCode;
extern shared_function<int32_t(int32_t code, char* buffer, int32_t size)> cmmErrGetString;
