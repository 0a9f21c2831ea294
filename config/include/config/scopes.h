#pragma once
// Scopes: data handed to an admitted command saying what it may act on (allow) and what it
// must refuse (deny). Command scopes are named by grants; global scopes belong to a plugin.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp> // records of JSON values; included only where the record is built or read

#include "base/result.h"

namespace config {

struct ScopeEntries {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;

    ScopeEntries();
    ScopeEntries(const ScopeEntries&);
    ScopeEntries(ScopeEntries&&) noexcept;
    ScopeEntries& operator=(const ScopeEntries&);
    ScopeEntries& operator=(ScopeEntries&&) noexcept;
    ~ScopeEntries();
};

using CommandScopeTable = std::map<std::uint64_t, ScopeEntries>;
using GlobalScopeTable = std::map<std::string, ScopeEntries>;

CommandScopeTable build_command_scope_table();
GlobalScopeTable build_global_scope_table();

// The opener's rule for opening `url` (optionally with a named application) under the joined
// scope entries: no deny entry fits and at least one allow entry fits. Refuses with
// "Not allowed to open url {url}{ with {application}}".
base::Result<void> check_opener_url(const std::vector<const ScopeEntries*>& scopes,
                                    std::string_view url,
                                    std::optional<std::string_view> with_application);

// The shell-open plugin's own validation of a target to open. The pattern is fixed, so it is
// matched by hand rather than by a regular-expression engine: libstdc++'s engine recurses once
// per character of ".+", and a path of some tens of thousands of characters from the page
// overflowed the main thread's stack. Read as an ECMAScript search, the pattern holds exactly
// when the text starts with "mailto:", "tel:", "http://" or "https://", the next character is a
// word character ([A-Za-z0-9_]), and one more character follows that is not a line feed or a
// carriage return; everything after that is free. The match costs a few comparisons whatever
// the length. Refuses with "argument at position 0 does not match the validation pattern
// {pattern}".
inline constexpr std::string_view shell_open_validation_pattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool matches_shell_open_validation_pattern(std::string_view path);
base::Result<void> validate_shell_open_target(std::string_view path);

// Whole-text wildcard match: "*" any run ("/" included), "?" one character, "[set]" one of
// the set; letter case counts.
bool wildcard_matches(std::string_view pattern, std::string_view text);

} // namespace config
