// "plugin:app|…": what the page may ask about the application itself.
#include <nlohmann/json.hpp>

#include "config/startup_config.h"
#include "plugin_support.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

class AppPlugin final : public Plugin {
public:
    std::string name() const override { return "app"; }

    bool handle(App& app, const std::string& command, const InvocationPtr& invocation) override {
        const auto& configuration = app.config().config;
        if (command == "name") {
            invocation->resolve(configuration.product_name.value_or(app.config().package.name));
        } else if (command == "version") {
            invocation->resolve(
                configuration.version.value_or(app.config().package.version.to_string()));
        } else if (command == "identifier") {
            invocation->resolve(configuration.identifier);
        } else if (command == "shell_version") {
            invocation->resolve(shell_version);
        } else if (command == "bundle_type") {
            // The program does not know which package format installed it.
            invocation->resolve(nullptr);
        } else if (command == "supports_multiple_windows") {
            invocation->resolve(false);
        } else if (command == "register_listener" || command == "remove_listener") {
            // The application raises no application-level events for pages to follow.
            invocation->resolve(nullptr);
        } else {
            return false;
        }
        return true;
    }
};

} // namespace

std::unique_ptr<Plugin> app() {
    return std::make_unique<AppPlugin>();
}

} // namespace shell::plugins
