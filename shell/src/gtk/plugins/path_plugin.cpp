// "plugin:path|…": text operations on paths, and the user's base directories.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/path_operations.h"
#include "config/startup_config.h"
#include "gtk/plugins/plugin_support.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

using nlohmann::json;

// The base directories a page may ask for, by the number and the name the page API uses.
enum class BaseDirectory {
    // The numbers must run without gaps from 1 to template_files, because directory_argument
    // checks only those two ends before casting. A new entry belongs after the last one, and that
    // upper bound then has to move with it.
    audio = 1,
    cache = 2,
    config = 3,
    data = 4,
    local_data = 5,
    document = 6,
    download = 7,
    picture = 8,
    public_share = 9,
    video = 10,
    resource = 11,
    temp = 12,
    app_config = 13,
    app_data = 14,
    app_local_data = 15,
    app_cache = 16,
    app_log = 17,
    desktop = 18,
    executable = 19,
    font = 20,
    home = 21,
    runtime = 22,
    template_files = 23,
};

// Ties one accepted spelling to its directory.
struct DirectoryName {
    const char* name;
    BaseDirectory directory;
};

// Spellings must be all lower case without separators, because directory_argument lowers the
// page's text before comparing. "AppLocalData" becomes "applocaldata" and matches;
// "app_local_data" does not. Some spellings differ from the enumerator, such as "public" for
// public_share and "template" for template_files.
constexpr DirectoryName directory_names[] = {
    {"audio", BaseDirectory::audio},
    {"cache", BaseDirectory::cache},
    {"config", BaseDirectory::config},
    {"data", BaseDirectory::data},
    {"localdata", BaseDirectory::local_data},
    {"document", BaseDirectory::document},
    {"download", BaseDirectory::download},
    {"picture", BaseDirectory::picture},
    {"public", BaseDirectory::public_share},
    {"video", BaseDirectory::video},
    {"resource", BaseDirectory::resource},
    {"temp", BaseDirectory::temp},
    {"appconfig", BaseDirectory::app_config},
    {"appdata", BaseDirectory::app_data},
    {"applocaldata", BaseDirectory::app_local_data},
    {"appcache", BaseDirectory::app_cache},
    {"applog", BaseDirectory::app_log},
    {"desktop", BaseDirectory::desktop},
    {"executable", BaseDirectory::executable},
    {"font", BaseDirectory::font},
    {"home", BaseDirectory::home},
    {"runtime", BaseDirectory::runtime},
    {"template", BaseDirectory::template_files},
};

// The "directory" argument: its number, or its name in any letter case ("appData", "AppData").
base::Result<BaseDirectory> directory_argument(const Invocation& invocation) {
    // A number is tried first, then a name; a value of another type, including null or a fraction
    // such as 2.0, falls through to the type error at the end.
    const auto& arguments = invocation.arguments();
    auto it = arguments.find("directory");
    if (it == arguments.end())
        return base::fail(invocation.argument_error(
            "directory", "command " + invocation.command() + " missing required key directory"));
    if (it->is_number_integer()) {
        // An unsigned value too large for int64 turns negative here, so the lower bound below
        // refuses it too.
        auto number = it->get<std::int64_t>();
        // 1 and 23 pass, 0 and 24 are refused. This check is what makes the cast below yield a
        // real enumerator.
        if (number >= 1 && number <= static_cast<std::int64_t>(BaseDirectory::template_files))
            return static_cast<BaseDirectory>(number);
        return base::fail(invocation.argument_error(
            "directory", "invalid value: integer `" + it->dump() + "`, expected a base directory"));
    }
    if (it->is_string()) {
        std::string name = it->get<std::string>();
        // The lambda takes unsigned char because tolower is undefined for negative values, which
        // bytes outside ASCII can be in a plain char.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& entry : directory_names)
            if (name == entry.name)
                return entry.directory;
        // Quotes the argument as the page sent it, not the lowered copy.
        return base::fail(invocation.argument_error(
            "directory", "unknown variant " + it->dump() + ", expected a base directory"));
    }
    return support::wrong_type(invocation, "directory", *it, "a base directory");
}

// Folds null and "" into "no value", so callers need one test for both. The text is copied, so the
// result does not depend on memory held by GLib or the environment.
std::optional<std::string> non_empty(const char* text) {
    if (!text || !*text)
        return std::nullopt;
    return std::string(text);
}

// GLib returns null for a user folder that is not set up, which becomes an empty optional here.
std::optional<std::string> special_directory(GUserDirectory which) {
    return non_empty(g_get_user_special_dir(which));
}

// Takes the folder that holds the running program. If the program's own path cannot be found, the
// error is dropped and the result is empty.
std::optional<std::string> executable_folder() {
    const base::Result<std::string> executable = base::running_executable();
    if (!executable)
        return std::nullopt;
    return base::path::dirname(*executable);
}

// Maps each directory to a path as text, without creating it or checking that it exists. An empty
// result means the system names no such folder, which resolve_directory turns into an error.
std::optional<std::string> resolve_base_directory(const App& app, BaseDirectory directory) {
    const std::string& identifier = app.config().config.identifier;
    // An empty folder is passed on as empty, which lets calls nest and keeps a missing base from
    // producing a path made of the name alone.
    auto under = [](std::optional<std::string> folder,
                    const std::string& name) -> std::optional<std::string> {
        if (!folder)
            return std::nullopt;
        return base::path::join({*folder, name});
    };
    switch (directory) {
    case BaseDirectory::audio:
        return special_directory(G_USER_DIRECTORY_MUSIC);
    case BaseDirectory::cache:
        return non_empty(g_get_user_cache_dir());
    case BaseDirectory::config:
        return non_empty(g_get_user_config_dir());
    // Linux has one user data folder, so the local and the plain variant share it, as do the two
    // app variants below.
    case BaseDirectory::data:
    case BaseDirectory::local_data:
        return non_empty(g_get_user_data_dir());
    case BaseDirectory::document:
        return special_directory(G_USER_DIRECTORY_DOCUMENTS);
    case BaseDirectory::download:
        return special_directory(G_USER_DIRECTORY_DOWNLOAD);
    case BaseDirectory::picture:
        return special_directory(G_USER_DIRECTORY_PICTURES);
    case BaseDirectory::public_share:
        return special_directory(G_USER_DIRECTORY_PUBLIC_SHARE);
    case BaseDirectory::video:
        return special_directory(G_USER_DIRECTORY_VIDEOS);
    case BaseDirectory::resource:
        return executable_folder();
    case BaseDirectory::temp:
        return non_empty(g_get_tmp_dir());
    case BaseDirectory::app_config:
        return under(non_empty(g_get_user_config_dir()), identifier);
    case BaseDirectory::app_data:
    case BaseDirectory::app_local_data:
        return under(non_empty(g_get_user_data_dir()), identifier);
    case BaseDirectory::app_cache:
        return under(non_empty(g_get_user_cache_dir()), identifier);
    case BaseDirectory::app_log:
        // The inner call adds the identifier and the outer one the log folder: with data in
        // "/home/u/.local/share" and the identifier "com.example.app", the result is
        // "/home/u/.local/share/com.example.app/logs".
        return under(under(non_empty(g_get_user_data_dir()), identifier), "logs");
    case BaseDirectory::desktop:
        return special_directory(G_USER_DIRECTORY_DESKTOP);
    case BaseDirectory::executable: {
        // The variable wins when it is set and not empty, and is used as it stands; otherwise the
        // folder is built from the home directory.
        if (auto bin = non_empty(std::getenv("XDG_BIN_HOME")))
            return bin;
        return under(non_empty(g_get_home_dir()), ".local/bin");
    }
    case BaseDirectory::font:
        return under(non_empty(g_get_user_data_dir()), "fonts");
    case BaseDirectory::home:
        return non_empty(g_get_home_dir());
    // Only the session's own runtime folder; GLib's stand-in (the cache folder) is not one.
    case BaseDirectory::runtime:
        return non_empty(std::getenv("XDG_RUNTIME_DIR"));
    case BaseDirectory::template_files:
        return special_directory(G_USER_DIRECTORY_TEMPLATES);
    }
    // Every enumerator returns inside the switch, so this is reached only by a value outside the
    // enumeration.
    return std::nullopt;
}

// g_get_current_dir hands over a newly allocated string, so it is copied and then released with
// g_free.
std::string working_directory() {
    gchar* folder = g_get_current_dir();
    std::string text = folder;
    g_free(folder);
    return text;
}

// Each command is a static body that returns a value or an error, and answered wraps it into a
// handler that settles the invocation. Bodies therefore never touch the invocation's answer
// themselves. A new command needs a body with the Body signature and an entry in the table.
class PathPlugin final : public Plugin {
public:
    std::string name() const override { return "path"; }

    const CommandTable& commands() const override { return m_commands; }

private:
    using Body = base::Result<json> (*)(App&, const Invocation&);
    // A command whose body's value or error text is the answer.
    template <Body body> static void answered(App& app, const InvocationPtr& invocation) {
        // The body is a template argument, so the handler carries no captured state. It settles
        // once, before the handler returns, with either outcome.
        invocation->settle(body(app, *invocation));
    }

    // Arguments are read before the lookup, so a malformed one is reported even when the folder is
    // also unavailable. Directory 14 with the path "db" gives the app's data folder with "db"
    // joined to it.
    static base::Result<json> resolve_directory(App& app, const Invocation& call) {
        BaseDirectory directory = KESH_TRY(directory_argument(call));
        auto path = KESH_TRY(call.optional_string_argument("path"));
        auto folder = resolve_base_directory(app, directory);
        if (!folder)
            return base::fail("unknown path");
        // A missing and an empty path both mean the base folder, which is returned as found
        // without going through join.
        if (!path || path->empty())
            return json(*folder);
        return json(base::path::join({*folder, *path}));
    }
    static base::Result<json> basename(App&, const Invocation& call) {
        auto path = KESH_TRY(call.string_argument("path"));
        // The extension is optional; its absence is passed on for the path library to handle.
        auto extension = KESH_TRY(call.optional_string_argument("ext"));
        return json(base::path::basename(path, extension));
    }
    static base::Result<json> dirname(App&, const Invocation& call) {
        return json(base::path::dirname(KESH_TRY(call.string_argument("path"))));
    }
    static base::Result<json> extname(App&, const Invocation& call) {
        return json(base::path::extname(KESH_TRY(call.string_argument("path"))));
    }
    static base::Result<json> is_absolute(App&, const Invocation& call) {
        return json(base::path::is_absolute(KESH_TRY(call.string_argument("path"))));
    }
    static base::Result<json> normalize(App&, const Invocation& call) {
        return json(base::path::normalize(KESH_TRY(call.string_argument("path"))));
    }
    static base::Result<json> join(App&, const Invocation& call) {
        return json(base::path::join(KESH_TRY(support::string_list_argument(call, "paths"))));
    }
    static base::Result<json> resolve(App&, const Invocation& call) {
        auto paths = KESH_TRY(support::string_list_argument(call, "paths"));
        // The working directory is read anew on each call, so relative paths follow a change of
        // folder made while the app runs.
        return json(base::path::resolve(paths, working_directory()));
    }

    const CommandTable m_commands{
        {"resolve_directory", answered<resolve_directory>},
        {"basename", answered<basename>},
        {"dirname", answered<dirname>},
        {"extname", answered<extname>},
        {"is_absolute", answered<is_absolute>},
        {"normalize", answered<normalize>},
        {"join", answered<join>},
        {"resolve", answered<resolve>},
    };
};

} // namespace

std::unique_ptr<Plugin> path() {
    return std::make_unique<PathPlugin>();
}

} // namespace shell::plugins
