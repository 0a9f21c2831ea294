// "plugin:process|…": the page may end or restart the program. Both go through the application's
// own exit, so the program's exit handler runs first.
#include <nlohmann/json.hpp>

#include "gtk/plugins/plugin_support.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

class ProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }

    const CommandTable& commands() const override { return m_commands; }

private:
    const CommandTable m_commands{
        {"exit",
         [](App& app, const InvocationPtr& invocation) {
             auto code = support::int32_argument(*invocation, "code");
             if (!code) {
                 invocation->reject(code.error());
                 return;
             }
             // Answer first: the exit work runs later on the main thread, after this call.
             invocation->resolve(nullptr);
             app.exit(*code);
         }},
        {"restart",
         [](App& app, const InvocationPtr& invocation) {
             invocation->resolve(nullptr);
             app.restart();
         }},
    };
};

} // namespace

std::unique_ptr<Plugin> process() {
    return std::make_unique<ProcessPlugin>();
}

} // namespace shell::plugins
