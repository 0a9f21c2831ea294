#pragma once
// The keeper's loop (keeper.cpp); its start is main.cpp.

namespace keeper {

// Runs the keeper on `socket` until the program's end of it closes, then ends everything below
// the keeper and exits. Never returns.
[[noreturn]] void run(int socket);

} // namespace keeper
