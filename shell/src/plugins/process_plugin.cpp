// "plugin:process|…": the page may end or restart the program. Both go through the application's
// own exit, so the program's exit handler runs first.
#include <nlohmann/json.hpp>

#include "plugin_support.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

class ProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }

    bool handle(App& app, const std::string& command, const InvocationPtr& invocation) override {
        if (command == "exit") {
            auto code = support::int32_argument(*invocation, "code");
            if (!code) {
                invocation->reject(code.error());
                return true;
            }
            // Answer first: the exit work runs later on the main thread, after this call.
            invocation->resolve(nullptr);
            app.exit(*code);
        } else if (command == "restart") {
            invocation->resolve(nullptr);
            app.restart();
        } else {
            return false;
        }
        return true;
    }
};

} // namespace

std::unique_ptr<Plugin> process() {
    return std::make_unique<ProcessPlugin>();
}

} // namespace shell::plugins
