#include "terminals/terminal_commands_adapter.h"

#include <nlohmann/json.hpp>

#include "approval/approved_operation.h"
#include "approval/pipeline_services_adapter.h"
#include "keep_awake/keep_awake.h"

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

void answer_null_or_error(const shell::InvocationPtr& invocation, const nlohmann::json& answer) {
    if (answer.is_null())
        invocation->resolve(answer);
    else
        invocation->reject(answer);
}

template <class Operation>
void respond_plain(const AuthorizedPtyRequest& request, const shell::InvocationPtr& invocation,
                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake) {
    const auto services = approval::pipeline_services(invocation, std::move(keep_awake));
    answer_null_or_error(invocation, approval::run_approved<Operation>(request.request, services));
}

} // namespace

base::Result<AuthorizedPtyRequest>
AuthorizedPtyRequest::from_invoke(const shell::Invocation& invocation,
                                  std::shared_ptr<PtyManager> manager, update::UpdateGate& gate,
                                  OnData on_data) {
    auto authorization_id = KESH_TRY(invocation.string_argument("authorizationId"));
    auto message = KESH_TRY(invocation.value_argument("message"));
    AuthorizedPtyRequest result;
    if (on_data == OnData::required)
        result.on_data = KESH_TRY(invocation.channel_argument("onData"));
    result.request.manager = std::move(manager);
    result.request.gate = &gate;
    result.request.authorization_id = std::move(authorization_id);
    result.request.message = std::make_shared<const nlohmann::json>(std::move(message));
    return result;
}

void respond_authorized_pty_create(AuthorizedPtyRequest request,
                                   const shell::InvocationPtr& invocation,
                                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake) {
    const auto services = approval::pipeline_services(invocation, std::move(keep_awake));
    std::optional<PtyCreateResult> created;
    const nlohmann::json answer = approval::run_approved<PtyCreateOperation>(
        request.request, services, std::make_shared<ChannelSink>(std::move(*request.on_data)),
        current_create_options(), created);
    if (!answer.is_null())
        invocation->reject(answer);
    else
        // As written, so the record keeps its member order.
        invocation->resolve_json_text(to_json_text(*created));
}

void respond_authorized_pty_input(AuthorizedPtyRequest request,
                                  const shell::InvocationPtr& invocation,
                                  std::shared_ptr<const keep_awake::KeepAwake> keep_awake) {
    respond_plain<PtyInputOperation>(request, invocation, std::move(keep_awake));
}

void respond_authorized_pty_resize(AuthorizedPtyRequest request,
                                   const shell::InvocationPtr& invocation,
                                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake) {
    respond_plain<PtyResizeOperation>(request, invocation, std::move(keep_awake));
}

void respond_authorized_pty_kill(AuthorizedPtyRequest request,
                                 const shell::InvocationPtr& invocation,
                                 std::shared_ptr<const keep_awake::KeepAwake> keep_awake) {
    respond_plain<PtyKillOperation>(request, invocation, std::move(keep_awake));
}

} // namespace terminals
