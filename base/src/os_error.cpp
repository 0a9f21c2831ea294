#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string os_error_text(int number) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be into `buffer`.
    const char* message = strerror_r(number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(number) + ")";
}

Error last_os_error() {
    return os_error(errno);
}

Error os_error(int number) {
    return Error{os_error_text(number), ErrorKind::os, number};
}

Error os_error_with_context(const std::string& context, int number) {
    return Error{context + ": " + os_error_text(number), ErrorKind::os, number};
}

} // namespace base
