// "plugin:shell|open": links the page opens outside the program, in the desktop's default
// application or in one of a few known browsers and launchers.
#include <nlohmann/json.hpp>

#include "config/scopes.h"
#include "gtk/plugins/plugin_support.h"
#include "shell/plugins.h"
#include "shell/services.h"

namespace shell::plugins {

namespace {

// The programs a page may name in "with", and the command each stands for. Any other name is
// refused: the page must not be able to start a program of its choosing.
std::optional<std::string> known_program(const std::string& name) {
    static const std::pair<const char*, const char*> programs[] = {
        {"firefox", "firefox"},   {"google chrome", "google-chrome"}, {"chromium", "chromium"},
        {"xdg-open", "xdg-open"}, {"gnome-open", "gnome-open"},       {"kde-open", "kde-open"},
        {"wslview", "wslview"},
    };
    for (const auto& [known, command] : programs)
        if (name == known)
            return std::string(command);
    return std::nullopt;
}

base::Result<nlohmann::json> open(const Invocation& invocation) {
    auto path = KESH_TRY(invocation.string_argument("path"));
    auto with = KESH_TRY(invocation.optional_string_argument("with"));
    KESH_TRY_VOID(config::validate_shell_open_target(path));
    std::optional<std::string> program;
    if (with) {
        program = known_program(*with);
        if (!program)
            return base::fail("unknown program " + *with);
    }
    KESH_TRY_VOID(services::open_with_default_application(path, program));
    return nlohmann::json(nullptr);
}

class ShellOpenPlugin final : public Plugin {
public:
    std::string name() const override { return "shell"; }

    const CommandTable& commands() const override { return m_commands; }

private:
    const CommandTable m_commands{
        {"open",
         [](App&, const InvocationPtr& invocation) { invocation->settle(open(*invocation)); }},
    };
};

} // namespace

std::unique_ptr<Plugin> shell_open() {
    return std::make_unique<ShellOpenPlugin>();
}

} // namespace shell::plugins
