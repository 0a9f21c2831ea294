/*
 * Checks how the library path for child processes is derived when the program runs from an
 * AppImage, and how that decision is applied. The decision is a function of three variables read
 * through a lookup callback, so the tests feed it a map and the real process environment plays no
 * part. It comes out as leave, remove or set with a new value. A separate apply step then edits a
 * list of NAME=value strings, and is tested on its own with hand-made decisions.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "processes/child_environment.h"

using processes::appimage_library_path_override;
using processes::LibraryPathOverride;

namespace {

using Environment = std::map<std::string, std::string, std::less<>>;

LibraryPathOverride decide(const Environment& environment) {
    // The callback tells an absent variable (nullopt) from an empty one (an empty string), and the
    // table below has cases for both.
    return appimage_library_path_override([&](std::string_view name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end())
            return std::nullopt;
        return found->second;
    });
}

// An AppImage environment mounted at /tmp/.mount_ab with the given LD_LIBRARY_PATH.
Environment image(std::string library_path) {
    return {{"APPIMAGE", "/home/user/Kesh.AppImage"},
            {"APPDIR", "/tmp/.mount_ab"},
            {"LD_LIBRARY_PATH", std::move(library_path)}};
}

// Passing nullopt erases the variable, while an empty string keeps it with an empty value. The
// environment is taken by value, so a case never changes another's.
Environment with(Environment environment, const std::string& name,
                 std::optional<std::string> value) {
    if (value)
        environment[name] = *value;
    else
        environment.erase(name);
    return environment;
}

} // namespace

TEST(AppImageLibraryPath, Decisions) {
    const auto leave = LibraryPathOverride::leave();
    const auto remove = LibraryPathOverride::remove();
    const auto set = LibraryPathOverride::set;
    // Entries are split at colons and compared with APPDIR by whole components, so
    // /tmp/.mount_abc/lib stays although its text starts with /tmp/.mount_ab. For
    // ":/tmp/.mount_ab/lib:/opt/lib" the entries are "", the image's folder and /opt/lib; dropping
    // the middle one leaves ":/opt/lib". If only one empty entry remains, the variable is removed
    // rather than set to nothing. An APPDIR of "/" would contain every absolute path and drop
    // /usr/lib as well, so it leaves the value alone.
    struct Case {
        const char* name;
        Environment environment;
        LibraryPathOverride expected;
    } cases[] = {
        // Outside an image nothing changes.
        {"no APPIMAGE", with(image("/tmp/.mount_ab/usr/lib"), "APPIMAGE", std::nullopt), leave},
        {"no APPDIR", with(image("/tmp/.mount_ab/usr/lib"), "APPDIR", std::nullopt), leave},
        {"no LD_LIBRARY_PATH", with(image(""), "LD_LIBRARY_PATH", std::nullopt), leave},
        {"empty APPIMAGE", with(image("/tmp/.mount_ab/usr/lib"), "APPIMAGE", ""), leave},
        {"relative APPIMAGE", with(image("/tmp/.mount_ab/usr/lib"), "APPIMAGE", "Kesh.AppImage"),
         leave},
        {"APPDIR is the root", with(image("/usr/lib"), "APPDIR", "/"), leave},
        {"APPDIR is the root spelled oddly", with(image("/usr/lib"), "APPDIR", "//./"), leave},
        {"relative APPDIR", with(image("tmp/.mount_ab/usr/lib"), "APPDIR", "tmp/.mount_ab"), leave},
        {"APPDIR with ..", with(image("/tmp/.mount_ab/usr/lib"), "APPDIR", "/tmp/x/../.mount_ab"),
         leave},

        // Inside an image the image's own folders go.
        {"image folder dropped", image("/tmp/.mount_ab/usr/lib:/opt/lib"), set("/opt/lib")},
        {"only the image folder", image("/tmp/.mount_ab/usr/lib"), remove},
        {"image folder and a trailing empty entry", image("/tmp/.mount_ab/usr/lib:"), remove},
        {"leading empty entry keeps its place", image(":/tmp/.mount_ab/lib:/opt/lib"),
         set(":/opt/lib")},
        {"inner empty entry keeps its place", image("/a::/tmp/.mount_ab/lib:/b"), set("/a::/b")},
        {"APPDIR itself is dropped", image("/tmp/.mount_ab:/opt/lib"), set("/opt/lib")},
        {"entry with .. is kept", image("/tmp/.mount_ab/../lib:/tmp/.mount_ab/lib"),
         set("/tmp/.mount_ab/../lib")},
        {"whole components only", image("/tmp/.mount_abc/lib:/tmp/.mount_ab/lib"),
         set("/tmp/.mount_abc/lib")},
        {"relative entry is kept", image("tmp/.mount_ab/lib:/tmp/.mount_ab/lib"),
         set("tmp/.mount_ab/lib")},
        {"dot and doubled slashes do not matter", image("/tmp//./.mount_ab/./usr/lib/:/opt/lib"),
         set("/opt/lib")},
        {"trailing slash on APPDIR",
         with(image("/tmp/.mount_ab/usr/lib:/opt/lib"), "APPDIR", "/tmp/.mount_ab/"),
         set("/opt/lib")},
        {"order of the kept entries", image("/z:/tmp/.mount_ab/a:/y:/tmp/.mount_ab/b:/x"),
         set("/z:/y:/x")},
        {"bytes that are not UTF-8", image("/tmp/.mount_ab/lib:/opt/\xFF"), set("/opt/\xFF")},

        // Nothing of the image's: leave it.
        {"nothing to drop", image("/opt/lib"), leave},
        {"empty value is one empty entry", image(""), leave},
    };
    for (const auto& c : cases) {
        const auto decision = decide(c.environment);
        EXPECT_EQ(decision.kind, c.expected.kind) << c.name;
        EXPECT_EQ(decision.value, c.expected.value) << c.name;
    }
}

TEST(AppImageLibraryPath, AppliesToTheChildEnvironmentOnly) {
    // One list goes through all four steps, so each expectation builds on the step before and
    // their order matters.
    std::vector<std::string> environment = {"PATH=/bin", "LD_LIBRARY_PATH=/tmp/.mount_ab/lib",
                                            "HOME=/root"};
    processes::apply(LibraryPathOverride::leave(), environment);
    EXPECT_EQ(environment.size(), 3u);

    // An existing entry is replaced where it stands, so the order of the others is kept.
    processes::apply(LibraryPathOverride::set("/opt/lib"), environment);
    EXPECT_EQ(environment,
              (std::vector<std::string>{"PATH=/bin", "LD_LIBRARY_PATH=/opt/lib", "HOME=/root"}));

    processes::apply(LibraryPathOverride::remove(), environment);
    EXPECT_EQ(environment, (std::vector<std::string>{"PATH=/bin", "HOME=/root"}));

    // The previous step took the variable out, so this time set has nothing to replace and appends
    // a new entry at the end.
    processes::apply(LibraryPathOverride::set("/opt/lib"), environment);
    EXPECT_EQ(environment.back(), "LD_LIBRARY_PATH=/opt/lib");
}
