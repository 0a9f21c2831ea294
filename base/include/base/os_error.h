#pragma once
// Operating-system errors rendered once, the same way everywhere: "{message} (os error {number})".

#include <string>

#include "base/result.h"

namespace base {

// The system's message for `number` followed by " (os error {number})".
std::string os_error_text(int number);

// The error side of a Result for the current errno.
Error last_os_error();

// The error side of a Result for an explicit error number.
Error os_error(int number);

// "{context}: {message} (os error {number})" — a context prefix followed by the cause.
Error os_error_with_context(const std::string& context, int number);

} // namespace base
