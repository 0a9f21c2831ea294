/*
 * Routes page commands by name to the functions that answer them. The handler first picks out the
 * authorized stream command, then looks the name up in a fixed table and runs the entry's body
 * either inside the call or as a spawned task. Bodies that produce a Result pass through one
 * adapter, which resolves the invocation with the value or rejects it with the error text; the
 * others resolve it themselves. The handler's boolean says only whether the name was recognised,
 * so a command that fails still returns true.
 */
#include "lib/command_router.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "desktop_os_info/desktop_os_info.h"
#include "environment_identity/environment_identity.h"
#include "keep_awake/keep_awake.h"
#include "notifications/allowed_origins.h"
#include "shell/services.h"
#include "shell/shell.h"
#include "stream_command/stream_request_shell.h"
#include "stream_lifecycle/stream_lifecycle.h"

namespace kesh {
namespace {

// With in_call the body finishes before the handler returns; with task it is spawned and the
// invocation is answered later. A body that may wait belongs under task, so that it does not hold
// up the call.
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
    KESH_TRY_VOID(
        shell::services::open_with_default_application(shell::services::lossy_utf8(folder)));
    // Success has no value to report, so the command resolves with JSON null.
    return nlohmann::json(nullptr);
}

base::Result<nlohmann::json> get_environment_id(const shell::InvocationPtr& invocation) {
    auto data_dir = KESH_TRY(invocation->app().app_data_dir());
    return nlohmann::json(KESH_TRY(environment_identity::get_environment_id(data_dir)));
}

// Only the main window's page on an allowed origin may use the keep-awake commands.
keep_awake::PageTrust page_trust(const shell::InvocationPtr& invocation) {
    const auto& view = invocation->webview();
    // Kept in a local because the string_view built below points into it. An empty URL is passed
    // on as nullopt, not as an empty string.
    std::string url = view->current_url();
    return notifications::is_trusted_webview(
               view->label(), url.empty() ? std::nullopt : std::optional<std::string_view>(url))
               ? keep_awake::PageTrust::trusted
               : keep_awake::PageTrust::untrusted;
}

base::Result<nlohmann::json> get_keep_awake_enabled(const shell::InvocationPtr& invocation) {
    auto keep_awake = invocation->app().state_of<keep_awake::KeepAwake>();
    // Without a registered KeepAwake the caller gets the same refusal text as an untrusted page.
    if (!keep_awake)
        return base::fail(std::string(keep_awake::untrusted_page_refusal));
    return nlohmann::json(
        KESH_TRY(keep_awake::get_keep_awake_enabled(page_trust(invocation), *keep_awake)));
}

base::Result<nlohmann::json> set_keep_awake_enabled(const shell::InvocationPtr& invocation) {
    // The argument is read before the state and the page are checked, so a missing or invalid
    // `enabled` is reported first.
    bool enabled = KESH_TRY(invocation->bool_argument("enabled"));
    auto keep_awake = invocation->app().state_of<keep_awake::KeepAwake>();
    if (!keep_awake)
        return base::fail(std::string(keep_awake::untrusted_page_refusal));
    return nlohmann::json(
        KESH_TRY(keep_awake::set_keep_awake_enabled(page_trust(invocation), *keep_awake, enabled)));
}

// The page generation is copied first and the lifecycle values after the system facts; the
// two locks involved are never held together.
void get_desktop_os_info(const shell::InvocationPtr& invocation) {
    shell::App& app = invocation->app();
    // Stays 0 when no StreamLifecycle is registered; the command still answers.
    std::uint64_t page_generation = 0;
    if (auto lifecycle = app.state_of<stream_lifecycle::StreamLifecycle>())
        page_generation = lifecycle->page_generation();
    desktop_os_info::SystemFacts facts = desktop_os_info::read_system_facts();
    auto diagnostics = app.state_of<lifecycle_diagnostics::LifecycleDiagnostics>();
    auto info = desktop_os_info::collect(page_generation, std::move(facts), diagnostics.get());
    // Answered as written, so the record keeps its field order.
    invocation->resolve_json_text(desktop_os_info::to_json_text(info));
}

// Runs as a task: waits up to 15 s for a running command to confirm its stop.
base::Result<nlohmann::json> cancel_stream_command(const shell::InvocationPtr& invocation) {
    auto lifecycle = invocation->app().state_of<stream_lifecycle::StreamLifecycle>();
    auto command_id = KESH_TRY(invocation->string_argument("commandId"));
    if (!lifecycle)
        return base::fail("state not managed for field `state` on command `cancel_stream_command`");
    return nlohmann::json(stream_lifecycle::cancel_stream_command(lifecycle, command_id));
}

// Binds a body that answers a Result to the invocation.
template <base::Result<nlohmann::json> (*Body)(const shell::InvocationPtr&)>
void answered(const shell::InvocationPtr& invocation) {
    // Body is a template argument, not a capture, so each instantiation is a plain function that
    // fits CommandEntry::body.
    answer(invocation, Body(invocation));
}

const std::map<std::string, CommandEntry, std::less<>>& command_table() {
    // Built once, on first use, and only read afterwards. std::less<> lets find compare other
    // string types without building a std::string key.
    static const std::map<std::string, CommandEntry, std::less<>> table = {
        {"get_dev_auth_port",
         {Runs::in_call, [](const shell::InvocationPtr& invocation) { invocation->resolve(0); }}},
        {"get_command_stdin_support",
         {Runs::in_call,
          [](const shell::InvocationPtr& invocation) { invocation->resolve(true); }}},
        {"cancel_stream_command", {Runs::task, answered<cancel_stream_command>}},
        {"get_desktop_os_info", {Runs::in_call, get_desktop_os_info}},
        {"get_environment_id", {Runs::in_call, answered<get_environment_id>}},
        {"get_keep_awake_enabled", {Runs::in_call, answered<get_keep_awake_enabled>}},
        {"set_keep_awake_enabled", {Runs::in_call, answered<set_keep_awake_enabled>}},
        {"open_downloads_folder",
         {Runs::in_call,
          [](const shell::InvocationPtr& invocation) {
              answer(invocation, open_downloads_folder());
          }}},
    };
    return table;
}

} // namespace

shell::InvokeHandler with_authorized_stream_dispatch() {
    return [](const shell::InvocationPtr& invocation) -> bool {
        // The stream command's arguments, and the page generation they belong to, are taken
        // now, inside the call; an extraction error answers at once and nothing is redeemed.
        if (invocation->command() == "execute_authorized_stream_command") {
            auto request = stream_command::AuthorizedStreamRequest::from_invoke(invocation);
            if (!request) {
                invocation->reject(request.error());
                return true;
            }
            // The task runs after this handler may have returned, so it owns the request and its
            // own copy of the invocation pointer. The lambda is mutable because the request is
            // moved out of it again.
            base::runtime::spawn([request = std::move(*request), invocation]() mutable {
                stream_command::respond_authorized_stream_command(std::move(request), invocation);
            });
            return true;
        }
        const auto& table = command_table();
        auto entry = table.find(invocation->command());
        // An unknown name is left unanswered here, and false tells the caller so.
        if (entry == table.end())
            return false;
        if (entry->second.runs == Runs::in_call) {
            entry->second.body(invocation);
        } else {
            // Captures copies, since the `invocation` parameter is a reference that may be gone
            // when the task runs.
            base::runtime::spawn([body = entry->second.body, invocation] { body(invocation); });
        }
        return true;
    };
}

} // namespace kesh
