#pragma once
// The chat window as the shell sees it: the page command that opens it and the handlers that
// sort its links.

#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace chat {

// Main thread. Brings an existing chat window forward, or builds it on the chat page with a copy
// of the allowed hosts taken now and kept for the window's life. Fails with the shell's or the
// URL parser's error text.
base::Result<void> open_kesh_chat(shell::App& app);

// Shows `url` in the main window and brings it forward; without a main window, nothing.
void show_in_main(shell::App& app, const std::string& url);

// Hands `url` to the desktop's default application; a failure is logged.
void open_external(const std::string& url);

} // namespace chat
