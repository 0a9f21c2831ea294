/*
 * Turns a page's call into a running stream command and connects its output to that page.
 * from_invoke copies what the command needs out of the invocation: the page generation, the
 * `onEvent` channel, and the diagnostic arguments and flags as plain JSON.
 * run_authorized_stream_command later wraps the channel as a StreamSink, resolves the diagnostic
 * arguments to senders and hands everything to execute_authorized_stream_command. Because the
 * diagnostic arguments stay unresolved until then, a malformed one cannot fail the call itself.
 */
#include "streams/stream_command_adapter.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "approval/diagnostics/observers.h"
#include "streams/stream_lifecycle.h"

namespace streams {
namespace {

// Records go to the page channel `onEvent`.
class ChannelSink final : public StreamSink {
public:
    explicit ChannelSink(shell::Channel channel) : m_channel(std::move(channel)) {}
    base::Result<void> send(std::string json_text) override {
        return m_channel.send_text(std::move(json_text));
    }
    std::size_t undelivered_bytes() const override { return m_channel.undelivered_bytes(); }

private:
    shell::Channel m_channel;
};

// The value is copied into shared storage, so the request does not depend on the invocation's
// arguments staying alive. Absent and JSON null both become a null pointer, and later code has
// only one case to test.
std::shared_ptr<const nlohmann::json> optional_value(const shell::Invocation& invocation,
                                                     std::string_view key) {
    const auto& arguments = invocation.arguments();
    auto found = arguments.find(key);
    if (found == arguments.end() || found->is_null())
        return nullptr;
    return std::make_shared<const nlohmann::json>(*found);
}

// The diagnostic channels the page named, on the calling page; a malformed argument only
// switches its receipt off.
approval::diagnostics::DiagnosticChannels diagnostic_channels(const StreamRequest& request,
                                                              const shell::Invocation& invocation) {
    // One index addresses both the names and `senders` below, so a differing count must stop the
    // build. Only the count is checked: the order of the two lists has to be kept in step by hand.
    static_assert(diagnostic_channel_names.size() ==
                  approval::diagnostics::diagnostic_channel_count);
    approval::diagnostics::DiagnosticChannels channels;
    for (std::size_t index = 0; index < diagnostic_channel_names.size(); ++index) {
        if (!authorization_diagnostic_channel_id(request.diagnostic_channels[index].get()))
            continue;
        // channel_argument is given a C string, and a string_view does not promise a terminating
        // zero, hence the copy.
        const std::string name(diagnostic_channel_names[index]);
        auto channel = invocation.channel_argument(name.c_str());
        if (!channel)
            continue;
        // Best effort: a page that is gone drops the record, and the next one is still tried.
        channels.senders[index] = [channel = std::move(*channel)](std::string json_text) {
            (void)channel.send_text(std::move(json_text));
        };
    }
    channels.include_response_read_timing_connector =
        request.flag(Flag::include_response_read_timing_connector);
    return channels;
}

} // namespace

base::Result<AuthorizedStreamRequest>
AuthorizedStreamRequest::from_invoke(const shell::Invocation& invocation,
                                     approval::ApprovedCall call,
                                     std::shared_ptr<StreamLifecycle> lifecycle) {
    // The generation of this moment: a page that is replaced before the command registers gets
    // its command refused.
    const std::uint64_t page_generation = lifecycle->page_generation();
    auto on_event = KESH_TRY(invocation.channel_argument("onEvent"));

    StreamRequest request;
    // Moved only after the generation was read through this pointer.
    request.lifecycle = std::move(lifecycle);
    request.page_generation = page_generation;
    request.call = std::move(call);
    for (std::size_t index = 0; index < diagnostic_channel_names.size(); ++index)
        request.diagnostic_channels[index] =
            optional_value(invocation, diagnostic_channel_names[index]);
    for (std::size_t index = 0; index < flag_names.size(); ++index)
        request.flags[index] = optional_value(invocation, flag_names[index]);
    return AuthorizedStreamRequest{std::move(request), std::move(on_event)};
}

std::optional<std::uint64_t> authorization_diagnostic_channel_id(const nlohmann::json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    std::string_view reference(text);
    if (!reference.starts_with(shell::channel_reference_prefix))
        return std::nullopt;
    reference.remove_prefix(shell::channel_reference_prefix.size());
    std::uint64_t id = 0;
    // The whole rest must be digits that fit 64 bits. After the prefix, "42" gives 42, while "42x"
    // parses 42 but leaves `end` before the x and gives nothing; a sign, a space or an overflow is
    // refused too.
    const auto [end, error] =
        std::from_chars(reference.data(), reference.data() + reference.size(), id);
    if (reference.empty() || error != std::errc() || end != reference.data() + reference.size())
        return std::nullopt;
    return id;
}

approval::ApprovedResult<StreamOperation>
run_authorized_stream_command(AuthorizedStreamRequest request,
                              const shell::InvocationPtr& invocation,
                              approval::PipelineServices services) {
    ChannelSink sink(request.on_event);
    StreamServices stream_services;
    // Only the base part is assigned, so undelivered_limit keeps its default. The observers are
    // part of that base and must be set afterwards, or this assignment would overwrite them.
    static_cast<approval::PipelineServices&>(stream_services) = std::move(services);
    stream_services.observers = approval::diagnostics::diagnostic_observers(
        diagnostic_channels(request.request, *invocation));
    return execute_authorized_stream_command(request.request, sink, stream_services);
}

} // namespace streams
