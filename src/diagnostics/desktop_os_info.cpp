/*
 * Gathers the release text and host name of the machine, joins them with a copy of the lifecycle
 * state and turns the result into JSON text. read_system_facts feeds the first readable release
 * file to format_release, which parses it into a key map and picks a version text; collect takes
 * over those facts, and to_json_text writes them out. Failures on the way become fallback texts or
 * an empty host name rather than errors, and nothing is kept between calls.
 */
#include "diagnostics/desktop_os_info.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/utsname.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/unicode_text.h"

namespace diagnostics {
namespace {

// Cuts four ASCII blanks, '\r' among them so that CRLF line ends do not stay in values. The result
// is a view into the argument and lives no longer than its text.
std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// An os-release value is written in shell syntax: double quotes with backslash escapes for
// '"', '\', '$' and '`', single quotes taken literally, or a bare word.
std::string unquote(std::string_view value) {
    std::string result;
    if (!value.empty() && value.front() == '\'') {
        // The search starts behind the opening quote: for 'a b' it finds index 4, and substr(1, 3)
        // gives "a b". Without a closing quote the rest of the value is taken.
        std::size_t end = value.find('\'', 1);
        return std::string(
            value.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    bool quoted = !value.empty() && value.front() == '"';
    for (std::size_t index = quoted ? 1 : 0; index < value.size(); ++index) {
        char c = value[index];
        // Whatever follows the closing quote is dropped; a missing closing quote just runs to the
        // end.
        if (quoted && c == '"')
            break;
        // Bare words go through the same escapes. A backslash before any other character, or as
        // the last one, is kept literally.
        if (c == '\\' && index + 1 < value.size()) {
            char next = value[index + 1];
            if (next == '"' || next == '\\' || next == '$' || next == '`') {
                result.push_back(next);
                ++index;
                continue;
            }
        }
        result.push_back(c);
    }
    return result;
}

// Keys and values are copied into the map, so the parsed text may go away afterwards. std::less<>
// lets field look up a string_view without building a string.
std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text) {
    std::map<std::string, std::string, std::less<>> fields;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        std::size_t equals = line.find('=');
        // The test for 0 is what refuses "=x": all_of below holds for an empty key.
        if (equals == std::string_view::npos || equals == 0)
            continue;
        std::string_view key = line.substr(0, equals);
        if (!std::all_of(key.begin(), key.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
            }))
            continue;
        // Only the first '=' splits the line, so a value may contain more of them. A repeated key
        // overwrites the earlier value.
        fields[std::string(key)] = unquote(trim(line.substr(equals + 1)));
    }
    return fields;
}

// One to three dot-separated decimal numbers, each fitting 64 bits.
std::optional<std::string> numeric_version(std::string_view text) {
    // Parts that are not given stay 0, so "12" becomes "12.0.0". Leading zeros are lost in the
    // conversion: "24.04" becomes "24.4.0".
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    while (true) {
        if (count == 3)
            return std::nullopt;
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // The empty part refuses "", "1..2" and a trailing dot as in "1.2.".
        if (part.empty() ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // A part too large for 64 bits sets the error, and format_release then shows the text
        // unchanged.
        auto [rest, error] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
        if (error != std::errc() || rest != part.data() + part.size())
            return std::nullopt;
        ++count;
        if (dot == std::string_view::npos)
            break;
        text = text.substr(dot + 1);
    }
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

bool equals_ignoring_case(std::string_view left, std::string_view right) {
    // The sizes are compared first because std::equal takes no end for the right side.
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string field(const std::map<std::string, std::string, std::less<>>& fields,
                  std::string_view key) {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return std::nullopt;
    std::ostringstream content;
    // An empty file counts as read: inserting nothing sets the fail bit of content, not of stream,
    // so the result is an empty string and the search for a release file ends here.
    content << stream.rdbuf();
    if (stream.bad())
        return std::nullopt;
    return content.str();
}

} // namespace

std::string format_release(std::optional<std::string_view> os_release_text) {
    if (!os_release_text)
        return "Unknown";
    auto fields = parse_os_release(base::decode_utf8_lossy(*os_release_text));
    std::string version_id = field(fields, "VERSION_ID");
    std::string code_name = field(fields, "VERSION_CODENAME");
    bool rolling = equals_ignoring_case(field(fields, "BUILD_ID"), "rolling") ||
                   equals_ignoring_case(version_id, "rolling");
    // A version number wins over a code name, which matters only when VERSION_ID is missing, empty
    // or "rolling".
    if (!version_id.empty() && !rolling) {
        if (auto numeric = numeric_version(version_id))
            return *numeric;
        return version_id;
    }
    // Without a version number, a release that only names itself (a testing or unstable branch)
    // moves on like a rolling one.
    if (rolling || !code_name.empty())
        return code_name.empty() ? "Rolling Release" : "Rolling Release (" + code_name + ")";
    std::string version = field(fields, "VERSION");
    return version.empty() ? "Unknown" : version;
}

std::string hostname_text(std::string_view bytes) {
    return base::decode_utf8_lossy(bytes);
}

SystemFacts read_system_facts(const std::vector<std::filesystem::path>& release_files) {
    SystemFacts facts;
    std::optional<std::string> os_release;
    // If no file can be read, os_release is still nullopt after the loop and the release becomes
    // "Unknown".
    for (const auto& path : release_files) {
        os_release = read_file(path);
        if (os_release)
            break;
    }
    facts.release = format_release(os_release);
    struct utsname names {};
    if (::uname(&names) == 0)
        facts.hostname = hostname_text(names.nodename);
    return facts;
}

DesktopOsInfo collect(std::uint64_t page_generation, SystemFacts facts,
                      const diagnostics::LifecycleDiagnostics* diagnostics) {
    DesktopOsInfo info;
    info.release = std::move(facts.release);
    info.hostname = std::move(facts.hostname);
    // With a null pointer info.lifecycle stays empty, which to_json_text takes as the sign to
    // leave the key out.
    if (diagnostics) {
        LifecycleInfo lifecycle;
        lifecycle.launch_id = diagnostics->launch_id();
        lifecycle.previous_exit = diagnostics->previous_exit();
        lifecycle.previous_web_process_termination =
            diagnostics->previous_web_process_termination();
        lifecycle.page_generation = page_generation;
        lifecycle.web_process_termination = diagnostics->web_process_termination();
        info.lifecycle = std::move(lifecycle);
    }
    return info;
}

std::string to_json_text(const DesktopOsInfo& info) {
    base::JsonRecord answer;
    answer.text("platform", "linux")
        .text("arch", "x64")
        .text("release", info.release)
        .text("hostname", info.hostname);
    if (info.lifecycle) {
        const LifecycleInfo& lifecycle = *info.lifecycle;
        answer.json(
            "lifecycle",
            base::JsonRecord()
                .text("launchId", lifecycle.launch_id)
                .text("previousExit", previous_exit_value(lifecycle.previous_exit))
                .text("previousWebProcessTermination",
                      termination_value(lifecycle.previous_web_process_termination))
                .unsigned_integer("pageGeneration", lifecycle.page_generation)
                .text("webProcessTermination", termination_value(lifecycle.web_process_termination))
                .finish());
    }
    return answer.finish();
}

} // namespace diagnostics
