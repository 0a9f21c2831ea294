#include "lib/command_router.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "shell/services.h"
#include "shell/shell.h"

namespace kesh {
namespace {

enum class Runs { in_call, task };

struct CommandEntry {
    Runs runs;
    std::function<void(const shell::InvocationPtr&)> body;
};

// Answers the invocation with a body's value or its error text.
void answer(const shell::InvocationPtr& invocation, base::Result<nlohmann::json> result) {
    if (result)
        invocation->resolve(*result);
    else
        invocation->reject(result.error());
}

base::Result<nlohmann::json> open_downloads_folder() {
    auto folder = KESH_TRY(shell::services::download_dir());
    KESH_TRY_VOID(shell::services::open_with_default_application(shell::services::lossy_utf8(folder)));
    return nlohmann::json(nullptr);
}

const std::map<std::string, CommandEntry, std::less<>>& command_table() {
    static const std::map<std::string, CommandEntry, std::less<>> table = {
        {"get_dev_auth_port",
         {Runs::in_call, [](const shell::InvocationPtr& invocation) { invocation->resolve(0); }}},
        {"get_command_stdin_support",
         {Runs::in_call, [](const shell::InvocationPtr& invocation) { invocation->resolve(true); }}},
        {"open_downloads_folder",
         {Runs::in_call,
          [](const shell::InvocationPtr& invocation) { answer(invocation, open_downloads_folder()); }}},
    };
    return table;
}

} // namespace

shell::InvokeHandler with_authorized_stream_dispatch() {
    return [](const shell::InvocationPtr& invocation) -> bool {
        const auto& table = command_table();
        auto entry = table.find(invocation->command());
        if (entry == table.end())
            return false;
        if (entry->second.runs == Runs::in_call) {
            entry->second.body(invocation);
        } else {
            base::runtime::spawn([body = entry->second.body, invocation] { body(invocation); });
        }
        return true;
    };
}

} // namespace kesh
