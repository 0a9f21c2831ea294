#pragma once
// The guardian (guardian.cpp): the keeper's parent, which ends whatever the keeper held once the
// keeper is gone.

namespace keeper {

// Starts the keeper on `socket` as this process's only child and ends everything the keeper
// leaves when it ends, however it ends; then exits. Never returns.
[[noreturn]] void guard(int socket);

} // namespace keeper
