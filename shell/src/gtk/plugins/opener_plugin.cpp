// "plugin:opener|…": URLs the opener's scopes admit, opened in the desktop's default
// application, and the folder that holds a file.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "base/os_error.h"
#include "base/path_operations.h"
#include "config/startup_config.h"
#include "gtk/plugins/plugin_support.h"
#include "shell/plugins.h"
#include "shell/services.h"

namespace shell::plugins {

namespace {

// The command scopes that the admitting grants name, then the opener's global scope.
std::vector<const config::ScopeEntries*> opener_scopes(App& app, const Invocation& invocation) {
    // The result holds pointers into the app's configuration record, not copies, so it is usable
    // only while that record stays in place and unchanged.
    std::vector<const config::ScopeEntries*> scopes;
    const auto& record = app.config();
    for (const auto& grant : invocation.grants()) {
        // A grant without a scope id adds nothing here, and one whose id is not in the record is
        // passed over without an error.
        if (!grant.scope_id)
            continue;
        if (auto scope = record.command_scopes.find(*grant.scope_id);
            scope != record.command_scopes.end())
            scopes.push_back(&scope->second);
    }
    // The global scope is appended whichever grants admitted the call, so the list can hold it
    // alone, or be empty when the record has neither kind.
    if (auto global = record.global_scopes.find("opener"); global != record.global_scopes.end())
        scopes.push_back(&global->second);
    return scopes;
}

// The scope check has to come before the open, since its failure is what returns early and keeps
// the URL from being launched. The optional application name goes into the check as well as the
// launch, so both see the same pair. Success answers the page with null.
base::Result<nlohmann::json> open_url(App& app, const Invocation& invocation) {
    auto url = KESH_TRY(invocation.string_argument("url"));
    auto with = KESH_TRY(invocation.optional_string_argument("with"));
    KESH_TRY_VOID(
        config::check_opener_url(opener_scopes(app, invocation), url,
                                 with ? std::optional<std::string_view>(*with) : std::nullopt));
    KESH_TRY_VOID(services::open_with_default_application(url, with));
    return nlohmann::json(nullptr);
}

// "paths" (a list) or, from older pages, "path" (one text).
base::Result<std::vector<std::string>> reveal_paths(const Invocation& invocation) {
    if (invocation.arguments().contains("paths"))
        return support::string_list_argument(invocation, "paths");
    return std::vector<std::string>{KESH_TRY(invocation.string_argument("path"))};
}

// Falls back to the root folder when the current one cannot be read, for instance because it was
// deleted or its path does not fit the buffer.
std::string working_directory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

// Works in two passes: the first checks every path and collects folders, the second opens them.
// For "/a/x", "/a/y" and "/b/z" it opens "/a" and then "/b". What opens is the folder itself; the
// item's name is not handed on.
base::Result<nlohmann::json> reveal_item_in_dir(const Invocation& invocation) {
    auto paths = KESH_TRY(reveal_paths(invocation));
    if (paths.empty())
        return base::fail("no path to reveal");
    const std::string current = working_directory();
    // Each folder once, in the order first named; every item must exist before anything opens.
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const auto& path : paths) {
        struct stat status;
        // stat follows symbolic links, so a link whose target is gone counts as a missing item and
        // ends the call with nothing opened.
        if (::stat(path.c_str(), &status) != 0)
            return base::os_error_with_context("Failed to reveal " + path, errno);
        std::string folder = base::path::dirname(base::path::resolve({path}, current));
        // insert reports true only for a folder not met before. The set keeps its own copy, which
        // leaves the string free to be moved into the list.
        if (seen.insert(folder).second)
            folders.push_back(std::move(folder));
    }
    // The first folder that fails to open ends the loop with its error; folders opened before it
    // stay open.
    for (const auto& folder : folders)
        KESH_TRY_VOID(services::open_with_default_application(services::lossy_utf8(folder)));
    return nlohmann::json(nullptr);
}

class OpenerPlugin final : public Plugin {
public:
    std::string name() const override { return "opener"; }

    // The table is a member, so the returned reference is good only as long as the plugin lives.
    const CommandTable& commands() const override { return m_commands; }

private:
    const CommandTable m_commands{
        {"open_url",
         [](App& app, const InvocationPtr& invocation) {
             invocation->settle(open_url(app, *invocation));
         }},
        {"reveal_item_in_dir",
         [](App&, const InvocationPtr& invocation) {
             invocation->settle(reveal_item_in_dir(*invocation));
         }},
    };
};

} // namespace

std::unique_ptr<Plugin> opener() {
    return std::make_unique<OpenerPlugin>();
}

} // namespace shell::plugins
