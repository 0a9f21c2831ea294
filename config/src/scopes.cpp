/*
 * Builds the scope entries that say which URLs may be opened, and decides single requests to open
 * one. check_opener_url tests a URL against the deny and allow entries it is handed, through
 * opener_entry_fits and wildcard_matches, and refuses what no entry allows.
 * validate_shell_open_target is a separate gate: it reads no entries and judges the text by its
 * prefix and the two characters after it.
 */
#include "config/scopes.h"

#include <nlohmann/json.hpp>

#include "config/grants.h"

namespace config {

ScopeEntries::ScopeEntries() = default;
ScopeEntries::ScopeEntries(const ScopeEntries&) = default;
ScopeEntries::ScopeEntries(ScopeEntries&&) noexcept = default;
ScopeEntries& ScopeEntries::operator=(const ScopeEntries&) = default;
ScopeEntries& ScopeEntries::operator=(ScopeEntries&&) noexcept = default;
ScopeEntries::~ScopeEntries() = default;

CommandScopeTable build_command_scope_table() {
    ScopeEntries entries;
    // These entries have no "url", so opener_entry_fits would turn them down; they cannot stand in
    // for the global ones below.
    entries.allow.push_back(nlohmann::json{{"path", "http://**"}, {"scheme", "http"}});
    entries.allow.push_back(nlohmann::json{{"path", "https://**"}, {"scheme", "https"}});
    CommandScopeTable table;
    table.emplace(1, std::move(entries));
    return table;
}

GlobalScopeTable build_global_scope_table() {
    ScopeEntries entries;
    // The doubled braces make an object with one key; json{"url", pattern} would be a two-element
    // array, which opener_entry_fits rejects.
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
        entries.allow.push_back(nlohmann::json{{"url", pattern}});
    GlobalScopeTable table;
    table.emplace("opener", std::move(entries));
    return table;
}

// A pattern that does not compile matches nothing; the failure is not reported.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
    auto compiled = LabelPattern::compile(pattern);
    return compiled && compiled->matches(text);
}

namespace {

// An opener entry fits when its "url" pattern fits the whole URL and its application rule
// fits; an entry without an application rule fits only a call that names none.
bool opener_entry_fits(const nlohmann::json& entry, std::string_view url,
                       std::optional<std::string_view> with_application) {
    if (!entry.is_object())
        return false;
    auto pattern = entry.find("url");
    if (pattern == entry.end() || !pattern->is_string())
        return false;
    if (!wildcard_matches(pattern->get_ref<const std::string&>(), url))
        return false;
    // A string must equal the named application, true fits with or without one, and false or null
    // counts as no rule. A number, array or object fits nothing.
    auto app = entry.find("app");
    if (app == entry.end() || app->is_null() || app->is_boolean())
        return !with_application || (app != entry.end() && app->is_boolean() && app->get<bool>());
    return with_application && app->is_string() &&
           app->get_ref<const std::string&>() == *with_application;
}

} // namespace

// A fitting deny entry wins over any allow entry, whatever the order of the scopes. With no scopes
// at all, allowed stays false and the URL is refused. The pointers must not be null.
base::Result<void> check_opener_url(const std::vector<const ScopeEntries*>& scopes,
                                    std::string_view url,
                                    std::optional<std::string_view> with_application) {
    bool denied = false;
    bool allowed = false;
    for (const ScopeEntries* scope : scopes) {
        for (const auto& entry : scope->deny)
            denied = denied || opener_entry_fits(entry, url, with_application);
        for (const auto& entry : scope->allow)
            allowed = allowed || opener_entry_fits(entry, url, with_application);
    }
    if (denied || !allowed) {
        std::string text = "Not allowed to open url " + std::string(url);
        if (with_application)
            text += " with " + std::string(*with_application);
        return base::fail(std::move(text));
    }
    return base::ok();
}

namespace {

bool is_word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

// For example "tel:12" passes, "tel:1" lacks the second character and "tel:+1" fails on '+'.
// Prefixes are compared case-sensitively.
bool matches_shell_open_validation_pattern(std::string_view path) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (path.substr(0, prefix.size()) != prefix)
            continue;
        // "\w+" takes at least rest[0]; ".+" then needs one more character that is not a line
        // break. A longer "\w+" changes nothing: it only goes past rest[1] when rest[1] is a
        // word character, which ".+" would have taken as well.
        const std::string_view rest = path.substr(prefix.size());
        if (rest.size() >= 2 && is_word_character(rest[0]) && rest[1] != '\n' && rest[1] != '\r')
            return true;
    }
    return false;
}

base::Result<void> validate_shell_open_target(std::string_view path) {
    if (matches_shell_open_validation_pattern(path))
        return base::ok();
    // The pattern text serves only this message; the test above is written by hand, so the two
    // must be changed together.
    return base::fail("argument at position 0 does not match the validation pattern " +
                      std::string(shell_open_validation_pattern));
}

} // namespace config
