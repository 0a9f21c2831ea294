#pragma once
// The answer of the page command `get_desktop_os_info`: the operating system and host the
// program runs on, and what the lifecycle receipt found at start together with the current
// page generation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/lifecycle_diagnostics.h"

namespace diagnostics {

// The lifecycle part of the answer, copied out of the shared state.
struct LifecycleInfo {
    std::string launch_id;
    diagnostics::PreviousExit previous_exit = diagnostics::PreviousExit::unknown;
    diagnostics::WebProcessTermination previous_web_process_termination =
        diagnostics::WebProcessTermination::unknown;
    std::uint64_t page_generation = 0;
    diagnostics::WebProcessTermination web_process_termination =
        diagnostics::WebProcessTermination::none;
};

struct DesktopOsInfo {
    std::string release;
    std::string hostname;
    // Absent when the lifecycle diagnostics are not kept; the key is then left out.
    std::optional<LifecycleInfo> lifecycle;
};

// What the operating system tells about itself.
struct SystemFacts {
    std::string release;
    std::string hostname;
};

// The release files read, in order; the first that can be read is used.
inline const std::vector<std::filesystem::path> default_release_files = {"/etc/os-release",
                                                                         "/usr/lib/os-release"};

// The version text of an os-release file: VERSION_ID of one to three decimal numbers as
// "{major}.{minor}.{patch}"; a release without a version number that names itself rolling (or
// names only a code name) as "Rolling Release", with " ({code name})" when it has one; any other
// VERSION_ID, or else VERSION, unchanged; "Unknown" when none of these is given or there is no
// file (nullopt). Bytes that are not UTF-8 become U+FFFD.
std::string format_release(std::optional<std::string_view> os_release_text);

// The host name; bytes that are not UTF-8 become U+FFFD.
std::string hostname_text(std::string_view bytes);

// Reads the release from the first readable file of `release_files`, and the host name.
SystemFacts
read_system_facts(const std::vector<std::filesystem::path>& release_files = default_release_files);

// Assembles the answer. The page generation is read by the caller before anything else and
// passed in; `diagnostics` is null when they are not kept. The lifecycle values are copied, the
// current termination under its lock.
DesktopOsInfo collect(std::uint64_t page_generation, SystemFacts facts,
                      const diagnostics::LifecycleDiagnostics* diagnostics);

// The compact JSON text with the keys in the order platform, arch, release, hostname,
// lifecycle (launchId, previousExit, previousWebProcessTermination, pageGeneration,
// webProcessTermination).
std::string to_json_text(const DesktopOsInfo& info);

} // namespace diagnostics
