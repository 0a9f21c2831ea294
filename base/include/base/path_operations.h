#pragma once
// Text-only operations on POSIX paths, as the page's path API offers them. Nothing here touches
// the file system: ".." is resolved by dropping the preceding name, symbolic links are not
// followed, and the results follow the POSIX path rules that web developers know from
// server-side JavaScript (path.posix).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::path {

// True when `path` starts with "/".
bool is_absolute(std::string_view path);

// Collapses repeated "/", removes "." names and resolves ".." against the name before it. An
// absolute path never climbs above "/"; a relative one keeps its leading "..". A trailing "/"
// is kept. The empty path, and any path that reduces to nothing, is ".".
std::string normalize(std::string_view path);

// Joins the non-empty parts with "/" and normalizes the result; no non-empty part gives ".".
std::string join(const std::vector<std::string>& parts);

// Resolves the parts from right to left until one is absolute, starting from `working_directory`
// (absolute) when none is; the result is normalized and has no trailing "/" except for "/".
std::string resolve(const std::vector<std::string>& parts, std::string_view working_directory);

// The folder part: "/a/b/" and "/a/b" give "/a"; "a" gives "."; "/" gives "/".
std::string dirname(std::string_view path);

// The last name, trailing "/" ignored; `extension`, when the name ends with it and is longer,
// is cut off. "/" and "" give "".
std::string basename(std::string_view path,
                     std::optional<std::string_view> extension = std::nullopt);

// The extension of the last name from its last "." on: "a.tar.gz" gives ".gz", "a." gives ".";
// a name without "." or with its only "." first (".profile") gives "".
std::string extname(std::string_view path);

} // namespace base::path
