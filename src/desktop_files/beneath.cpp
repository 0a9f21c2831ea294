#include "desktop_files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <iterator>

#include "base/descriptor.h"
#include "base/file.h"
#include "base/os_error.h"

namespace desktop_files {
namespace {

// Symbolic links one resolution may follow, as the kernel allows.
constexpr int max_links = 40;

base::Error nul_byte_error() {
    return base::fail(base::ErrorKind::invalid_input, std::string(nul_byte_cause));
}

std::string join(const std::vector<std::string>& components, std::size_t count) {
    if (count == 0)
        return ".";
    std::string joined;
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0)
            joined += '/';
        joined += components[index];
    }
    return joined;
}

constexpr std::uint64_t beneath_resolution = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

base::Result<base::UniqueFd> open_beneath(int root, const std::string& path, int flags,
                                          mode_t mode) {
    if (path.find('\0') != std::string::npos)
        return nul_byte_error();
    return base::open_resolved(root, path.c_str(), flags, mode, beneath_resolution);
}

// Whether the kernel resolves beneath a handle here. ENOSYS: a kernel before openat2; EPERM: a
// seccomp filter that refuses system calls it does not know. Asked per write, on the root itself,
// so an ordinary EPERM of the real open is never mistaken for a missing feature.
bool kernel_resolves_beneath(int root) {
    auto probe = base::open_resolved(root, ".", O_PATH | O_DIRECTORY, 0, beneath_resolution);
    if (probe)
        return true;
    const int error = probe.failure().os_error_number;
    return error != ENOSYS && error != EPERM;
}

// The components that take the place of a link whose text is `target`'s first `length` bytes
// (read into a buffer of `capacity`), counted in `links`: a text that filled the buffer, one link
// too many, an empty text and an absolute one are refused as the kernel refuses them beneath a
// root.
base::Result<std::vector<std::string>> link_components(const char* target, std::size_t length,
                                                       std::size_t capacity, int& links) {
    if (length >= capacity)
        return base::os_error(ENAMETOOLONG);
    if (++links > max_links)
        return base::os_error(ELOOP);
    const std::string_view link(target, length);
    if (link.empty())
        return base::os_error(ENOENT);
    if (link.front() == '/')
        return base::os_error(EXDEV);
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= link.size();) {
        const std::size_t slash = std::min(link.find('/', start), link.size());
        parts.emplace_back(link.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The walk: every component is opened relative to the directory handle of the one before it,
// never following a link in the kernel. A link is read and its target's components take its
// place; ".." returns to the handle we came from, so it cannot climb above `root` however the
// directories are moved meanwhile.
base::Result<base::UniqueFd> walk_beneath(int root, const std::vector<std::string>& components,
                                          std::size_t count) {
    std::vector<base::UniqueFd> chain; // the directories below `root` on the current path
    std::deque<std::string> pending(components.begin(),
                                    components.begin() + static_cast<std::ptrdiff_t>(count));
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (chain.empty())
                return base::os_error(EXDEV);
            chain.pop_back();
            continue;
        }
        if (name.find('\0') != std::string::npos)
            return nul_byte_error();
        const int at = chain.empty() ? root : chain.back().get();
        for (int attempt = 0;; ++attempt) {
            auto opened =
                base::open_at(at, name.c_str(), O_PATH | O_DIRECTORY, base::FollowLinks::no);
            if (opened) {
                chain.push_back(std::move(*opened));
                break;
            }
            const int error = opened.failure().os_error_number;
            // A link (or anything else that is not a directory) answers ENOTDIR here.
            if (error != ENOTDIR && error != ELOOP)
                return std::move(opened).take_error();
            char target[PATH_MAX];
            const ssize_t length = readlinkat(at, name.c_str(), target, sizeof target);
            if (length < 0) {
                // Not a link after all; it may have been swapped a moment ago, so look again a
                // few times before calling it what the open said.
                if (errno == EINVAL && attempt < 3)
                    continue;
                return base::os_error(errno == EINVAL ? ENOTDIR : errno);
            }
            const auto parts = KESH_TRY(
                link_components(target, static_cast<std::size_t>(length), sizeof target, links));
            pending.insert(pending.begin(), parts.begin(), parts.end());
            break;
        }
    }
    if (chain.empty())
        return base::duplicate(root);
    return std::move(chain.back());
}

base::Result<base::UniqueFd> open_prefix(int root, const std::vector<std::string>& components,
                                         std::size_t count, bool kernel) {
    if (kernel)
        return open_beneath(root, join(components, count), O_PATH | O_DIRECTORY, 0);
    return walk_beneath(root, components, count);
}

} // namespace

base::Result<void> check_no_nul_byte(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return nul_byte_error();
    return base::ok();
}

base::Result<base::UniqueFd> open_directory(std::string_view path) {
    KESH_TRY_VOID(check_no_nul_byte(path));
    return base::open_file(std::string(path), O_RDONLY | O_DIRECTORY, base::FollowLinks::yes);
}

base::Result<base::UniqueFd> open_directory_beneath(int root,
                                                    const std::vector<std::string>& components,
                                                    Resolution resolution) {
    const bool kernel = resolution == Resolution::automatic && kernel_resolves_beneath(root);
    return open_prefix(root, components, components.size(), kernel);
}

base::Result<void> make_directories_beneath(int root, const std::vector<std::string>& components,
                                            Resolution resolution) {
    const bool kernel = resolution == Resolution::automatic && kernel_resolves_beneath(root);
    if (open_prefix(root, components, components.size(), kernel))
        return base::ok();
    // Each prefix is resolved from the root anew, so a link inside the root that points to
    // another of its directories (a/l -> ../b) is followed like the kernel would.
    for (std::size_t index = 0; index < components.size(); ++index) {
        auto parent = KESH_TRY(open_prefix(root, components, index, kernel));
        KESH_TRY_VOID(check_no_nul_byte(components[index]));
        if (mkdirat(parent.get(), components[index].c_str(), 0777) != 0 && errno != EEXIST)
            return base::last_os_error();
    }
    // What existed under the last name must be a directory (or a link to one beneath the root).
    KESH_TRY(open_prefix(root, components, components.size(), kernel));
    return base::ok();
}

base::Result<base::UniqueFd> open_file_beneath(int root, const std::vector<std::string>& components,
                                               int flags, mode_t mode, Resolution resolution) {
    if (components.empty())
        return base::os_error(EISDIR);
    if (resolution == Resolution::automatic && kernel_resolves_beneath(root))
        return open_beneath(root, join(components, components.size()), flags | O_NOFOLLOW, mode);

    const std::string& name = components.back();
    if (name.empty() || name == "." || name == "..")
        return base::os_error(EISDIR);
    auto parent = KESH_TRY(walk_beneath(root, components, components.size() - 1));
    KESH_TRY_VOID(check_no_nul_byte(name));
    return base::open_at(parent.get(), name.c_str(), flags, base::FollowLinks::no, mode);
}

base::Result<base::UniqueFd> open_following_beneath(int root,
                                                    const std::vector<std::string>& components,
                                                    int flags, Resolution resolution) {
    if (resolution == Resolution::automatic && kernel_resolves_beneath(root))
        return open_beneath(root, join(components, components.size()), flags, 0);

    // The walk: the directories on the way as walk_beneath resolves them; a link in the last
    // place is read and its target's components take its place, as the kernel would follow it.
    std::vector<std::string> pending = components;
    int links = 0;
    for (int attempt = 0;;) {
        const bool names_directory = pending.empty() || pending.back().empty() ||
                                     pending.back() == "." || pending.back() == "..";
        if (names_directory) {
            auto directory = KESH_TRY(walk_beneath(root, pending, pending.size()));
            return base::open_at(directory.get(), ".", flags, base::FollowLinks::yes);
        }
        const std::string name = pending.back();
        KESH_TRY_VOID(check_no_nul_byte(name));
        auto parent = KESH_TRY(walk_beneath(root, pending, pending.size() - 1));
        char target[PATH_MAX];
        const ssize_t length = readlinkat(parent.get(), name.c_str(), target, sizeof target);
        if (length >= 0) {
            auto parts = KESH_TRY(
                link_components(target, static_cast<std::size_t>(length), sizeof target, links));
            pending.pop_back();
            pending.insert(pending.end(), std::make_move_iterator(parts.begin()),
                           std::make_move_iterator(parts.end()));
            continue;
        }
        if (errno != EINVAL)
            return base::last_os_error();
        auto opened = base::open_at(parent.get(), name.c_str(), flags, base::FollowLinks::no);
        // Swapped for a link since it was read as none: look again, a few times.
        if (!opened && opened.failure().os_error_number == ELOOP && ++attempt < 4)
            continue;
        return opened;
    }
}

} // namespace desktop_files
