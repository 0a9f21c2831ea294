#pragma once
// When the program runs from an AppImage, the image's launcher puts the image's private library
// folders into LD_LIBRARY_PATH. Commands and terminal shells we start must load the system's
// libraries, not the image's, so each start asks here what the child's LD_LIBRARY_PATH must be.
// Only the child's environment is changed; ours never is.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace processes {

// What to do with the child's LD_LIBRARY_PATH.
struct LibraryPathOverride {
    enum class Kind {
        Leave,  // inherit it as it is (set or not)
        Remove, // the child gets none
        Set,    // the child gets `value`
    };

    Kind kind = Kind::Leave;
    std::string value; // only for Set

    static LibraryPathOverride leave() { return {Kind::Leave, {}}; }
    static LibraryPathOverride remove() { return {Kind::Remove, {}}; }
    static LibraryPathOverride set(std::string value) { return {Kind::Set, std::move(value)}; }

    bool operator==(const LibraryPathOverride&) const = default;
};

// Reads one environment variable as bytes; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The decision for an environment given by `lookup` (APPIMAGE, APPDIR and LD_LIBRARY_PATH).
LibraryPathOverride appimage_library_path_override(const EnvironmentLookup& lookup);

// The decision for the program's own environment at this moment (nothing is cached).
LibraryPathOverride appimage_library_path_override();

// Applies `decision` to a child's environment of "NAME=value" entries.
void apply(const LibraryPathOverride& decision, std::vector<std::string>& environment);

} // namespace processes
