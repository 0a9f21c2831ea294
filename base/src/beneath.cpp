#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <iterator>

#include "base/descriptor.h"
#include "base/file.h"
#include "base/os_error.h"

namespace base {
namespace {

// Symbolic links one resolution may follow, as the kernel allows.
constexpr int max_links = 40;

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

std::uint64_t kernel_restrictions(Links links) {
    std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == Links::none)
        resolve |= RESOLVE_NO_SYMLINKS;
    return resolve;
}

// The one choice between the kernel's beneath-resolution and the walk. ENOSYS: a kernel before
// openat2; EPERM: a seccomp filter that refuses system calls it does not know. Asked for every
// resolution, on the root itself: such a filter may hold for one thread only, and an ordinary
// EPERM of the real open is never mistaken for a missing feature.
bool kernel_resolves_beneath(int root, Resolution resolution) {
    if (resolution == Resolution::component_walk)
        return false;
    auto probe = open_resolved(root, ".", O_PATH | O_DIRECTORY, 0, RESOLVE_BENEATH);
    if (probe)
        return true;
    const int error = probe.failure().os_error_number;
    return error != ENOSYS && error != EPERM;
}

// The components that take the place of a link whose text is `target`'s first `length` bytes
// (read into a buffer of `capacity`), counted in `links`: a text that filled the buffer, one link
// too many, an empty text and an absolute one are refused as the kernel refuses them beneath a
// root.
Result<std::vector<std::string>> link_components(const char* target, std::size_t length,
                                                 std::size_t capacity, int& links) {
    if (length >= capacity)
        return os_error(ENAMETOOLONG);
    if (++links > max_links)
        return os_error(ELOOP);
    const std::string_view link(target, length);
    if (link.empty())
        return os_error(ENOENT);
    if (link.front() == '/')
        return os_error(EXDEV);
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= link.size();) {
        const std::size_t slash = std::min(link.find('/', start), link.size());
        parts.emplace_back(link.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Directory handles a walk holds at most. A path thousands of directories deep would otherwise
// hold thousands of descriptors at once, and other threads would find none left.
constexpr std::size_t max_open_levels = 16;

// The directories below a walk's root on its current path, the deepest last. Only the deepest
// few stay open; one left closed is opened again through ".." of the one below it, and only when
// that is still the very directory that was entered (its device and inode): a directory moved
// meanwhile would lead elsewhere, perhaps above the root, and fails as the kernel fails a
// rename that races its beneath-resolution (EAGAIN).
class DirectoryChain {
public:
    explicit DirectoryChain(int root) : m_root(root) {}

    // The directory the walk is in: the deepest entered, or the root.
    int current() const { return m_levels.empty() ? m_root : m_levels.back().handle.get(); }

    Result<void> enter(UniqueFd directory) {
        struct stat status {};
        if (::fstat(directory.get(), &status) != 0)
            return last_os_error();
        m_levels.push_back({std::move(directory), status.st_dev, status.st_ino});
        if (m_levels.size() - m_first_open > max_open_levels)
            m_levels[m_first_open++].handle.reset();
        return ok();
    }

    // Back to the directory before the current one; never above the root (EXDEV).
    Result<void> leave() {
        if (m_levels.empty())
            return os_error(EXDEV);
        const UniqueFd left = std::move(m_levels.back().handle);
        m_levels.pop_back();
        if (m_levels.empty() || m_levels.size() > m_first_open)
            return ok();
        Level& up = m_levels.back();
        UniqueFd parent =
            KESH_TRY(open_at(left.get(), "..", O_PATH | O_DIRECTORY, FollowLinks::no));
        struct stat status {};
        if (::fstat(parent.get(), &status) != 0)
            return last_os_error();
        if (status.st_dev != up.device || status.st_ino != up.inode)
            return os_error(EAGAIN);
        up.handle = std::move(parent);
        --m_first_open;
        return ok();
    }

    // The directory the walk ended in, as a handle of its own.
    Result<UniqueFd> take() {
        if (m_levels.empty())
            return duplicate(m_root);
        return std::move(m_levels.back().handle);
    }

private:
    struct Level {
        UniqueFd handle; // closed for the levels below m_first_open
        dev_t device = 0;
        ino_t inode = 0;
    };
    int m_root;
    std::vector<Level> m_levels;
    std::size_t m_first_open = 0;
};

// What a walk does with a directory of the path that does not exist.
enum class Missing {
    fail,
    create, // made (0777 before the umask), unless a link's target names it
};

// The walk to a directory: every component is opened relative to the directory handle of the one
// before it, never following a link in the kernel. A link is read and its target's components
// take its place (or, under Links::none, refused); ".." returns to the directory we came from, so
// it cannot climb above `root` however the directories are moved meanwhile. Each level is opened
// once from the level before it, so a path of N directories costs N opens, whatever it creates.
Result<UniqueFd> walk_directories(int root, const std::vector<std::string>& components,
                                  std::size_t count, Links links_allowed,
                                  Missing missing = Missing::fail) {
    DirectoryChain chain(root);
    std::deque<std::string> pending(components.begin(),
                                    components.begin() + static_cast<std::ptrdiff_t>(count));
    std::size_t from_links = 0; // how many of the first pending components a link's target gave
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        const bool named_by_link = from_links > 0;
        if (named_by_link)
            --from_links;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            KESH_TRY_VOID(chain.leave());
            continue;
        }
        KESH_TRY_VOID(check_no_nul_byte(name));
        const int at = chain.current();
        for (int attempt = 0;; ++attempt) {
            auto opened = open_at(at, name.c_str(), O_PATH | O_DIRECTORY, FollowLinks::no);
            if (opened) {
                KESH_TRY_VOID(chain.enter(std::move(*opened)));
                break;
            }
            const int error = opened.failure().os_error_number;
            if (error == ENOENT && missing == Missing::create && !named_by_link && attempt < 3) {
                // Made here, or by someone else meanwhile: either way it is opened (and judged)
                // like any directory that was there.
                if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
                    return last_os_error();
                continue;
            }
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
                return os_error(errno == EINVAL ? ENOTDIR : errno);
            }
            if (links_allowed == Links::none)
                return os_error(ELOOP);
            const auto parts = KESH_TRY(
                link_components(target, static_cast<std::size_t>(length), sizeof target, links));
            pending.insert(pending.begin(), parts.begin(), parts.end());
            from_links += parts.size();
            break;
        }
    }
    return chain.take();
}

bool names_directory(const std::string& last) {
    return last.empty() || last == "." || last == "..";
}

// The walk that follows a link in the last place too: the directories on the way as
// walk_directories resolves them; a link in the last place is read and its target's components
// take its place, as the kernel would follow it.
Result<UniqueFd> walk_following(int root, std::vector<std::string> pending, int flags,
                                mode_t mode) {
    int links = 0;
    for (int attempt = 0;;) {
        if (pending.empty() || names_directory(pending.back())) {
            auto directory =
                KESH_TRY(walk_directories(root, pending, pending.size(), Links::follow));
            return open_at(directory.get(), ".", flags, FollowLinks::yes);
        }
        const std::string name = pending.back();
        KESH_TRY_VOID(check_no_nul_byte(name));
        auto parent = KESH_TRY(walk_directories(root, pending, pending.size() - 1, Links::follow));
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
        if (errno != EINVAL && errno != ENOENT)
            return last_os_error();
        auto opened = open_at(parent.get(), name.c_str(), flags, FollowLinks::no, mode);
        // Swapped for a link since it was read as none: look again, a few times.
        if (!opened && opened.failure().os_error_number == ELOOP && ++attempt < 4)
            continue;
        return opened;
    }
}

// open_beneath with the choice of the kernel or the walk already made.
Result<UniqueFd> resolve_beneath(int root, const std::vector<std::string>& components, int flags,
                                 mode_t mode, Links links, bool kernel) {
    if (links != Links::follow)
        flags |= O_NOFOLLOW;
    if (kernel) {
        const std::string path = join(components, components.size());
        KESH_TRY_VOID(check_no_nul_byte(path));
        return open_resolved(root, path.c_str(), flags, mode, kernel_restrictions(links));
    }
    if (links == Links::follow)
        return walk_following(root, components, flags, mode);
    if (components.empty() || names_directory(components.back())) {
        auto directory = KESH_TRY(walk_directories(root, components, components.size(), links));
        return open_at(directory.get(), ".", flags, FollowLinks::yes, mode);
    }
    auto parent = KESH_TRY(walk_directories(root, components, components.size() - 1, links));
    KESH_TRY_VOID(check_no_nul_byte(components.back()));
    return open_at(parent.get(), components.back().c_str(), flags, FollowLinks::no, mode);
}

} // namespace

Result<UniqueFd> open_directory(std::string_view path) {
    KESH_TRY_VOID(check_no_nul_byte(path));
    return open_file(std::string(path), O_RDONLY | O_DIRECTORY, FollowLinks::yes);
}

Result<UniqueFd> open_beneath(int root, const std::vector<std::string>& components, int flags,
                              mode_t mode, Links links, Resolution resolution) {
    const bool caller_takes_links = flags & O_NOFOLLOW;
    UniqueFd opened = KESH_TRY(resolve_beneath(root, components, flags, mode, links,
                                               kernel_resolves_beneath(root, resolution)));
    // O_PATH | O_NOFOLLOW opens a link itself rather than refusing it.
    if ((flags & O_PATH) && links != Links::follow && !caller_takes_links) {
        struct stat status {};
        if (::fstat(opened.get(), &status) != 0)
            return last_os_error();
        if (S_ISLNK(status.st_mode))
            return os_error(ELOOP);
    }
    return opened;
}

Result<void> make_directories_beneath(int root, const std::vector<std::string>& components,
                                      Resolution resolution) {
    if (!kernel_resolves_beneath(root, resolution)) {
        KESH_TRY(
            walk_directories(root, components, components.size(), Links::follow, Missing::create));
        return ok();
    }
    const auto open_prefix = [&](std::size_t count) {
        const std::vector<std::string> prefix(
            components.begin(), components.begin() + static_cast<std::ptrdiff_t>(count));
        return resolve_beneath(root, prefix, O_PATH | O_DIRECTORY, 0, Links::follow, true);
    };
    if (open_prefix(components.size()))
        return ok();
    // Each prefix is resolved from the root anew, so a link inside the root that points to
    // another of its directories (a/l -> ../b) is followed like the kernel would. The kernel
    // resolves at most PATH_MAX bytes in one call, which bounds the work.
    for (std::size_t index = 0; index < components.size(); ++index) {
        auto parent = KESH_TRY(open_prefix(index));
        KESH_TRY_VOID(check_no_nul_byte(components[index]));
        if (mkdirat(parent.get(), components[index].c_str(), 0777) != 0 && errno != EEXIST)
            return last_os_error();
    }
    // What existed under the last name must be a directory (or a link to one beneath the root).
    KESH_TRY(open_prefix(components.size()));
    return ok();
}

Result<UniqueFd> open_regular_beneath(int root, const std::vector<std::string>& components,
                                      int flags, mode_t mode, Links links, Resolution resolution) {
    const bool kernel = kernel_resolves_beneath(root, resolution);
    return open_regular(
        [&](int with) { return resolve_beneath(root, components, with, mode, links, kernel); },
        flags);
}

Result<UniqueFd> open_without_links(std::string_view path, int flags) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return os_error(ENOENT);
    const UniqueFd root = KESH_TRY(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY, FollowLinks::yes));
    std::vector<std::string> components;
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start)
            components.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return open_beneath(root.get(), components, flags, 0, Links::none, Resolution::automatic);
}

} // namespace base
