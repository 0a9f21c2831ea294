#pragma once
// The environment id: a random version-4 UUID that identifies this desktop installation to the
// page and stays the same across runs. It lives in the file "environment-id" of the application
// data directory, created once and then only read.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace diagnostics {

inline constexpr char file_name[] = "environment-id";

// The body of the page command `get_environment_id`, given the resolved application data
// directory: reads the id, creating the directory and the id file first when they are missing.
// Answers the id in hyphenated lower-case form, or an error text.
base::Result<std::string> get_environment_id(const std::filesystem::path& data_directory);

// Reads an id file: any UUID text form, surrounded by white space, is accepted when its version
// is 4; the answer is the hyphenated lower-case form. Only a regular file of at most 4096 bytes
// is read, never through a symbolic link; anything else is answered as an error and left alone.
base::Result<std::string> read_id(const std::filesystem::path& path);

} // namespace diagnostics
