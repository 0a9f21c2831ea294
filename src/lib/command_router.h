#pragma once
// The command router: every page command the grant check admitted arrives here.

#include "shell/invocation.h"

namespace kesh {

// The router: "execute_authorized_stream_command" is intercepted; every other name goes to the
// command table, matched exactly. Returns false for a name the table does not hold.
shell::InvokeHandler with_authorized_stream_dispatch();

} // namespace kesh
