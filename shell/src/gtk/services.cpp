/*
 * Looks up the user's download folder, turns arbitrary bytes into valid UTF-8 and hands a target
 * to a desktop application. The functions share no state. Opening succeeds as soon as one launcher
 * process starts; its exit status is collected in the background and changes nothing.
 */
#include "shell/services.h"

#include <vector>

#include <glib.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/spawn.h"

namespace shell::services {

static const base::log::Target log_target("shell::opener");

base::Result<std::string> download_dir() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // GLib owns this string and gives null when no such folder is set, so the caller gets a copy
    // or an error.
    if (!folder || !*folder)
        return base::fail("unknown path");
    return std::string(folder);
}

std::string lossy_utf8(std::string_view bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

base::Result<void> open_with_default_application(const std::string& target,
                                                 std::optional<std::string> application) {
    std::vector<std::vector<std::string>> launchers;
    if (application) {
        launchers.push_back({*application, target});
    } else {
        // Tried in order until one starts: if xdg-open cannot be started, the next is "gio open
        // target". With a named application there is no fallback.
        launchers = {{"xdg-open", target},
                     {"gio", "open", target},
                     {"gnome-open", target},
                     {"kde-open", target},
                     {"wslview", target}};
    }
    bool any_error = false;
    for (auto& launcher : launchers) {
        base::process::Command command;
        command.program = launcher.front();
        command.arguments.assign(launcher.begin() + 1, launcher.end());
        command.standard_input = base::process::Stdio::null();
        command.standard_output = base::process::Stdio::null();
        // A session of its own detaches the launcher from the program's.
        command.group = base::process::ProcessGroup::NewSession;
        auto started = base::process::spawn(command);
        if (!started) {
            log_target.debug("launcher {} could not start: {}", command.program, started.error());
            any_error = true;
            continue;
        }
        // Reap the launcher when it ends; nothing waits for the application it starts.
        auto child = std::make_shared<base::process::Child>(std::move(started->child));
        base::runtime::spawn_blocking([child] { (void)child->wait(); });
        return base::ok();
    }
    (void)any_error;
    return base::fail("no launcher worked, at least one error");
}

} // namespace shell::services
