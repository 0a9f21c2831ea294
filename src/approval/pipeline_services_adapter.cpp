#include "approval/pipeline_services_adapter.h"

#include "keep_awake/keep_awake.h"

namespace approval {

PipelineServices pipeline_services(const shell::InvocationPtr& invocation,
                                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake) {
    PipelineServices services;
    services.redemption.current_page_url = [url = invocation->caller_url()] {
        return url.empty() ? std::nullopt : std::optional<std::string>(url);
    };
    if (keep_awake)
        services.redemption.touch_keep_awake = [keep_awake] { keep_awake->touch(); };
    services.keep_awake = std::move(keep_awake);
    return services;
}

} // namespace approval
