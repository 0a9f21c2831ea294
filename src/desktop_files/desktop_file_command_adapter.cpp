#include "desktop_files/desktop_file_command_adapter.h"

#include "approval/pipeline_services_adapter.h"

namespace desktop_files {
namespace {

// The engine's answer is JSON text already, its keys in byte order.
void answer(const shell::InvocationPtr& invocation, base::Result<std::string> result) {
    if (result)
        invocation->resolve_json_text(std::move(*result));
    else
        invocation->reject(result.error());
}

} // namespace

base::Result<DesktopFileRequest>
desktop_file_request_from_invoke(const shell::Invocation& invocation,
                                 update_safety::UpdateGate& gate) {
    DesktopFileRequest request;
    request.engine.gate = &gate;
    request.authorization_id = KESH_TRY(invocation.string_argument("authorizationId"));
    request.message =
        std::make_shared<const nlohmann::json>(KESH_TRY(invocation.value_argument("message")));
    return request;
}

void respond_authorized_desktop_file_request(
    DesktopFileRequest request, const shell::InvocationPtr& invocation,
    std::shared_ptr<const keep_awake::KeepAwake> keep_awake) {
    const auto services = approval::pipeline_services(invocation, std::move(keep_awake));
    answer(invocation, authorized_desktop_file_request(request, services));
}

void respond_probe_desktop_file_bridge(const shell::InvocationPtr& invocation,
                                       update_safety::UpdateGate& gate) {
    answer(invocation, probe_desktop_file_bridge(EngineServices{&gate}));
}

} // namespace desktop_files
