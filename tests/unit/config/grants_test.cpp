/*
 * Checks the chain from permissions to decisions: the catalogue of manifests, the grant table
 * built from it, and the command check that reads the table. The first tests pin counts and sample
 * entries, so a change in the permission data shows up as a changed number. Later ones run
 * callers, given as window, webview and page origin, through the check, and try the patterns it
 * depends on. The last two cover which URLs may be opened, first by the scope tables and then by a
 * fixed validation pattern.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/build_settings.h"
#include "config/grants.h"
#include "config/permissions.h"
#include "config/scopes.h"

using namespace config;

namespace {

// Built on the first call and then shared by the tests as read-only data, which spares each test
// the cost of building it again.
const PermissionCatalogue& catalogue() {
    static const PermissionCatalogue instance = build_permission_catalogue();
    return instance;
}

// Calls catalogue() while building, so the catalogue exists first whichever test runs first.
const CommandGrantTable& table() {
    static const CommandGrantTable instance = build_command_grant_table(catalogue());
    return instance;
}

// Appends the rest to the production origin as plain text, so a port can be added too: ":443/x"
// gives the origin followed by that port and path.
std::string production(std::string_view rest) {
    return std::string(build_settings::production_origin()) + std::string(rest);
}

} // namespace

TEST(PermissionCatalogue, CountsAndShape) {
    const auto& c = catalogue();
    EXPECT_EQ(c.size(), 19u);
    std::size_t permissions = 0, default_sets = 0, named_sets = 0, schemas = 0;
    for (const auto& [key, manifest] : c) {
        permissions += manifest.permissions.size();
        default_sets += manifest.default_set.has_value();
        named_sets += manifest.permission_sets.size();
        schemas += manifest.global_scope_schema.has_value();
        // The map key repeats the identifier stored in the permission, so a lookup by key and the
        // entry itself agree.
        for (const auto& [identifier, permission] : manifest.permissions)
            EXPECT_EQ(identifier, permission.identifier);
    }
    // The per-manifest counts below add up to 427, and the application's own manifest brings the
    // other 4.
    EXPECT_EQ(permissions, 431u);
    // One less than the 19 manifests, because the application's own manifest has no default set.
    EXPECT_EQ(default_sets, 18u);
    EXPECT_EQ(named_sets, 0u);
    EXPECT_EQ(schemas, 0u);

    // Per-manifest permission counts and default-set sizes.
    const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
        {"core", {0, 9}},           {"core:app", {32, 8}},   {"core:event", {8, 4}},
        {"core:image", {10, 5}},    {"core:menu", {44, 22}}, {"core:path", {16, 8}},
        {"core:resources", {2, 1}}, {"core:tray", {24, 12}}, {"core:webview", {36, 4}},
        {"core:window", {158, 28}}, {"deep-link", {8, 1}},   {"dialog", {10, 3}},
        {"notification", {34, 17}}, {"opener", {7, 3}},      {"os", {16, 7}},
        {"process", {4, 2}},        {"shell", {10, 1}},      {"updater", {8, 4}}};
    for (const auto& [key, counts] : expected) {
        // Stops at a missing manifest, since at() would throw on the next line.
        ASSERT_TRUE(c.count(key)) << key;
        EXPECT_EQ(c.at(key).permissions.size(), counts.first) << key;
        EXPECT_EQ(c.at(key).default_set->members.size(), counts.second) << key;
        EXPECT_EQ(c.at(key).default_set->identifier, "default");
        EXPECT_EQ(c.at(key).default_set->description, "");
    }

    // The application's own manifest is left out of the table above because it has no default set
    // to measure.
    const auto& own = c.at(application_manifest_key);
    EXPECT_EQ(own.permissions.size(), 4u);
    EXPECT_FALSE(own.default_set.has_value());
    // A set, so a command named by two permissions counts once: the 4 permissions name 29
    // different commands.
    std::set<std::string> own_commands;
    for (const auto& [identifier, permission] : own.permissions) {
        own_commands.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
        EXPECT_TRUE(permission.commands_denied.empty());
        EXPECT_FALSE(permission.scope_allow || permission.description || permission.version);
    }
    EXPECT_EQ(own_commands.size(), 29u);

    // The one permission with a scope names no command; "allow-" sorts before "deny-".
    const auto& urls = c.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.commands_allowed.empty());
    // JSON objects here print their keys in alphabetical order, but the array keeps the order of
    // the scope entries, so a reordered scope would fail.
    EXPECT_EQ(nlohmann::json(*urls.scope_allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_EQ(c.at("process").permissions.begin()->first, "allow-exit");
    EXPECT_EQ(c.at("shell").default_set->members, std::vector<std::string>{"allow-open"});
}

TEST(PermissionCatalogue, ResolutionFollowsSetsAcrossManifestsAndDeduplicates) {
    std::set<std::string> keys;
    // Starts from a manifest with no permissions of its own. Its default set has 9 members, and
    // the default sets of the nine "core:" manifests hold 8+4+5+22+8+1+12+4+28 = 92 members, which
    // matches the number of keys found.
    resolve_permission(catalogue(), "core", "default", keys);
    EXPECT_EQ(keys.size(), 92u);
    EXPECT_TRUE(keys.count("plugin:window|title"));
    // The default set lets a page read the window title but not change it.
    EXPECT_FALSE(keys.count("plugin:window|set_title"));

    // Results are added to the set passed in, so three calls can share one. The three permissions
    // lead to the same command key, which is kept once.
    std::set<std::string> dialog;
    for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
        resolve_permission(catalogue(), "dialog", id, dialog);
    EXPECT_EQ(dialog, std::set<std::string>{"plugin:dialog|message"});

    std::set<std::string> notification;
    resolve_permission(catalogue(), "notification", "default", notification);
    EXPECT_EQ(notification.size(), 17u); // present in the catalogue, yet never granted
}

TEST(CommandGrantTable, ContentFollowsTheCatalogue) {
    const auto& t = table();
    // The total is the 112 plugin keys counted below plus the application's 29 own commands.
    EXPECT_EQ(t.allowed.size(), 141u);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.covers_own_commands);
    std::size_t plugin_keys = 0, scoped = 0;
    for (const auto& [key, grants] : t.allowed) {
        // Each command carries three grants in a fixed order: the app's own pages, localhost on
        // any port, and the production origin. The checks by index below need this size, so a
        // mismatch ends the test.
        ASSERT_EQ(grants.size(), 3u) << key;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test, and its result adds 0 or 1.
        plugin_keys += key.rfind("plugin:", 0) == 0;
        EXPECT_TRUE(std::holds_alternative<AppPagesOrigin>(grants[0].origin));
        EXPECT_EQ(std::get<RemotePattern>(grants[1].origin).text(), "http://localhost:*");
        EXPECT_EQ(std::get<RemotePattern>(grants[2].origin).text(), production("/*"));
        for (const auto& grant : grants) {
            ASSERT_EQ(grant.window_patterns.size(), 1u);
            EXPECT_EQ(grant.window_patterns[0].text(), "main");
            // An empty webview list sets no limit on the webview: a case in the next test is
            // admitted from "any-webview" in the main window.
            EXPECT_TRUE(grant.webview_patterns.empty());
            scoped += grant.scope_id.has_value();
        }
    }
    EXPECT_EQ(plugin_keys, 112u);
    EXPECT_EQ(scoped, 3u);
    // Id 1 is the key of the single entry in the command scope table, which the Scopes test below
    // reads.
    EXPECT_EQ(t.allowed.at("plugin:shell|open")[0].scope_id, 1u);
    // Map order: 18 own commands, the plugin keys, then the other 11.
    EXPECT_EQ(std::next(t.allowed.begin(), 17)->first, "pick_local_files");
    EXPECT_EQ(std::next(t.allowed.begin(), 18)->first.rfind("plugin:", 0), 0u);
    EXPECT_EQ(std::next(t.allowed.begin(), 130)->first, "prepare_desktop_auth_state");
    // A command is refused by having no entry at all, since the denied list is empty.
    for (const char* missing :
         {"plugin:notification|notify", "plugin:os|hostname", "plugin:shell|execute",
          "plugin:opener|open_path", "plugin:window|close"})
        EXPECT_FALSE(t.allowed.count(missing)) << missing;
}

TEST(CommandGrantTable, CheckAdmitsOnlyTheMainWindowFromGrantedOrigins) {
    struct Case {
        const char* key;
        const char* window;
        const char* webview;
        std::optional<std::string> url; // absent: the app's own pages
        bool admitted;
    } cases[] = {
        {"get_dev_auth_port", "main", "main", std::nullopt, true},
        {"get_dev_auth_port", "main", "main", "http://localhost/", true},
        {"get_dev_auth_port", "main", "main", "http://localhost:3000/a/b?x=1#y", true},
        {"get_dev_auth_port", "main", "main", "http://localhost:65000", true},
        {"get_dev_auth_port", "main", "any-webview", "http://localhost:1/", true},
        {"get_dev_auth_port", "main", "main", production("/chat?id=1#top"), true},
        {"get_dev_auth_port", "main", "main", production(":443/x"), true},
        {"plugin:shell|open", "main", "main", production("/"), true},
        {"plugin:window|title", "main", "main", std::nullopt, true},
        // Other windows, whatever the page.
        {"get_dev_auth_port", "kesh-chat", "kesh-chat", production("/"), false},
        {"get_dev_auth_port", "Main", "main", production("/"), false},
        {"get_dev_auth_port", "main2", "main", std::nullopt, false},
        // Other origins.
        {"get_dev_auth_port", "main", "main", "https://localhost/", false},
        {"get_dev_auth_port", "main", "main", "http://127.0.0.1:3000/", false},
        {"get_dev_auth_port", "main", "main", "http://localhost.evil.example/", false},
        {"get_dev_auth_port", "main", "main", production(":8443/"), false},
        {"get_dev_auth_port", "main", "main",
         "https://sub." + std::string(build_settings::production_host()) + "/", false},
        {"get_dev_auth_port", "main", "main",
         "http://" + std::string(build_settings::production_host()) + "/", false},
        {"get_dev_auth_port", "main", "main",
         "https://" + std::string(build_settings::production_host()) + ".evil.example/", false},
        // A backslash ends the authority of a special URL, as the web engine parses it.
        {"get_dev_auth_port", "main", "main",
         "https://evil.example\\@" + std::string(build_settings::production_host()) + "/", false},
        {"get_dev_auth_port", "main", "main",
         "https://" + std::string(build_settings::production_host()) + "\\@evil.example/", true},
        {"get_dev_auth_port", "main", "main", "not a url", false},
        // Keys without a grant.
        {"Get_dev_auth_port", "main", "main", std::nullopt, false},
        {"get_dev_auth_port ", "main", "main", std::nullopt, false},
        {"plugin:notification|notify", "main", "main", std::nullopt, false},
        {"plugin:window|set_title", "main", "main", production("/"), false},
    };
    for (const auto& c : cases) {
        // A case without a URL stands for the app's own pages; any other is a remote caller, even
        // when its text isn't a valid URL.
        CallerOrigin caller =
            c.url ? CallerOrigin{CallerRemote{*c.url, nullptr}} : CallerOrigin{CallerAppPages{}};
        auto result = check_command_grant(table(), c.key, c.window, c.webview, caller);
        // The checks below print no case of their own, so the trace names the key, window and page
        // when one fails.
        SCOPED_TRACE(std::string(c.key) + " from " + c.window + " at " +
                     c.url.value_or("(app pages)"));
        EXPECT_EQ(result.ok(), c.admitted);
        if (result) {
            // A command has three grants but a caller has one origin, so exactly one of them
            // applies.
            EXPECT_EQ(result->size(), 1u);
        } else {
            // The message is the same whether the key, the window or the origin was at fault, and
            // it names just the key.
            EXPECT_EQ(result.error(), "Command " + std::string(c.key) + " not allowed by ACL");
        }
    }
}

TEST(Patterns, LabelAndRemotePatternRules) {
    // The class and the question mark each take one character and the star takes any number, even
    // none. So "main-x" splits into "ma", "i", "n", "-", "x", and "mabc-" leaves nothing for the
    // star. "main" fails for want of a hyphen, and "mAin-x" because case counts.
    auto label = LabelPattern::compile("ma[a-z]?-*");
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->matches("main-x"));
    EXPECT_TRUE(label->matches("mabc-"));
    EXPECT_FALSE(label->matches("mAin-x"));
    EXPECT_FALSE(label->matches("main"));
    // An unclosed character class fails to compile rather than being read as plain text.
    EXPECT_FALSE(LabelPattern::compile("[abc"));

    // Port 443 is the https default, so a URL that names no port still matches. The host is
    // compared without regard to case, and the star in the path also spans slashes, as "x/y"
    // shows. A URL without the query doesn't match.
    auto fixed = RemotePattern::compile("https://host.example:443/api/*?q=*");
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(fixed->matches("https://HOST.example/api/x/y?q=1"));
    EXPECT_FALSE(fixed->matches("https://host.example/other?q=1"));
    EXPECT_FALSE(fixed->matches("https://host.example/api/x"));
    // Named groups such as ":id" are refused when the pattern is compiled, as is a pattern that
    // begins with a host instead of a scheme.
    EXPECT_FALSE(RemotePattern::compile("https://host/:id"));
    EXPECT_FALSE(RemotePattern::compile("localhost:*"));
}

TEST(Scopes, TablesAndLinkOpeningRules) {
    auto commands = build_command_scope_table();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(nlohmann::json(commands.at(1).allow).dump(),
              R"([{"path":"http://**","scheme":"http"},{"path":"https://**","scheme":"https"}])");
    auto globals = build_global_scope_table();
    ASSERT_EQ(globals.size(), 1u);
    // Points into globals, which must stay alive while the cases below use it.
    const ScopeEntries* opener = &globals.at("opener");

    // The URL is compared as written, so an upper-case scheme is refused although URL parsers
    // treat it as the same scheme. A star may match nothing, which admits a bare "mailto:". Naming
    // a program gets even a permitted URL refused.
    struct OpenerCase {
        const char* url;
        std::optional<std::string_view> with;
        const char* error; // nullptr: admitted
    } opener_cases[] = {
        {"https://anything.example/a?b", std::nullopt, nullptr},
        {"http://x", std::nullopt, nullptr},
        {"mailto:", std::nullopt, nullptr},
        {"tel:+123", std::nullopt, nullptr},
        {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
        {"HTTPS://upper.example/", std::nullopt, "Not allowed to open url HTTPS://upper.example/"},
        {"https://a.example/", "firefox",
         "Not allowed to open url https://a.example/ with firefox"},
    };
    for (const auto& c : opener_cases) {
        auto result = check_opener_url({opener}, c.url, c.with);
        EXPECT_EQ(result.ok(), c.error == nullptr) << c.url;
        // Reads the error only where one is both present and expected; a wrong outcome has already
        // been reported above.
        if (!result && c.error) {
            EXPECT_EQ(result.error(), c.error);
        }
    }

    struct ShellCase {
        const char* path;
        bool valid;
    } shell_cases[] = {
        {"mailto:", false},  {"mailto:ab", true},     {"http://x", false},
        {"http://xy", true}, {"https://a.b/c", true}, {"tel:1", false},
        {"tel:12", true},    {"file:///x", false},    {"javascript:alert(1)", false}};
    for (const auto& c : shell_cases)
        EXPECT_EQ(validate_shell_open_target(c.path).ok(), c.valid) << c.path;
}

TEST(ShellOpenTarget, PatternFormsAndLongPaths) {
    // The full error text, pattern included. It doesn't repeat the refused path, so one constant
    // serves every refusal.
    const std::string refusal = "argument at position 0 does not match the validation pattern "
                                R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
    // 4 << 20 is 4,194,304 characters.
    const std::string long_tail(4 << 20, 'a'); // several MiB: the old engine recursed per character
    // A dot doesn't match a line break, so this text can't supply the character that must follow
    // the first word character. After "mailto:ab" it does no harm, because the match is already
    // complete and isn't tied to the end of the text.
    const std::string long_line_breaks(4 << 20, '\n');
    // The path is a std::string so that it can hold a NUL. That case gives its length, 9, because
    // a plain literal would be cut at the NUL after 8 characters.
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {
        // Each prefix needs a word character and then any one character but a line break.
        {"mailto:a@", true},
        {"tel:1-", true},
        {"http://_x", true},
        {"https://9/", true},
        {"http://a\tb", true},
        {std::string("http://a\0", 9), true}, // NUL is an ordinary character to "."
        {"https://a\xC3\xA9", true},
        {"https://a\n", false},
        {"https://a\rb", false},
        {"https://ab\n", true}, // "\w+" takes "a", ".+" takes "b"
        {"https://a", false},
        {"https:///ab", false},
        {"https://-ab", false},
        {"https://\xC3\xA9t\xC3\xA9", false}, // only ASCII word characters
        {"httpx://ab", false},
        {"https:/ab", false},
        {"HTTP://ab", false},
        {"Mailto:ab", false},
        {" http://ab", false},
        {"\nhttp://ab", false}, // "^" anchors at the start of the text only
        {"x mailto:ab", false},
        {"", false},
        // Long paths, accepted and refused, answer without exhausting the stack.
        {"https://" + long_tail, true},
        {"mailto:ab" + long_line_breaks, true},
        {"https://a" + long_line_breaks, false},
        {"tel:" + long_line_breaks, false},
        {long_tail, false},
    };
    for (const auto& c : cases) {
        // Failure messages show 40 characters at most, not several megabytes.
        const std::string shown = c.path.substr(0, 40);
        auto result = validate_shell_open_target(c.path);
        ASSERT_EQ(result.ok(), c.valid) << shown;
        if (!result) {
            EXPECT_EQ(result.error(), refusal) << shown;
        }
    }
}
