/*
 * Works out how a child's LD_LIBRARY_PATH must differ from ours and carries that out on the
 * child's variable list. The decision reads three variables through a lookup function, so the same
 * code serves the real environment and one supplied by a caller. A missing or unusable input ends
 * in Leave. Otherwise the list is split at colons, entries beneath APPDIR are left out, and what
 * remains decides between Leave, Remove and Set.
 */
#include "processes/child_environment.h"

#include <cstdlib>

#include "base/spawn.h"

namespace processes {
namespace {

constexpr std::string_view library_path_variable = "LD_LIBRARY_PATH";

// The components of an absolute path, without empty and "." components, so that "/a//b/./"
// and "/a/b" compare equal; nullopt when any component is "..", which would make a textual
// comparison meaningless.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
    std::vector<std::string_view> components;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        // With no slash left, substr(0, npos) above has taken the whole rest, and the emptied path
        // ends the loop.
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return std::nullopt;
        components.push_back(component);
    }
    return components;
}

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

// Whether `entry` names `directory` or something beneath it, comparing whole components.
bool lies_under(std::string_view entry, const std::vector<std::string_view>& directory) {
    if (!is_absolute(entry))
        return false;
    const auto components = plain_components(entry);
    // Whole components matter here: with APPDIR "/tmp/app", the entry "/tmp/app/lib" matches,
    // "/tmp" is too short, and "/tmp/app2" fails because "app2" differs from "app", though a plain
    // prefix test would accept it.
    if (!components || components->size() < directory.size())
        return false;
    for (std::size_t index = 0; index < directory.size(); ++index)
        if ((*components)[index] != directory[index])
            return false;
    return true;
}

} // namespace

LibraryPathOverride appimage_library_path_override(const EnvironmentLookup& lookup) {
    const auto image = lookup("APPIMAGE");
    if (!image || !is_absolute(*image))
        return LibraryPathOverride::leave();
    const auto image_directory = lookup("APPDIR");
    if (!image_directory || !is_absolute(*image_directory))
        return LibraryPathOverride::leave();
    const auto directory = plain_components(*image_directory);
    // No ".." and not the root itself: dropping everything under "/" would empty the variable.
    if (!directory || directory->empty())
        return LibraryPathOverride::leave();
    const auto library_path = lookup(library_path_variable);
    if (!library_path)
        return LibraryPathOverride::leave();

    std::string kept;
    bool dropped = false;
    bool kept_any = false;
    bool kept_non_empty = false;
    std::string_view rest = *library_path;
    // With APPDIR "/tmp/app", the value "/tmp/app/lib:/usr/lib:" drops its first entry and keeps
    // "/usr/lib" and the empty last one, which gives "/usr/lib:". kept_any, not the length of
    // `kept`, decides on the colon, so that a leading empty entry keeps its separator.
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (lies_under(entry, *directory)) {
            dropped = true;
        } else {
            if (kept_any)
                kept.push_back(':');
            kept.append(entry);
            kept_any = true;
            kept_non_empty = kept_non_empty || !entry.empty();
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }

    if (!dropped)
        return LibraryPathOverride::leave();
    // "/tmp/app/lib:" leaves just an empty entry. The loader reads an empty entry as the current
    // directory, so the variable is removed rather than set to "".
    if (!kept_non_empty)
        return LibraryPathOverride::remove();
    return LibraryPathOverride::set(std::move(kept));
}

LibraryPathOverride appimage_library_path_override() {
    return appimage_library_path_override([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        // Unset and empty stay distinct: an empty value is one empty entry, nothing is dropped,
        // and the result is Leave.
        if (!value)
            return std::nullopt;
        return std::string(value);
    });
}

void apply(const LibraryPathOverride& decision, std::vector<std::string>& environment) {
    switch (decision.kind) {
    case LibraryPathOverride::Kind::Leave:
        break;
    case LibraryPathOverride::Kind::Remove:
        base::process::remove_variable(environment, library_path_variable);
        break;
    case LibraryPathOverride::Kind::Set:
        base::process::set_variable(environment, library_path_variable, decision.value);
        break;
    }
}

} // namespace processes
