#include "base/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"

namespace base {

Result<AccountRecord> account_record(uid_t user) {
    // Records larger than the system's suggested size exist (long member lists over the
    // network); ERANGE asks for a larger buffer, up to a bound that no sane record reaches.
    constexpr std::size_t largest_buffer = 1 << 20;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < largest_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == EINTR)
            continue;
        // Some systems answer a missing account with one of these instead of a null result.
        if (!found && (error == 0 || error == ENOENT || error == ESRCH))
            return fail(ErrorKind::not_found, "No account has user id " + std::to_string(user));
        if (error != 0)
            return with_prefix("Account lookup failed: ", os_error(error));
        const auto text = [](const char* value) { return std::string(value ? value : ""); };
        return AccountRecord{text(found->pw_name), text(found->pw_dir), text(found->pw_shell)};
    }
}

} // namespace base
