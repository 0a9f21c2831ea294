#pragma once
// Desktop services the shell offers the program: the path service and the opener.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell::services {

// The user's downloads folder; fails with "unknown path" when the desktop names none.
base::Result<std::string> download_dir();

// Opens a path or URL with the desktop's default application (or `application` when named) and
// returns once a launcher has started; fails with "no launcher worked, at least one error"
// when none of the desktop's launchers could be started.
base::Result<void>
open_with_default_application(const std::string& target,
                              std::optional<std::string> application = std::nullopt);

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace shell::services
