#include "streams/stream_command.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/spawn.h"
#include "base/unicode_text.h"
#include "processes/child_environment.h"
#include "processes/process_groups.h"
#include "processes/user_shell.h"
#include "streams/command_stdin.h"

namespace streams {
namespace {

const base::log::Target log_target("stream_command");

base::Error invalid_command() {
    return base::fail(std::string(invalid_command_text));
}

// The member `name`, or nullptr when it is absent or JSON null.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

base::Result<std::string> required_text(const nlohmann::json& object, const char* name) {
    const auto* value = member(object, name);
    if (!value || !value->is_string())
        return invalid_command();
    return value->get<std::string>();
}

base::Result<std::optional<std::string>> optional_text(const nlohmann::json& object,
                                                       const char* name) {
    const auto* value = member(object, name);
    if (!value)
        return std::optional<std::string>();
    if (!value->is_string())
        return invalid_command();
    return std::optional<std::string>(value->get<std::string>());
}

// The child: the user's shell running the command in a new session, in `cwd` when given, with
// our environment after the application-image fix and then the message's `env` (so a page-given
// LD_LIBRARY_PATH wins). Output is piped; input only when there are bytes to feed it.
base::Result<base::process::Command> prepare_command(const AuthorizedCommandMessage& message,
                                                     bool has_input) {
    // The system's interfaces end a text at its first NUL byte, which would run something other
    // than what was approved.
    if (base::has_nul(message.command) || (message.cwd && base::has_nul(*message.cwd)))
        return base::fail("Failed to spawn: the command or its working directory contains a NUL "
                          "byte");

    auto command = processes::build_command(processes::get_shell_config(), message.command);
    command.working_directory = message.cwd;
    std::vector<std::string> environment = base::process::current_environment();
    processes::apply(processes::appimage_library_path_override(), environment);
    for (const auto& [name, value] : message.env)
        base::process::set_variable(environment, name, value);
    command.environment = std::move(environment);
    command.standard_input =
        has_input ? base::process::Stdio::pipe() : base::process::Stdio::inherit();
    command.standard_output = base::process::Stdio::pipe();
    command.standard_error = base::process::Stdio::pipe();
    command.pipe_blocking = base::process::PipeBlocking::NonBlocking;
    return command;
}

} // namespace

base::Result<AuthorizedCommandMessage> read_command_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid_command();
    AuthorizedCommandMessage result;
    result.command_id = KESH_TRY(required_text(message, "commandId"));
    if (result.command_id.size() > max_command_id_length)
        return invalid_command(); // a cancel of it would not be remembered
    result.command = KESH_TRY(required_text(message, "command"));
    result.cwd = KESH_TRY(optional_text(message, "cwd"));
    if (const auto* env = member(message, "env")) {
        if (!env->is_object())
            return invalid_command();
        for (const auto& [name, value] : env->items()) {
            // The service approved these very names and values; one the environment cannot hold
            // as such would set something else.
            if (!value.is_string() ||
                !base::process::is_valid_variable(name, value.get_ref<const std::string&>()))
                return invalid_command();
            result.env.emplace_back(name, value.get<std::string>());
        }
    }
    result.stdin_text = KESH_TRY(optional_text(message, "stdin"));
    result.stdin_encoding = KESH_TRY(optional_text(message, "stdinEncoding"));
    if (const auto* timeout = member(message, "timeout")) {
        if (timeout->is_number_unsigned())
            result.timeout_ms = timeout->get<std::uint64_t>();
        else if (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)
            result.timeout_ms = static_cast<std::uint64_t>(timeout->get<std::int64_t>());
        else
            return invalid_command();
    }
    return result;
}

bool StreamRequest::flag(Flag which) const {
    const auto& value = flags[static_cast<std::size_t>(which)];
    return value && value->is_boolean() && value->get<bool>();
}

nlohmann::json stream_error_value(const StreamLifecycle& lifecycle, const base::Error& error,
                                  FenceFlags flags) {
    const std::string& text = error.message;
    if (!flags.origin || error.kind != base::ErrorKind::stop_unconfirmed)
        return text;
    const auto fence = lifecycle.fence();
    if (!fence)
        return text;
    // Members in byte order, as every object the page receives.
    nlohmann::json answer = nlohmann::json::object();
    answer["message"] = text;
    answer["streamFence"] = {{"origin", std::string(to_string(fence->origin))}, {"version", 1}};
    if (flags.cleanup && fence->cleanup_failure)
        answer["streamFenceCleanup"] = {
            {"failure", std::string(to_string(*fence->cleanup_failure))}, {"version", 1}};
    if (flags.cancel_wait_owner_phase && fence->cancel_wait_owner_phase)
        answer["streamFenceCancelWaitOwnerPhase"] = {
            {"phase", std::string(to_string(*fence->cancel_wait_owner_phase))}, {"version", 1}};
    return answer;
}

base::Result<void> execute_stream_command(const std::shared_ptr<StreamLifecycle>& lifecycle,
                                          std::uint64_t page_generation,
                                          const AuthorizedCommandMessage& message, StreamSink& sink,
                                          std::size_t undelivered_limit) {
    // Held until the end of the run, so no update installs under a running command.
    update::Operation operation = KESH_TRY(lifecycle->gate().take_operation());
    return run_stream_command(lifecycle, page_generation, message, sink, undelivered_limit);
}

base::Result<void> run_stream_command(const std::shared_ptr<StreamLifecycle>& lifecycle,
                                      std::uint64_t page_generation,
                                      const AuthorizedCommandMessage& message, StreamSink& sink,
                                      std::size_t undelivered_limit) {
    std::optional<std::string> input;
    if (message.stdin_text)
        input = KESH_TRY(decode(*message.stdin_text, message.stdin_encoding));

    // The time-out counts from here: a start that waits (in the kernel, or for an older page's
    // commands) spends the command's time, and one still waiting at its end is given up.
    RunSettings settings;
    settings.timeout_ms = message.timeout_ms.value_or(default_timeout_ms);
    settings.deadline = saturating_deadline(std::chrono::steady_clock::now(), settings.timeout_ms);
    settings.undelivered_limit = undelivered_limit;

    std::optional<OwnedChild> child;
    auto start_child = [&](const base::process::StartCancelled& give_up) -> base::Result<void> {
        const auto command = KESH_TRY(prepare_command(message, input.has_value()));
        child.emplace(KESH_TRY(spawn_owned(command, give_up)));
        return base::ok();
    };
    RegistrationLimits limits;
    limits.timeout_deadline = settings.deadline;
    auto registered = KESH_TRY(
        register_command(lifecycle, page_generation, message.command_id, start_child, limits));
    if (const auto* not_started = std::get_if<NotStarted>(&registered)) {
        // Cancelled, or stopped, before it started: nothing runs, and the page learns it ended.
        // A start that outlasted the time-out ends as a command that did.
        (void)sink.send(*not_started == NotStarted::timed_out
                            ? timed_out_record(settings.timeout_ms)
                            : exit_record(130));
        return base::ok();
    }
    auto& registration = std::get<Registration>(registered);
    log_target.debug("command {} started as process {}", message.command_id, child->child.pid());

    run(*child, std::move(input), registration, sink, settings);

    // The completion goes first, so an unconfirmed stop blocks updates before the operation
    // count drops.
    registration.completion.release();
    child.reset();
    return base::ok();
}

approval::ApprovedResult<StreamOperation>
StreamOperation::run(const Request& request, const Message& message, approval::OperationGuards&,
                     StreamSink& sink, std::size_t undelivered_limit) {
    const FenceFlags fence_flags{request.flag(Flag::include_stream_fence_origin),
                                 request.flag(Flag::include_stream_fence_cleanup),
                                 request.flag(Flag::include_stream_fence_cancel_wait_owner_phase)};
    auto result = run_stream_command(request.lifecycle, request.page_generation, message, sink,
                                     undelivered_limit);
    if (!result)
        return approval::PageError(
            stream_error_value(*request.lifecycle, result.failure(), fence_flags));
    return {};
}

approval::ApprovedResult<StreamOperation>
execute_authorized_stream_command(const StreamRequest& request, StreamSink& sink,
                                  const StreamServices& services) {
    return approval::run_approved<StreamOperation>(request, services, sink,
                                                   services.undelivered_limit);
}

} // namespace streams
