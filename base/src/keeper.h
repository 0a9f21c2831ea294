#pragma once
// The keeper process's own entry (keeper.cpp); the program's side is keeper_client.cpp.

namespace base::process {

// Runs the keeper on `socket` until the program's end of it closes, then ends everything below
// the keeper and exits. Never returns.
[[noreturn]] void keeper_main(int socket);

} // namespace base::process
