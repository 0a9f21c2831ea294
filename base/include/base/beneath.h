#pragma once
// The directory-relative file API: a directory opened as a handle, and paths below it resolved
// so that no step (a symbolic link, a "..", a directory swapped for a link while we work) leads
// outside it. The kernel's beneath-resolution (openat2) does it where the kernel offers it;
// elsewhere (an old kernel, a seccomp filter that refuses the call) a walk of our own resolves one
// component at a time from held directory handles, following the links it may follow by hand.
// Which of the two runs is chosen here and nowhere else. Every descriptor is close-on-exec:
// other threads start children at any moment.
//
// Causes are the system's texts: an escape is EXDEV, a symbolic link where none may be is ELOOP,
// as the kernel reports them.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace base {

// How paths below a handle are resolved.
enum class Resolution {
    automatic,      // the kernel's beneath-resolution, or the walk where the kernel refuses it
    component_walk, // always the walk (tests of the fallback)
};

// Which symbolic links a resolution follows. Those it follows never lead above the handle: an
// absolute link, or one that climbs above the handle, fails with EXDEV.
enum class Links {
    follow,       // every link, the last component's too
    all_but_last, // the links on the way; a link in the last place fails with ELOOP
    none,         // a link anywhere fails with ELOOP
};

// Opens `path` as a directory handle, following symbolic links.
Result<UniqueFd> open_directory(std::string_view path);

// Opens what `components` (plain names; "." and ".." allowed, and ".." never climbs above
// `root`) name below `root` with `flags` (O_CLOEXEC added) and `mode` for a created file. No
// list, or one that resolves to the root, opens the root itself. O_PATH with a link refused in
// the last place fails with ELOOP as any other open does, unless `flags` holds O_NOFOLLOW.
Result<UniqueFd> open_beneath(int root, const std::vector<std::string>& components, int flags,
                              mode_t mode, Links links, Resolution resolution);

// Creates every missing directory of `components` below `root` (mode 0777 before the umask);
// existing directories stay, and one that exists as something else fails. Links on the way are
// followed while they stay below `root`; a missing directory that only a link's target names is
// not made. The walk opens each level once from the one before it, so N levels cost N opens.
Result<void> make_directories_beneath(int root, const std::vector<std::string>& components,
                                      Resolution resolution);

// open_regular (file.h) below `root`: the file `components` name, resolved under `links`, judged
// through a handle that opens nothing and opened with `flags` only when it is a regular file.
// With O_CREAT, a missing file is created (exclusively, `mode` before the umask).
Result<UniqueFd> open_regular_beneath(int root, const std::vector<std::string>& components,
                                      int flags, mode_t mode, Links links, Resolution resolution);

// Opens the absolute `path` without following a symbolic link in any of its components (a link
// anywhere fails with ELOOP). A path that is empty, not absolute or holds a NUL byte names no
// file: ENOENT.
Result<UniqueFd> open_without_links(std::string_view path, int flags);

} // namespace base
