/*
 * Binds the approved terminal commands to the shell. `from_invoke` gathers what a call needs into
 * one request, and the creation overload of `run_authorized_pty` moves the page channel out of
 * that request into an `OutputSink`, which it hands to the approval pipeline.
 */
#include "terminals/terminal_commands_adapter.h"

#include <nlohmann/json.hpp>

namespace terminals {
namespace {

// Output pieces and the exit record reach the page as texts on `onData`.
class ChannelSink final : public OutputSink {
public:
    explicit ChannelSink(shell::Channel channel) : m_channel(std::move(channel)) {}
    base::Result<void> send(std::string text) override {
        return m_channel.send(nlohmann::json(std::move(text)));
    }
    std::size_t undelivered_bytes() const override { return m_channel.undelivered_bytes(); }
    bool page_alive() const override { return m_channel.page_alive(); }

private:
    shell::Channel m_channel;
};

} // namespace

base::Result<AuthorizedPtyRequest>
AuthorizedPtyRequest::from_invoke(const shell::Invocation& invocation, approval::ApprovedCall call,
                                  std::shared_ptr<PtyManager> manager, update::UpdateGate& gate,
                                  OnData on_data) {
    AuthorizedPtyRequest result;
    // With `absent` the invocation is not asked for `onData`, so a command that has no channel
    // does not fail here.
    if (on_data == OnData::required)
        result.on_data = KESH_TRY(invocation.channel_argument("onData"));
    result.request.manager = std::move(manager);
    result.request.gate = &gate;
    result.request.call = std::move(call);
    return result;
}

// Needs a request made with `OnData::required`, since the sink is built from `on_data`; the
// channel is moved out, so one request serves one creation.
approval::ApprovedResult<PtyCreateOperation>
run_authorized_pty(PtyCreateOperation, AuthorizedPtyRequest request,
                   approval::PipelineServices services) {
    return approval::run_approved<PtyCreateOperation>(
        request.request, services, std::make_shared<ChannelSink>(std::move(*request.on_data)),
        current_create_options());
}

} // namespace terminals
