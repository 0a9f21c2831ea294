#pragma once
// The system's account record of a user, looked up once here (getpwuid_r), so every caller sees
// the same answer for a missing account or a failed lookup.

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace base {

struct AccountRecord {
    std::string name;
    std::string home;  // may be empty: the record names no home folder
    std::string shell; // may be empty: the record names no login shell
};

// The account record of `user`. Errors: kind not_found when no account has that id; kind os
// when the lookup itself failed (the account database could not be read).
Result<AccountRecord> account_record(uid_t user);

} // namespace base
