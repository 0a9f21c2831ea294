#pragma once
// Writing the bytes of an approved "file_write" or "file_append" request. With a project folder
// (`allowed_root`), the target must lie inside it by the components of its path, and the missing
// directories and the file itself are created and opened below an open handle of the folder, so
// that no step of resolution, symbolic links included, leaves it. Without one (or with a blank
// one) the write goes straight to the path. Either way the write holds an update-gate operation,
// and the file is written in place: no temporary file, no rename, no sync.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "base/result.h"
#include "update/update_safety.h"

namespace desktop_files {

inline constexpr std::string_view absolute_paths_required =
    "Zozivud project file mutations require absolute paths";
inline constexpr std::string_view outside_root_prefix =
    "Path is outside the allowed project folder: ";

enum class WriteMode {
    replace, // truncate, then write
    append,  // every write lands at the current end
};

// A path split the usual way: repeated "/" count as one, "." (a leading one too) and a trailing
// "/" are dropped, ".." stays a component. An absolute path's first component is "/".
std::vector<std::string> path_components(std::string_view path);

// Whether a request's `allowed_root` names a project folder: present and not blank (empty after
// trimming Unicode white space). The root is then used exactly as given, untrimmed.
bool names_project_folder(const std::optional<std::string>& allowed_root);

// Where a path lies against a project folder, judged literally by the components of both as
// path_components splits them: nothing is resolved, so what the approval named is what is judged,
// however it spells "." ("./proj/x" and "proj/x" lie alike against "proj" or "./proj").
enum class RootPlacement {
    elsewhere, // the path does not begin with the root's components (one of the two is relative
               // and the other absolute, say)
    root,      // the path names the root itself
    climbing,  // it begins with the root's components, but a ".." follows them
    inside,    // below the root, with no ".." after it
};
struct PathInRoot {
    RootPlacement placement = RootPlacement::elsewhere;
    std::vector<std::string> below; // inside: the components after the root's
};
PathInRoot place_in_root(std::string_view path, std::string_view root);

// Writes `bytes` to `path`, confined to `allowed_root` when it is present and not blank (the
// root is then used exactly as given, untrimmed). Errors, in the order of the checks: the
// update gate's refusal; confined: absolute_paths_required, outside_root_prefix + path,
// "Allowed root error: could not open project folder '{root}': {cause}"; then
// "Mkdir error: {}", "Open error: {}", "Write error: {}". Nothing is rolled back.
base::Result<void> write_desktop_file(std::string_view path,
                                      const std::optional<std::string>& allowed_root,
                                      std::string_view bytes, WriteMode mode,
                                      update::UpdateGate& gate,
                                      base::Resolution resolution = base::Resolution::automatic);

} // namespace desktop_files
