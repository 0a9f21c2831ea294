/*
 * Turns calls from a page into work, by a table of command declarations and a router that looks
 * names up in it. Accepting a call has two stages: the arguments are taken during the call, where
 * a bad one rejects the invocation, and the returned closure then runs at once, as a task or on
 * the blocking pool, as its declaration says. The small functions in between fit the program's
 * modules to that shape and draw shared services from the Composition. It is held by reference, so
 * it must outlive the router and the work started through it.
 */
#include "program/command_surface_adapter.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "approval/origin_policy.h"
#include "approval/pipeline_services_adapter.h"
#include "base/runtime.h"
#include "chat/chat_window_adapter.h"
#include "deep_link/deep_link_adapter.h"
#include "desktop_files/desktop_file_command_adapter.h"
#include "diagnostics/desktop_os_info.h"
#include "diagnostics/environment_identity.h"
#include "keep_awake/keep_awake.h"
#include "local_files/local_files_adapter.h"
#include "notifications/notifications_adapter.h"
#include "program/composition.h"
#include "shell/services.h"
#include "shell/shell.h"
#include "streams/stream_command_adapter.h"
#include "streams/stream_lifecycle.h"
#include "terminals/terminal_commands_adapter.h"

namespace program {
namespace {

// Declares a command whose typed arguments `extract` takes in the call and `handle` receives.
template <class Arguments>
CommandDeclaration declare(std::string name, Runs runs,
                           base::Result<Arguments> (*extract)(Composition&,
                                                              const shell::Invocation&),
                           void (*handle)(Composition&, const shell::InvocationPtr&, Arguments)) {
    // The initialisers fill the name, where the work runs, and the accept function. Callers spell
    // out Arguments because a lambda converts to a function pointer only once the parameter type
    // is known; such a lambda must capture nothing.
    return {std::move(name), runs,
            [extract, handle](Composition& composition,
                              const shell::InvocationPtr& invocation) -> std::function<void()> {
                // Extraction runs on the calling thread even for a task, so an argument error is
                // answered before any work is queued.
                auto arguments = extract(composition, *invocation);
                if (!arguments) {
                    invocation->reject(arguments.error());
                    // An empty function tells the router that the invocation has been answered and
                    // nothing is left to run.
                    return {};
                }
                // The closure owns the arguments and the invocation handle, since it may run after
                // the call has returned. It is mutable because it moves the arguments out, so it
                // is meant to run once. std::function requires its target to be copyable, hence
                // Arguments must be copyable too.
                return [handle, &composition, invocation,
                        arguments = std::move(*arguments)]() mutable {
                    handle(composition, invocation, std::move(arguments));
                };
            }};
}

// Stands in where a command reads nothing, so that declare needs no second form. Its extractor
// cannot fail, and such a command therefore gets past accept without a rejection.
struct NoArguments {};
base::Result<NoArguments> no_arguments(Composition&, const shell::Invocation&) {
    return NoArguments{};
}

// Declares a command without arguments whose body answers a Result.
template <base::Result<nlohmann::json> (*Body)(Composition&, const shell::InvocationPtr&)>
CommandDeclaration declare_answered(std::string name, Runs runs) {
    // Body is a template parameter rather than a function argument because the lambda below has to
    // become a plain function pointer, which a captured Body would prevent.
    return declare<NoArguments>(
        std::move(name), runs, no_arguments,
        [](Composition& composition, const shell::InvocationPtr& invocation, NoArguments) {
            // The Result goes to settle whole, so a body can leave early with an error and needs
            // no reject of its own.
            invocation->settle(Body(composition, invocation));
        });
}

// Declares an approved operation as a task: the approved call and the operation's other
// arguments are taken in the call (an extraction error answers at once and nothing is
// redeemed); the task runs the pipeline on the caller URL the bridge verified and answers from
// its result. What the operation needs of the program, its adapter takes
// (approval::ApprovedCommand).
template <class Operation> CommandDeclaration declare_approved(std::string name) {
    using Command = approval::ApprovedCommand<Operation>;
    // Runs::task is fixed here: a caller of declare_approved chooses the operation and the name,
    // not where the work runs.
    return {std::move(name), Runs::task,
            [](Composition& composition,
               const shell::InvocationPtr& invocation) -> std::function<void()> {
                // KESH_TRY returns from the function around it when there is an error. This inner
                // lambda gives it a Result to return into, so that a failure ends up in `taken`
                // and take is skipped when the approved call itself could not be read.
                auto taken = [&]() -> base::Result<typename Command::Call> {
                    auto call = KESH_TRY(approval::approved_call(*invocation));
                    return Command::take(*invocation, std::move(call), composition);
                }();
                if (!taken) {
                    invocation->reject(taken.error());
                    return {};
                }
                // Unlike the closure in declare, this one does not hold the composition: take has
                // already been given it, and the keep-awake handle is fetched now, during the
                // call.
                return [invocation, call = std::move(*taken),
                        keep_awake = composition.keep_awake()]() mutable {
                    // The invocation serves three purposes here: run receives it, the pipeline
                    // services are built on it, and it is settled with the result.
                    invocation->settle(Command::run(
                        std::move(call), invocation,
                        approval::pipeline_services(invocation, std::move(keep_awake))));
                };
            }};
}

// Only the main window's page on an allowed origin may use the keep-awake commands. The page is
// the one the bridge verified for this call, judged by the same origin policy as approvals.
keep_awake::PageTrust page_trust(const shell::Invocation& invocation) {
    // An empty URL is passed on as nullopt, so that a missing address is not judged as if it were
    // one. Otherwise the view points into the invocation's own string, which has to stay alive
    // during the check.
    const std::string& url = invocation.caller_url();
    return approval::is_trusted_webview(invocation.webview_label(),
                                        url.empty() ? std::nullopt
                                                    : std::optional<std::string_view>(url))
               ? keep_awake::PageTrust::trusted
               : keep_awake::PageTrust::untrusted;
}

base::Result<nlohmann::json> open_downloads_folder(Composition&, const shell::InvocationPtr&) {
    // A failed lookup returns here, before anything is opened.
    auto folder = KESH_TRY(shell::services::download_dir());
    KESH_TRY_VOID(
        shell::services::open_with_default_application(shell::services::lossy_utf8(folder)));
    // JSON null is the answer of a command that has nothing to report beyond its success.
    return nlohmann::json(nullptr);
}

base::Result<nlohmann::json> get_environment_id(Composition&,
                                                const shell::InvocationPtr& invocation) {
    // Two steps can fail, finding the data directory and getting the id from it; either error
    // becomes the command's answer through declare_answered.
    auto data_dir = KESH_TRY(invocation->app().app_data_dir());
    return nlohmann::json(KESH_TRY(diagnostics::get_environment_id(data_dir)));
}

base::Result<nlohmann::json> get_keep_awake_enabled(Composition& composition,
                                                    const shell::InvocationPtr& invocation) {
    // The verdict on the page is worked out afresh for this call and handed over with the request,
    // so reading the setting takes the same trust argument as changing it.
    return nlohmann::json(KESH_TRY(
        keep_awake::get_keep_awake_enabled(page_trust(*invocation), *composition.keep_awake())));
}

// The extractors of this form name the page's argument key. The key is part of the contract with
// the page, so changing it here alone would make its calls fail.
base::Result<bool> enabled_argument(Composition&, const shell::Invocation& invocation) {
    return invocation.bool_argument("enabled");
}

void set_keep_awake_enabled(Composition& composition, const shell::InvocationPtr& invocation,
                            bool enabled) {
    // The function returns void, so the lambda, called on the spot, gives KESH_TRY a Result to
    // return into. The page is answered with the value the keep-awake call returned, not with an
    // echo of `enabled`.
    invocation->settle([&]() -> base::Result<nlohmann::json> {
        return nlohmann::json(KESH_TRY(keep_awake::set_keep_awake_enabled(
            page_trust(*invocation), *composition.keep_awake(), enabled)));
    }());
}

// The page generation is copied first and the lifecycle values after the system facts; the
// two locks involved are never held together.
void get_desktop_os_info(Composition& composition, const shell::InvocationPtr& invocation,
                         NoArguments) {
    const std::uint64_t page_generation = composition.streams()->page_generation();
    diagnostics::SystemFacts facts = diagnostics::read_system_facts();
    auto info = diagnostics::collect(page_generation, std::move(facts), &composition.diagnostics());
    // Answered as written, so the record keeps its field order.
    invocation->resolve_json_text(diagnostics::to_json_text(info));
}

base::Result<std::string> command_id_argument(Composition&, const shell::Invocation& invocation) {
    return invocation.string_argument("commandId");
}

// Runs as a task: waits up to 15 s for a running command to confirm its stop.
void cancel_stream_command(Composition& composition, const shell::InvocationPtr& invocation,
                           std::string command_id) {
    // This uses resolve and not settle: whatever the cancellation returns is an ordinary answer,
    // and a rejection can come only from taking commandId, before the task starts.
    invocation->resolve(streams::cancel_stream_command(composition.streams(), command_id));
}

base::Result<nlohmann::json> open_kesh_chat(Composition&, const shell::InvocationPtr& invocation) {
    // The value of a successful call is not passed on; just an error changes the answer from null.
    KESH_TRY_VOID(chat::open_kesh_chat(invocation->app()));
    return nlohmann::json(nullptr);
}

base::Result<std::string> chat_id_argument(Composition&, const shell::Invocation& invocation) {
    return invocation.string_argument("chatId");
}

void show_agent_input_notification(Composition& composition, const shell::InvocationPtr& invocation,
                                   std::string chat_id) {
    // The invocation is handed on unanswered, so the notification code has to settle it; answering
    // here as well would give one call two answers.
    notifications::show_agent_input_notification(composition.agent_notifications(), invocation,
                                                 std::move(chat_id));
}

// Required, though its value does not change the answer.
base::Result<bool> request_argument(Composition&, const shell::Invocation& invocation) {
    return invocation.bool_argument("request");
}

void agent_notification_permission(Composition& composition, const shell::InvocationPtr& invocation,
                                   bool) {
    // The extracted flag ends here: its parameter has no name and is not forwarded.
    notifications::agent_notification_permission(composition.agent_notifications(), invocation);
}

base::Result<std::string> session_id_argument(Composition&, const shell::Invocation& invocation) {
    return invocation.string_argument("sessionId");
}

void pty_kill(Composition& composition, const shell::InvocationPtr& invocation,
              std::string session_id) {
    // The session id is passed as it came. Null is sent after the call returns and carries no word
    // on what became of the session.
    terminals::execute_pty_kill(*composition.terminals(), session_id);
    invocation->resolve(nullptr);
}

// Taking nlohmann::json by value lets callers pass plain literals: 0 becomes a JSON number and
// true a JSON boolean.
void resolve_constant(const shell::InvocationPtr& invocation, nlohmann::json value) {
    invocation->resolve(value);
}

// Local files: the picks and reads take the set of picked files from the composition; the saves
// run on the blocking pool, where their dialogs may wait for the user.
void pick_local_files(Composition& composition, const shell::InvocationPtr& invocation,
                      NoArguments) {
    local_files::respond_pick_local_files(invocation, composition.picked_file_work());
}

base::Result<std::string> path_argument(Composition&, const shell::Invocation& invocation) {
    return invocation.string_argument("path");
}

void get_local_file_metadata(Composition& composition, const shell::InvocationPtr& invocation,
                             std::string path) {
    local_files::respond_get_local_file_metadata(invocation, composition.picked_file_work(),
                                                 std::move(path));
}

void read_local_file(Composition& composition, const shell::InvocationPtr& invocation,
                     std::string path) {
    // Whole and preview reads share one function and differ just in the mode, so a change to the
    // reading itself reaches both commands.
    local_files::respond_read_local_file(invocation, composition.picked_file_work(),
                                         std::move(path), local_files::ReadMode::whole);
}

void read_local_preview_file(Composition& composition, const shell::InvocationPtr& invocation,
                             std::string path) {
    local_files::respond_read_local_file(invocation, composition.picked_file_work(),
                                         std::move(path), local_files::ReadMode::preview);
}

base::Result<local_files::SaveReportArguments>
save_text_arguments(Composition&, const shell::Invocation& invocation) {
    // The text and binary saves share save_report, so this flag, false for text and true for
    // binary, is the only difference the two commands make in the arguments they extract.
    return local_files::SaveReportArguments::from_invoke(invocation, false);
}

base::Result<local_files::SaveReportArguments>
save_binary_arguments(Composition&, const shell::Invocation& invocation) {
    return local_files::SaveReportArguments::from_invoke(invocation, true);
}

void save_report(Composition& composition, const shell::InvocationPtr& invocation,
                 local_files::SaveReportArguments arguments) {
    // Saving a report, writing an attachment and removing one hand over the update gate; reading
    // an attachment does not.
    local_files::respond_save_report(invocation, composition.update_gate(), std::move(arguments));
}

base::Result<local_files::AttachmentArguments>
attachment_arguments(Composition&, const shell::Invocation& invocation) {
    // Reading and removing share this extractor. Only the write command passes true, through the
    // one below, so pairing a handler with the wrong extractor compiles, as the argument type is
    // the same.
    return local_files::AttachmentArguments::from_invoke(invocation, false);
}

base::Result<local_files::AttachmentArguments>
attachment_write_arguments(Composition&, const shell::Invocation& invocation) {
    return local_files::AttachmentArguments::from_invoke(invocation, true);
}

void write_generated_text_attachment(Composition& composition,
                                     const shell::InvocationPtr& invocation,
                                     local_files::AttachmentArguments arguments) {
    local_files::respond_write_generated_text_attachment(invocation, composition.update_gate(),
                                                         arguments);
}

void read_generated_text_attachment(Composition&, const shell::InvocationPtr& invocation,
                                    local_files::AttachmentArguments arguments) {
    local_files::respond_read_generated_text_attachment(invocation, arguments);
}

void remove_generated_text_attachment(Composition& composition,
                                      const shell::InvocationPtr& invocation,
                                      local_files::AttachmentArguments arguments) {
    local_files::respond_remove_generated_text_attachment(invocation, composition.update_gate(),
                                                          arguments);
}

} // namespace

const std::vector<CommandDeclaration>& program_commands() {
    // The vector is built on the first call and never changed afterwards, so its elements keep
    // their addresses; build_router relies on this when it stores pointers to them. The names are
    // matched against the command in a call, and an entry pairs its extractor with the handler of
    // the same argument type.
    static const std::vector<CommandDeclaration> commands = {
        declare<NoArguments>("get_dev_auth_port", Runs::in_call, no_arguments,
                             [](Composition&, const shell::InvocationPtr& invocation, NoArguments) {
                                 // The answer is fixed at 0 and does not depend on the
                                 // composition.
                                 resolve_constant(invocation, 0);
                             }),
        declare<NoArguments>("get_command_stdin_support", Runs::in_call, no_arguments,
                             [](Composition&, const shell::InvocationPtr& invocation, NoArguments) {
                                 // Also a constant; it is answered during the call.
                                 resolve_constant(invocation, true);
                             }),
        declare_approved<streams::StreamOperation>("execute_authorized_stream_command"),
        declare<std::string>("cancel_stream_command", Runs::task, command_id_argument,
                             cancel_stream_command),
        declare<NoArguments>("get_desktop_os_info", Runs::in_call, no_arguments,
                             get_desktop_os_info),
        declare_answered<get_environment_id>("get_environment_id", Runs::in_call),
        declare_answered<get_keep_awake_enabled>("get_keep_awake_enabled", Runs::in_call),
        declare<bool>("set_keep_awake_enabled", Runs::in_call, enabled_argument,
                      set_keep_awake_enabled),
        declare_answered<open_downloads_folder>("open_downloads_folder", Runs::in_call),
        // The login hand-off: the one-time state a sign-in through the browser comes back with.
        declare<NoArguments>(
            "prepare_desktop_auth_state", Runs::in_call, no_arguments,
            [](Composition& composition, const shell::InvocationPtr& invocation, NoArguments) {
                // Nothing is answered here: the invocation goes along with the auth states, and
                // the callee answers it.
                deep_link::answer_prepare_desktop_auth_state(*composition.auth_states(),
                                                             invocation);
            }),
        // Approved desktop file requests and the file bridge's probe.
        declare_approved<desktop_files::DesktopFileOperation>("authorized_desktop_file_request"),
        declare<NoArguments>(
            "probe_desktop_file_bridge", Runs::task, no_arguments,
            [](Composition& composition, const shell::InvocationPtr& invocation, NoArguments) {
                // The probe is given the update gate, as the saves are. It runs as a task, so the
                // call returns without waiting for it.
                desktop_files::respond_probe_desktop_file_bridge(invocation,
                                                                 composition.update_gate());
            }),
        // The chat window and agent-input notifications.
        declare_answered<open_kesh_chat>("open_kesh_chat", Runs::in_call),
        declare<std::string>("show_agent_input_notification", Runs::task, chat_id_argument,
                             show_agent_input_notification),
        declare<bool>("agent_notification_permission", Runs::task, request_argument,
                      agent_notification_permission),
        // Terminal sessions.
        declare_approved<terminals::PtyCreateOperation>("execute_authorized_pty_create"),
        declare_approved<terminals::PtyInputOperation>("execute_authorized_pty_input"),
        declare_approved<terminals::PtyResizeOperation>("execute_authorized_pty_resize"),
        declare_approved<terminals::PtyKillOperation>("execute_authorized_pty_kill"),
        declare<std::string>("execute_pty_kill", Runs::task, session_id_argument, pty_kill),
        // Local files the user picked, report saving, generated text attachments.
        // The dialog waits for the user on the blocking pool; the checks of what was chosen run
        // as picked-file work.
        declare<NoArguments>("pick_local_files", Runs::blocking, no_arguments, pick_local_files),
        // A picked file may lie on a share that stopped answering: its work is queued in the
        // call, in the order of the calls, and runs on the pool of picked-file work, never on
        // the main thread or the task pool that approvals, streams and terminals need.
        declare<std::string>("get_local_file_metadata", Runs::in_call, path_argument,
                             get_local_file_metadata),
        declare<std::string>("read_local_file", Runs::in_call, path_argument, read_local_file),
        declare<std::string>("read_local_preview_file", Runs::in_call, path_argument,
                             read_local_preview_file),
        declare<local_files::SaveReportArguments>("save_file_with_dialog", Runs::blocking,
                                                  save_text_arguments, save_report),
        declare<local_files::SaveReportArguments>("save_binary_file_with_dialog", Runs::blocking,
                                                  save_binary_arguments, save_report),
        declare<local_files::AttachmentArguments>("write_generated_text_attachment", Runs::in_call,
                                                  attachment_write_arguments,
                                                  write_generated_text_attachment),
        declare<local_files::AttachmentArguments>("read_generated_text_attachment", Runs::in_call,
                                                  attachment_arguments,
                                                  read_generated_text_attachment),
        declare<local_files::AttachmentArguments>("remove_generated_text_attachment", Runs::in_call,
                                                  attachment_arguments,
                                                  remove_generated_text_attachment),
    };
    return commands;
}

std::vector<std::string> program_command_names() {
    std::vector<std::string> names;
    // The names come out in declaration order, one for each entry. They are copies, so the caller
    // may change the list without touching the table.
    for (const auto& command : program_commands())
        names.push_back(command.name);
    return names;
}

shell::InvokeHandler build_router(Composition& composition) {
    // std::less<> allows a lookup by another string type without first building a std::string key.
    std::map<std::string, const CommandDeclaration*, std::less<>> table;
    // emplace keeps an existing entry, so if two declarations had the same name, the first would
    // win here while program_command_names would list both.
    for (const auto& command : program_commands())
        table.emplace(command.name, &command);
    // The table moves into the handler and is not modified after that. The composition is captured
    // by reference, and closures that run later hold that reference too.
    return [&composition, table = std::move(table)](const shell::InvocationPtr& invocation) {
        auto entry = table.find(invocation->command());
        // False means that the name is not in the table; the invocation has not been answered in
        // that case.
        if (entry == table.end())
            return false;
        // The extraction happens inside accept, before the switch, so arguments are taken in the
        // order in which the router is called, even for work that later runs in parallel.
        auto work = entry->second->accept(composition, invocation);
        // Accept has already rejected the invocation, so the call still counts as handled;
        // returning false would report a known command as unknown.
        if (!work)
            return true;
        // The choice concerns the second stage alone. In-call work holds up the calling thread
        // until it returns, so commands that wait for a dialog or for a stream to stop are
        // declared with one of the other two.
        switch (entry->second->runs) {
        case Runs::in_call:
            work();
            break;
        case Runs::task:
            base::runtime::spawn(std::move(work));
            break;
        case Runs::blocking:
            base::runtime::spawn_blocking(std::move(work));
            break;
        }
        // True says that the command was taken on, not that it has finished: spawned work may
        // answer its invocation after this return.
        return true;
    };
}

} // namespace program
