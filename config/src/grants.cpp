/*
 * Decides which commands a page may call. Label patterns and remote URL patterns are compiled once
 * into constant data, and matching only reads it. build_command_grant_table resolves the granted
 * permissions into command keys and gives each key the same three origins; check_command_grant
 * looks up a call's key there and returns the grants that admit its origin and labels. A call that
 * no grant admits is refused, except when the table does not cover the program's own commands and
 * an app page calls one of them.
 */
#include "config/grants.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "base/url.h"
#include "config/build_settings.h"

namespace config {

// ---- Label patterns -------------------------------------------------------------------------

struct LabelPattern::Token {
    // The kind decides which other fields count: literal for a literal, negated and ranges for a
    // set. A single character in a set is a range whose two ends are equal.
    enum class Kind { literal, any_run, any_one, set } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;

    static Token of(Kind kind, char literal = 0) {
        Token token;
        token.kind = kind;
        token.literal = literal;
        return token;
    }

    // Tests one byte of a label. The result for a set is flipped when it is negated, so [!a-c]
    // accepts d and refuses b.
    bool matches_one(char c) const {
        switch (kind) {
        case Kind::literal:
            return c == literal;
        case Kind::any_one:
            return true;
        case Kind::set: {
            bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) {
                return c >= range.first && c <= range.second;
            });
            return inside != negated;
        }
        case Kind::any_run:
            return false;
        }
        return false;
    }
};

// Reads the text from left to right into tokens: "main-?*" gives five literals, an any_one and an
// any_run. A reversed range or an unclosed bracket fails the whole pattern.
base::Result<LabelPattern> LabelPattern::compile(std::string_view text) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '*') {
            tokens.push_back(Token::of(Token::Kind::any_run));
        } else if (c == '?') {
            tokens.push_back(Token::of(Token::Kind::any_one));
        } else if (c == '[') {
            Token set = Token::of(Token::Kind::set);
            std::size_t j = i + 1;
            if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
                set.negated = true;
                ++j;
            }
            // A ] in first place is a member and not the end, so []a] holds ] and a, while []
            // alone is unclosed.
            bool first = true;
            for (; j < text.size() && (first || text[j] != ']'); ++j, first = false) {
                char low = text[j];
                char high = low;
                // A dash makes a range only when a character other than ] follows it: [a-c] is one
                // range, while [a-] holds the two characters a and -.
                if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
                    high = text[j + 2];
                    j += 2;
                }
                if (high < low)
                    return base::fail("invalid label pattern `" + std::string(text) +
                                      "`: reversed range");
                set.ranges.emplace_back(low, high);
            }
            if (j >= text.size())
                return base::fail("invalid label pattern `" + std::string(text) + "`: unclosed [");
            tokens.push_back(std::move(set));
            // Leaves i on the closing bracket, which the loop's own increment then passes.
            i = j;
        } else if (c == '\\' && i + 1 < text.size()) {
            // A backslash makes the next character literal. As the last character of the text it
            // stands for itself.
            tokens.push_back(Token::of(Token::Kind::literal, text[++i]));
        } else {
            tokens.push_back(Token::of(Token::Kind::literal, c));
        }
    }
    LabelPattern pattern;
    pattern.m_text = std::string(text);
    pattern.m_tokens = std::make_shared<const std::vector<Token>>(std::move(tokens));
    return pattern;
}

bool LabelPattern::matches(std::string_view label) const {
    const auto& tokens = *m_tokens;
    // Greedy matching with one backtrack point for the last "*": linear for these patterns.
    std::size_t t = 0, l = 0;
    std::size_t star = std::string::npos, star_label = 0;
    while (l < label.size()) {
        // A run starts out matching nothing; its place and the current label position are kept so
        // that it can grow later.
        if (t < tokens.size() && tokens[t].kind == Token::Kind::any_run) {
            star = t++;
            star_label = l;
        } else if (t < tokens.size() && tokens[t].matches_one(label[l])) {
            ++t;
            ++l;
        } else if (star != std::string::npos) {
            // On a mismatch the last run takes one more character and matching resumes just after
            // it. With a*bc against abbc, c fails on the second b, the run grows to cover the
            // first b, and the rest then matches.
            t = star + 1;
            l = ++star_label;
        } else {
            return false;
        }
    }
    // The label is used up. Trailing runs may match nothing, but any other token left over means
    // no match.
    while (t < tokens.size() && tokens[t].kind == Token::Kind::any_run)
        ++t;
    return t == tokens.size();
}

// ---- Remote URL patterns --------------------------------------------------------------------

namespace {

// A component pattern: literal text with "*" standing for any run of characters.
struct Wildcard {
    // Matched like a label pattern, but without ?, sets or escapes. Empty text matches only an
    // empty value, which the port comparison relies on.
    std::string text;

    bool matches(std::string_view value) const {
        std::size_t p = 0, v = 0;
        std::size_t star = std::string::npos, star_value = 0;
        while (v < value.size()) {
            // The star is tested before plain equality, so a star in the value is not taken as the
            // counterpart of the pattern's star.
            if (p < text.size() && text[p] == '*') {
                star = p++;
                star_value = v;
            } else if (p < text.size() && text[p] == value[v]) {
                ++p;
                ++v;
            } else if (star != std::string::npos) {
                p = star + 1;
                v = ++star_value;
            } else {
                return false;
            }
        }
        while (p < text.size() && text[p] == '*')
            ++p;
        return p == text.size();
    }
};

// Scheme and host names are case-insensitive in URLs, so the pattern keeps them in lower case.
// Only A to Z change, whatever the locale.
std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

} // namespace

struct RemotePattern::Compiled {
    Wildcard protocol, username, password, hostname, port, pathname, search, hash;
};

base::Result<RemotePattern> RemotePattern::compile(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return base::fail("invalid URL pattern `" + std::string(text) + "`: " + std::string(why));
    };
    for (char c : text)
        if (c == '(' || c == ')' || c == '{' || c == '}' || c == '\\')
            return invalid("only literal text and * are supported");

    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return invalid("a scheme followed by :// is required");
    Compiled compiled;
    compiled.protocol.text = lower_ascii(text.substr(0, scheme_end));
    compiled.username.text = "*";
    compiled.password.text = "*";

    std::string_view rest = text.substr(scheme_end + 3);
    // Cutting off the authority first keeps an @ or a colon in the path from being read as user
    // info or a port.
    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // The last @ ends the user info, and the first colon inside it parts name from password. With
    // "user@host" the password stays *.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        auto colon = userinfo.find(':');
        compiled.username.text = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos)
            compiled.password.text = std::string(userinfo.substr(colon + 1));
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // A colon with a ] after it lies inside an IPv6 address: [::1] has no port, while [::1]:8080
    // has port 8080.
    if (auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty())
        return invalid("a host is required");
    compiled.hostname.text = lower_ascii(host);
    // A host without a port admits only the default port, which URLs leave out.
    compiled.port.text = port ? std::string(*port) : std::string();
    if (port && *port != "*") {
        if (port->empty() ||
            !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }))
            return invalid("the port must be digits or *");
        // A port equal to the scheme's default is stored as empty text, so that it matches URLs
        // that leave the port out.
        auto default_port = base::Url::default_port(compiled.protocol.text);
        if (default_port && std::to_string(*default_port) == *port)
            compiled.port.text.clear();
    }

    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    rest.remove_prefix(path.size());
    std::string_view query, fragment;
    if (!rest.empty() && rest.front() == '?') {
        auto hash = rest.find('#');
        query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
        rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#')
        fragment = rest.substr(1);
    // A colon before a letter, digit or underscore would name a group, so /:id is refused, while
    // the colon in /a:/b is plain text.
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        if (path[i] == ':' &&
            (std::isalnum(static_cast<unsigned char>(path[i + 1])) || path[i + 1] == '_'))
            return invalid("named groups are not supported");
    // A bare slash counts as no path, so it admits every path and not just the root.
    compiled.pathname.text = path.empty() || path == "/" ? "*" : std::string(path);
    compiled.search.text = query.empty() ? "*" : std::string(query);
    compiled.hash.text = fragment.empty() ? "*" : std::string(fragment);

    RemotePattern pattern;
    pattern.m_text = std::string(text);
    pattern.m_compiled = std::make_shared<const Compiled>(std::move(compiled));
    return pattern;
}

bool RemotePattern::matches(std::string_view url_text) const {
    auto parsed = base::Url::parse(url_text);
    return parsed && matches(*parsed);
}

bool RemotePattern::matches(const base::Url& url) const {
    const Compiled& c = *m_compiled;
    // A URL without a port gives empty text, which a pattern for port 8080 refuses and one with *
    // accepts.
    const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
    return c.protocol.matches(url.scheme()) && c.username.matches(url.username()) &&
           c.password.matches(url.password()) && c.hostname.matches(url.host().value_or("")) &&
           c.port.matches(port) && c.pathname.matches(url.path()) &&
           c.search.matches(url.query().value_or("")) &&
           c.hash.matches(url.fragment().value_or(""));
}

// ---- The table ------------------------------------------------------------------------------

namespace {

template <class T> T must(base::Result<T> result) {
    if (!result)
        std::abort(); // a constant of the record does not compile: nothing can start
    return std::move(result).value();
}

} // namespace

// Collecting into a set gives each command once, however many permissions lead to it, and in byte
// order.
std::vector<std::string> granted_command_keys(const PermissionCatalogue& catalogue) {
    std::set<std::string> keys;
    for (const auto& [manifest, reference] : granted_permission_references())
        resolve_permission(catalogue, manifest, reference, keys);
    return {keys.begin(), keys.end()};
}

// Each granted command gets three grants: for the app's own pages, for localhost over http on any
// port, and for the production origin. No denials are entered here.
CommandGrantTable build_command_grant_table(const PermissionCatalogue& catalogue) {
    CommandGrantTable table;
    table.covers_own_commands = catalogue.count(application_manifest_key) > 0;
    const std::string production_pattern = std::string(build_settings::production_origin()) + "/*";
    for (const auto& key : granted_command_keys(catalogue)) {
        std::optional<std::uint64_t> scope_id;
        // The grants of this one command carry a scope id; those of the others leave it unset.
        if (key == "plugin:shell|open")
            scope_id = 1;
        std::vector<CommandGrant> grants;
        // labels_match needs a hit in just one of a grant's two label lists, so the empty list
        // does not keep "main" from being admitted.
        grants.push_back({AppPagesOrigin{}, {must(LabelPattern::compile("main"))}, {}, scope_id});
        grants.push_back({must(RemotePattern::compile("http://localhost:*")),
                          {must(LabelPattern::compile("main"))},
                          {},
                          scope_id});
        grants.push_back({must(RemotePattern::compile(production_pattern)),
                          {must(LabelPattern::compile("main"))},
                          {},
                          scope_id});
        table.allowed.emplace(key, std::move(grants));
    }
    return table;
}

std::string command_refusal_text(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

namespace {

// `remote_url` is the remote caller's URL, parsed once per check; null when it does not parse.
bool origin_matches(const GrantOrigin& origin, const CallerOrigin& caller,
                    const base::Url* remote_url) {
    // App pages and remote callers never match each other's grants. A remote caller whose URL did
    // not parse has a null remote_url and matches no grant at all.
    if (std::holds_alternative<AppPagesOrigin>(origin))
        return std::holds_alternative<CallerAppPages>(caller);
    return std::holds_alternative<CallerRemote>(caller) && remote_url &&
           std::get<RemotePattern>(origin).matches(*remote_url);
}

bool labels_match(const CommandGrant& grant, std::string_view window_label,
                  std::string_view webview_label) {
    auto any = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const LabelPattern& pattern) { return pattern.matches(label); });
    };
    return any(grant.webview_patterns, webview_label) || any(grant.window_patterns, window_label);
}

} // namespace

// An empty list is returned only for an own command that goes unchecked; a checked command that
// succeeds comes with at least one grant.
base::Result<std::vector<CommandGrant>> check_command_grant(const CommandGrantTable& table,
                                                            std::string_view key,
                                                            std::string_view window_label,
                                                            std::string_view webview_label,
                                                            const CallerOrigin& caller) {
    const std::string name(key);
    // Owns a URL parsed here, so it must live as long as remote_url points at it.
    std::optional<base::Url> parsed_here;
    const base::Url* remote_url = nullptr;
    if (const auto* remote = std::get_if<CallerRemote>(&caller)) {
        if (remote->parsed) {
            remote_url = remote->parsed.get();
        } else if (auto parsed = base::Url::parse(remote->url)) {
            parsed_here = std::move(*parsed);
            remote_url = &*parsed_here;
        }
    }
    // A table that does not cover the program's own commands leaves its own pages unchecked.
    if (!table.covers_own_commands && name.rfind("plugin:", 0) != 0 &&
        std::holds_alternative<CallerAppPages>(caller))
        return std::vector<CommandGrant>{};
    // Denials come first and so win over any allowance. They are decided by origin alone, without
    // the labels.
    if (auto denied = table.denied.find(name); denied != table.denied.end())
        for (const auto& grant : denied->second)
            if (origin_matches(grant.origin, caller, remote_url))
                return base::fail(command_refusal_text(key));
    auto allowed = table.allowed.find(name);
    if (allowed == table.allowed.end())
        return base::fail(command_refusal_text(key));
    std::vector<CommandGrant> admitting;
    for (const auto& grant : allowed->second)
        if (origin_matches(grant.origin, caller, remote_url) &&
            labels_match(grant, window_label, webview_label))
            admitting.push_back(grant);
    if (admitting.empty())
        return base::fail(command_refusal_text(key));
    return admitting;
}

} // namespace config
