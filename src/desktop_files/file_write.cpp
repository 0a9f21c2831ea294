#include "desktop_files/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/os_error.h"
#include "base/path_operations.h"
#include "base/unicode_text.h"

namespace desktop_files {
namespace {

int open_flags(WriteMode mode) {
    return O_WRONLY | O_CREAT | (mode == WriteMode::append ? O_APPEND : O_TRUNC);
}

// Only a regular file is written: a FIFO whose reader never reads, or a device, would hold the
// write (and the update gate) for ever, and opening one acts on it, so what the path names is
// judged before anything is opened.
base::Result<void> write_opened(base::Result<base::UniqueFd> opened, std::string_view bytes) {
    if (!opened)
        return base::with_prefix("Open error: ", std::move(opened).take_error());
    if (auto written = base::write_all(opened->get(), bytes); !written)
        return base::with_prefix("Write error: ", std::move(written).take_error());
    return base::ok();
}

base::Result<void> write_confined(std::string_view path, const std::string& root,
                                  std::string_view bytes, WriteMode mode,
                                  base::Resolution resolution) {
    if (root.empty() || root.front() != '/' || path.empty() || path.front() != '/')
        return base::fail(base::ErrorKind::invalid_input, std::string(absolute_paths_required));
    PathInRoot placed = place_in_root(path, root);
    if (placed.placement != RootPlacement::inside)
        return base::fail(base::ErrorKind::refused,
                          std::string(outside_root_prefix) + std::string(path));
    const std::vector<std::string>& remainder = placed.below;

    auto root_handle = base::open_directory(root);
    if (!root_handle)
        return base::fail(root_handle.error_kind(), "Allowed root error: could not open project "
                                                    "folder '" +
                                                        root + "': " + root_handle.error());
    if (remainder.size() > 1) {
        const std::vector<std::string> parents(remainder.begin(), remainder.end() - 1);
        if (auto made = base::make_directories_beneath(root_handle->get(), parents, resolution);
            !made)
            return base::with_prefix("Mkdir error: ", std::move(made).take_error());
    }
    auto file = base::open_regular_beneath(root_handle->get(), remainder, open_flags(mode), 0666,
                                           base::Links::all_but_last, resolution);
    root_handle->reset();
    return write_opened(std::move(file), bytes);
}

// mkdir -p: every missing ancestor is made; an existing directory (or a link to one) stays.
base::Result<void> make_parent_directories(std::string_view parent) {
    KESH_TRY_VOID(base::check_no_nul_byte(parent));
    for (std::size_t end = 1; end <= parent.size(); ++end) {
        if (end != parent.size() && parent[end] != '/')
            continue;
        if (parent[end - 1] == '/')
            continue; // "/" itself and repeated slashes
        const std::string prefix(parent.substr(0, end));
        if (::mkdir(prefix.c_str(), 0777) == 0)
            continue;
        const int error = errno;
        struct stat status {};
        if (error == EEXIST && ::stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        return base::os_error(error);
    }
    return base::ok();
}

// The part of `path` before its last component; empty for a bare name and for "/".
std::string_view parent_part(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/")
        return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    return parent.empty() ? std::string_view("/") : parent;
}

base::Result<void> write_unconfined(std::string_view path, std::string_view bytes, WriteMode mode) {
    if (const std::string_view parent = parent_part(path); !parent.empty())
        if (auto made = make_parent_directories(parent); !made)
            return base::with_prefix("Mkdir error: ", std::move(made).take_error());
    auto file = [&]() -> base::Result<base::UniqueFd> {
        KESH_TRY_VOID(base::check_no_nul_byte(path));
        return base::open_regular_file(std::string(path), open_flags(mode), base::FollowLinks::yes,
                                       0666);
    }();
    return write_opened(std::move(file), bytes);
}

} // namespace

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> components;
    if (!path.empty() && path.front() == '/')
        components.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, slash - start);
        // A leading "." names the same folder as none: "./proj/x" and "proj/x" are one path.
        if (!component.empty() && component != ".")
            components.emplace_back(component);
        start = slash + 1;
    }
    return components;
}

bool names_project_folder(const std::optional<std::string>& allowed_root) {
    return allowed_root && !base::trim_unicode_white_space(*allowed_root).empty();
}

PathInRoot place_in_root(std::string_view path, std::string_view root) {
    // A relative path and an absolute root (or the other way round) are not compared: nothing is
    // resolved, so neither can be known to lie in the other.
    if (base::path::is_absolute(path) != base::path::is_absolute(root))
        return {};
    const std::vector<std::string> root_components = path_components(root);
    std::vector<std::string> components = path_components(path);
    if (components.size() < root_components.size() ||
        !std::equal(root_components.begin(), root_components.end(), components.begin()))
        return {};
    if (components.size() == root_components.size())
        return {RootPlacement::root, {}};
    components.erase(components.begin(),
                     components.begin() + static_cast<std::ptrdiff_t>(root_components.size()));
    for (const auto& component : components)
        if (component == "..")
            return {RootPlacement::climbing, {}};
    return {RootPlacement::inside, std::move(components)};
}

base::Result<void> write_desktop_file(std::string_view path,
                                      const std::optional<std::string>& allowed_root,
                                      std::string_view bytes, WriteMode mode,
                                      update::UpdateGate& gate, base::Resolution resolution) {
    // Held until the write ends, on every path: no update installs under it.
    const update::Operation operation = KESH_TRY(gate.take_operation());
    if (names_project_folder(allowed_root))
        return write_confined(path, *allowed_root, bytes, mode, resolution);
    return write_unconfined(path, bytes, mode);
}

} // namespace desktop_files
