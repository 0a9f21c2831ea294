#pragma once
// The directory-relative file API that confined writes stand on: a directory opened as a handle,
// and paths below it resolved so that no step (a symbolic link, a "..", a directory swapped for a
// link while we work) can lead outside it. The kernel's beneath-resolution does it where the
// kernel offers it; elsewhere (an old kernel, a seccomp filter that refuses the call) a walk of
// our own resolves one component at a time from held directory handles, following in-root links
// by hand. Every descriptor is close-on-exec: other threads start children at any moment.
//
// Causes are the system's texts: an escape is EXDEV, a symbolic link where none may be is ELOOP,
// as the kernel reports them.

#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace desktop_files {

// C would cut a path at its first NUL byte and act on another file: such a path never reaches a
// system call.
inline constexpr std::string_view nul_byte_cause = "file name contained an unexpected NUL byte";

// Fails with `nul_byte_cause` (kind invalid_input) when `path` holds a NUL byte.
base::Result<void> check_no_nul_byte(std::string_view path);

// How paths below a handle are resolved.
enum class Resolution {
    automatic,      // the kernel's beneath-resolution, or the walk where the kernel refuses it
    component_walk, // always the walk (tests of the fallback)
};

// Opens `path` as a directory handle, following symbolic links.
base::Result<base::UniqueFd> open_directory(std::string_view path);

// Opens the directory that `components` (plain names, "." and ".." allowed) name below `root`;
// no component may be empty. Symbolic links on the way are followed while they stay below
// `root`; an absolute link or one that climbs above it fails with EXDEV.
base::Result<base::UniqueFd>
open_directory_beneath(int root, const std::vector<std::string>& components, Resolution resolution);

// Creates every missing directory of `components` below `root` (mode 0777 before the umask);
// existing directories stay, and one that exists as something else fails.
base::Result<void> make_directories_beneath(int root, const std::vector<std::string>& components,
                                            Resolution resolution);

// Opens the file `components` names below `root` with `flags` (O_CLOEXEC and O_NOFOLLOW are
// added: the last component is never followed) and `mode` for a created file. The directories
// on the way resolve as in open_directory_beneath.
base::Result<base::UniqueFd> open_file_beneath(int root, const std::vector<std::string>& components,
                                               int flags, mode_t mode, Resolution resolution);

// Opens what `components` name below `root` with `flags`, following symbolic links, the last one
// too, while resolution stays below `root` (an absolute link or one that climbs above it fails
// with EXDEV); no list, or one that resolves to the root, opens the root itself. For reading,
// listing and examining what a path inside a project folder names, as stat, read and list
// follow links, without ever leaving the folder.
base::Result<base::UniqueFd> open_following_beneath(int root,
                                                    const std::vector<std::string>& components,
                                                    int flags, Resolution resolution);

} // namespace desktop_files
