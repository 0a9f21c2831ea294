/*
 * Turns a page's invocation into what an approved operation runs on: the call's two arguments, and
 * services whose callbacks supply the caller URL and touch keep-awake.
 */
#include "approval/pipeline_services_adapter.h"

#include <nlohmann/json.hpp>

#include "keep_awake/keep_awake.h"

namespace approval {

base::Result<ApprovedCall> approved_call(const shell::Invocation& invocation) {
    ApprovedCall call;
    call.authorization_id = KESH_TRY(invocation.string_argument("authorizationId"));
    call.message =
        std::make_shared<const nlohmann::json>(KESH_TRY(invocation.value_argument("message")));
    return call;
}

PipelineServices pipeline_services(const shell::InvocationPtr& invocation,
                                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake) {
    PipelineServices services;
    services.redemption.current_page_url = [url = invocation->caller_url()] {
        return url.empty() ? std::nullopt : std::optional<std::string>(url);
    };
    // The callback holds its own shared reference, so the object lives as long as the callback
    // does. The capture must come before the move below, which empties the pointer.
    if (keep_awake)
        services.redemption.touch_keep_awake = [keep_awake] { keep_awake->touch(); };
    services.keep_awake = std::move(keep_awake);
    return services;
}

} // namespace approval
