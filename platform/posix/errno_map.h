// Translation of errno values into the layer's error type. Internal to platform/posix.
#pragma once

#include "platform/error.h"

namespace plat::detail {

Error FromErrno(int errnoValue);
// Sets the thread's last error from errno (saved by the caller right after the failing call)
// and returns false, for `return FailWithErrno(saved);` in bool-returning calls.
bool FailWithErrno(int errnoValue);
bool Fail(Error error);

}  // namespace plat::detail
