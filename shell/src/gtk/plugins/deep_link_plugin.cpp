// The deep-link service: the links the program was opened with ("plugin:deep-link|get_current"),
// listeners for links opened later, and the registration of the program's URL schemes with the
// desktop.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <glib.h>
#include <glib/gstdio.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_operations.h"
#include "base/spawn.h"
#include "base/url.h"
#include "config/startup_config.h"
#include "shell/main_thread.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

static const base::log::Target log_target("shell::deep_link");

constexpr const char* entry_group = "Desktop Entry";
constexpr const char* new_url_event = "deep-link://new-url";

// The desktop schemes of the deep-link settings: {"desktop": {"schemes": [...]}} or
// {"desktop": [{"schemes": [...]}, ...]}.
base::Result<std::vector<std::string>>
desktop_schemes_of(const config::StartupConfigRecord& record) {
    std::vector<std::string> schemes;
    const auto& plugins = record.config.plugins;
    auto entry = plugins.find("deep-link");
    if (entry == plugins.end() || !entry->second.is_object())
        return schemes;
    auto desktop = entry->second.find("desktop");
    if (desktop == entry->second.end() || desktop->is_null())
        return schemes;
    std::vector<nlohmann::json> groups;
    if (desktop->is_array())
        groups.assign(desktop->begin(), desktop->end());
    else
        groups.push_back(*desktop);
    for (const auto& group : groups) {
        auto list = group.is_object() ? group.find("schemes") : group.end();
        if (!group.is_object() || list == group.end() || !list->is_array())
            return base::fail("the deep-link desktop settings have no list of schemes");
        for (const auto& scheme : *list) {
            if (!scheme.is_string())
                return base::fail("a deep-link scheme is not a text");
            schemes.push_back(scheme.get<std::string>());
        }
    }
    return schemes;
}

base::Result<std::string> executable_path() {
    base::Result<std::string> path = base::running_executable();
    if (!path)
        return base::with_prefix("Failed to find the executable: ", std::move(path).take_error());
    return path;
}

// An Exec value that starts `program` with the URL: "%" doubled, and the program quoted with the
// quoting escapes when its path holds a character that would split or expand it. (The key file
// then doubles every backslash, as a string value needs.)
std::string exec_line(const std::string& program) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string text;
    const bool quoted = program.find_first_of(reserved) != std::string::npos;
    for (char c : program) {
        if (c == '%')
            text += "%%";
        else if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\'))
            (text += '\\') += c;
        else
            text += c;
    }
    std::string line = (quoted ? "\"" + text + "\"" : text) + " %u";
    // GLib looks for an entry's program before it expands the field codes, so a program whose
    // path holds "%" (written "%%") is never found and the whole entry is ignored. Started
    // through env, which it finds on PATH, the path is expanded like any other argument. A path
    // that also holds "=" would be read by env as a variable, so it is left as it is.
    if (program.find('%') != std::string::npos && program.find('=') == std::string::npos)
        line = "env " + line;
    return line;
}

// Runs a desktop tool to its end; only a tool that cannot be started is an error. A tool that
// ran and failed leaves the desktop without our handler, which the user must be able to see in
// the log, so its status is a warning.
base::Result<void> run_tool(const std::string& program, std::vector<std::string> arguments) {
    base::process::Command command;
    command.program = program;
    command.arguments = std::move(arguments);
    command.standard_input = base::process::Stdio::null();
    command.standard_output = base::process::Stdio::null();
    command.standard_error = base::process::Stdio::null();
    auto started = base::process::spawn(command);
    if (!started)
        return base::fail("Failed to run " + program + ": " + started.error());
    auto status = started->child.wait();
    if (!status)
        log_target.warn("Could not learn how {} ended: {}", program, status.error());
    else if (!status->success())
        log_target.warn("{} ended with {}", program, status->to_string());
    return base::ok();
}

class DeepLinkPlugin final : public Plugin, public DeepLinkService {
public:
    std::string name() const override { return "deep-link"; }

    base::Result<void> initialize(App& app) override {
        m_app = &app;
        m_schemes = KESH_TRY(desktop_schemes_of(app.config()));
        // The first argument that is a link of one of our schemes is the current link.
        for (const auto& argument : app.arguments()) {
            auto url = base::Url::parse(argument);
            if (!url ||
                std::find(m_schemes.begin(), m_schemes.end(), url->scheme()) == m_schemes.end())
                continue;
            std::lock_guard lock(m_mutex);
            m_current = {url->href()};
            break;
        }
        return base::ok();
    }

    const CommandTable& commands() const override { return m_commands; }

    std::vector<std::string> desktop_schemes() const override { return m_schemes; }

    std::vector<std::string> current() const override {
        std::lock_guard lock(m_mutex);
        return m_current;
    }

    void set_current(std::vector<std::string> urls) override {
        std::vector<OpenUrlListener> listeners;
        {
            std::lock_guard lock(m_mutex);
            m_current = urls;
            listeners = m_listeners;
        }
        App* app = m_app;
        auto announce = [app, urls = std::move(urls), listeners = std::move(listeners)] {
            for (const auto& listener : listeners)
                listener(*app, urls);
            app->emit(new_url_event, nlohmann::json(urls));
        };
        if (is_main_thread())
            announce();
        else
            post_to_main(std::move(announce));
    }

    void on_open_url(OpenUrlListener listener) override {
        std::lock_guard lock(m_mutex);
        m_listeners.push_back(std::move(listener));
    }

    base::Result<void> register_scheme(const std::string& scheme) override {
        const char* data_home = g_get_user_data_dir();
        if (!data_home || !*data_home)
            return base::fail("Failed to register " + scheme + ": no user data folder");
        const std::string folder = base::path::join({data_home, "applications"});
        if (g_mkdir_with_parents(folder.c_str(), 0755) != 0)
            return base::os_error_with_context("Failed to create " + folder, errno);

        const std::string executable = KESH_TRY(executable_path());
        const std::string file_name = base::path::basename(executable) + "-handler.desktop";
        const std::string file = folder + "/" + file_name;
        const char* image = std::getenv("APPIMAGE");
        const std::string exec = exec_line(image && *image ? image : executable);
        const std::string mime_type = "x-scheme-handler/" + scheme;
        const auto& product_name = m_app->config().config.product_name;

        KESH_TRY_VOID(write_entry(file, exec, mime_type,
                                  product_name.value_or(base::path::basename(executable))));
        KESH_TRY_VOID(run_tool("update-desktop-database", {folder}));
        KESH_TRY_VOID(run_tool("xdg-mime", {"default", file_name, mime_type}));
        return base::ok();
    }

private:
    const CommandTable m_commands{
        {"get_current",
         [this](App&, const InvocationPtr& invocation) {
             auto urls = current();
             invocation->resolve(urls.empty() ? nlohmann::json(nullptr) : nlohmann::json(urls));
         }},
    };

    // Writes a fresh entry, or updates one that is ours already: its MIME types gain the scheme's
    // and its Exec is brought up to date; a file we cannot read as an entry is replaced, and a
    // file without an entry section is somebody else's and stays as it is.
    static base::Result<void> write_entry(const std::string& file, const std::string& exec,
                                          const std::string& mime_type, const std::string& name) {
        GKeyFile* keys = g_key_file_new();
        bool write = true;
        if (g_key_file_load_from_file(
                keys, file.c_str(),
                GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr)) {
            write = false;
            if (g_key_file_has_group(keys, entry_group)) {
                gchar* types = g_key_file_get_string(keys, entry_group, "MimeType", nullptr);
                std::string old_types = types ? types : "";
                g_free(types);
                bool listed = false;
                for (std::size_t start = 0; start <= old_types.size();) {
                    std::size_t end = std::min(old_types.find(';', start), old_types.size());
                    listed = listed || old_types.compare(start, end - start, mime_type) == 0;
                    start = end + 1;
                }
                if (!listed) {
                    std::string new_types = old_types.empty()         ? mime_type
                                            : old_types.back() == ';' ? old_types + mime_type
                                                                      : old_types + ";" + mime_type;
                    g_key_file_set_string(keys, entry_group, "MimeType", new_types.c_str());
                    write = true;
                }
                gchar* old_exec = g_key_file_get_string(keys, entry_group, "Exec", nullptr);
                if (!old_exec || exec != old_exec) {
                    g_key_file_set_string(keys, entry_group, "Exec", exec.c_str());
                    write = true;
                }
                g_free(old_exec);
            }
        } else {
            g_key_file_free(keys);
            keys = g_key_file_new();
            g_key_file_set_string(keys, entry_group, "Type", "Application");
            g_key_file_set_string(keys, entry_group, "Name", name.c_str());
            g_key_file_set_string(keys, entry_group, "Exec", exec.c_str());
            g_key_file_set_string(keys, entry_group, "Terminal", "false");
            g_key_file_set_string(keys, entry_group, "MimeType", mime_type.c_str());
            g_key_file_set_string(keys, entry_group, "NoDisplay", "true");
        }
        base::Result<void> result = base::ok();
        if (write) {
            gsize length = 0;
            gchar* text = g_key_file_to_data(keys, &length, nullptr);
            GError* error = nullptr;
            // Written beside the target and renamed over it: a reader never sees half an entry.
            if (!g_file_set_contents_full(file.c_str(), text, static_cast<gssize>(length),
                                          G_FILE_SET_CONTENTS_CONSISTENT, 0666, &error)) {
                result = base::fail("Failed to write " + file + ": " + error->message);
                g_error_free(error);
            }
            g_free(text);
        }
        g_key_file_free(keys);
        return result;
    }

    App* m_app = nullptr;
    std::vector<std::string> m_schemes;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_current;
    std::vector<OpenUrlListener> m_listeners;
};

} // namespace

std::unique_ptr<Plugin> deep_link() {
    return std::make_unique<DeepLinkPlugin>();
}

DeepLinkService* deep_link_service(App& app) {
    return dynamic_cast<DeepLinkPlugin*>(app.plugin("deep-link"));
}

} // namespace shell::plugins
