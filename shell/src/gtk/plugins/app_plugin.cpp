// "plugin:app|…": what the page may ask about the application itself.
#include <nlohmann/json.hpp>

#include "config/startup_config.h"
#include "gtk/plugins/plugin_support.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

// Answers each command at once from the startup configuration or with a fixed value, so no
// invocation outlives its handler here. The handlers keep no state of their own and get the
// application passed in, which lets the table be a constant member that commands() hands out by
// reference.
class AppPlugin final : public Plugin {
public:
    std::string name() const override { return "app"; }

    const CommandTable& commands() const override { return m_commands; }

private:
    static const config::ShellConfiguration& configuration(App& app) { return app.config().config; }
    static void answer_null(App&, const InvocationPtr& invocation) { invocation->resolve(nullptr); }

    const CommandTable m_commands{
        {"name",
         [](App& app, const InvocationPtr& invocation) {
             // The configured product name wins and the package's name stands in only when none is
             // set. A name that is set but empty is still returned as it is.
             invocation->resolve(
                 configuration(app).product_name.value_or(app.config().package.name));
         }},
        {"version",
         [](App& app, const InvocationPtr& invocation) {
             // Same rule as for the name, but the package's version is not text and is converted
             // first.
             invocation->resolve(
                 configuration(app).version.value_or(app.config().package.version.to_string()));
         }},
        {"identifier",
         [](App& app, const InvocationPtr& invocation) {
             invocation->resolve(configuration(app).identifier);
         }},
        {"shell_version",
         [](App&, const InvocationPtr& invocation) { invocation->resolve(shell_version); }},
        // The program does not know which package format installed it.
        {"bundle_type", answer_null},
        {"supports_multiple_windows",
         [](App&, const InvocationPtr& invocation) { invocation->resolve(false); }},
        // The application raises no application-level events for pages to follow.
        {"register_listener", answer_null},
        {"remove_listener", answer_null},
    };
};

} // namespace

std::unique_ptr<Plugin> app() {
    return std::make_unique<AppPlugin>();
}

} // namespace shell::plugins
