#pragma once
// The command grant table: which commands a page may invoke, from which window and which pages.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "config/permissions.h"

namespace config {

// A whole-label wildcard pattern: "*" any run, "?" one character, "[set]" one of the set
// ("[!set]" none of it); letter case counts.
class LabelPattern {
public:
    static base::Result<LabelPattern> compile(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return m_text; }

private:
    struct Token;
    std::string m_text;
    std::shared_ptr<const std::vector<Token>> m_tokens;
};

// A remote URL pattern in the constructor-string syntax of URL patterns, restricted to
// literal text and "*" wildcards. Omitted parts follow fixed defaults: a host without a port
// admits only the scheme's default port; an absent or empty path, or "/", admits any path; an
// absent or empty query or fragment admits any.
class RemotePattern {
public:
    static base::Result<RemotePattern> compile(std::string_view text);
    bool matches(std::string_view url) const;
    bool matches(const base::Url& url) const;
    const std::string& text() const { return m_text; }

    struct Compiled;

private:
    std::string m_text;
    std::shared_ptr<const Compiled> m_compiled; // shared by copies of a grant
};

struct AppPagesOrigin {};
using GrantOrigin = std::variant<AppPagesOrigin, RemotePattern>;

struct CommandGrant {
    GrantOrigin origin;
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

// Who is calling: one of the app's own pages, or a remote page with its URL.
struct CallerAppPages {};
struct CallerRemote {
    std::string url;
    // The URL already parsed, when the caller has it; otherwise the check parses `url` once.
    std::shared_ptr<const base::Url> parsed;
};
using CallerOrigin = std::variant<CallerAppPages, CallerRemote>;

struct CommandGrantTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    bool covers_own_commands = false;
};

// The table of this program: every granted command key with its three grants.
CommandGrantTable build_command_grant_table(const PermissionCatalogue& catalogue);

// The command keys the granted permissions allow, in byte order.
std::vector<std::string> granted_command_keys(const PermissionCatalogue& catalogue);

// The shell's refusal text for a call no grant admits.
std::string command_refusal_text(std::string_view key);

// Judges one call: the admitting grants (never empty), or the refusal text naming the key.
base::Result<std::vector<CommandGrant>> check_command_grant(const CommandGrantTable& table,
                                                            std::string_view key,
                                                            std::string_view window_label,
                                                            std::string_view webview_label,
                                                            const CallerOrigin& caller);

} // namespace config
