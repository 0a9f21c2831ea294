#pragma once
// The page's two file commands without the shell: `authorized_desktop_file_request` as an
// approved operation (redeemed once, then one of the six file types, mapped from the message's
// camelCase keys to the engine's request) and `probe_desktop_file_bridge`, which needs no
// approval and stats the working directory so the page can see that the bridge answers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/approved_operation.h"
#include "base/json_text.h"
#include "base/result.h"
#include "desktop_files/file_requests.h"

namespace desktop_files {

inline constexpr std::string_view path_missing_text = "File path is missing";

// The arguments of one `authorized_desktop_file_request` invocation.
struct DesktopFileRequest {
    approval::ApprovedCall call;
    EngineServices engine;
};

// The engine's request for an approved message whose type was checked: "File path is missing"
// when the message has no key "path"; otherwise the keys of the type, copied as the message has
// them (only the engine's typed parse judges them).
base::Result<nlohmann::json> engine_request_from_message(const nlohmann::json& approved);

// The file request as an approved operation (see approval/approved_operation.h). The engine takes
// the update-gate operation itself, for writes, appends and removals only.
struct DesktopFileOperation {
    using Request = DesktopFileRequest;
    using Message = nlohmann::json; // the engine's request
    using Answer = base::JsonText;  // the engine's answer, its keys in byte order
    static constexpr bool pipeline_takes_update_operation = false;
    static std::vector<std::string_view> operation_types() {
        return {"file_stat", "file_read", "file_write", "file_append", "file_remove", "file_list"};
    }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return engine_request_from_message(approved);
    }
    static update::UpdateGate& update_gate(const Request& request) { return *request.engine.gate; }
    static base::Result<Answer, approval::PageError>
    run(const Request& request, const Message& message, approval::OperationGuards&);
};

// Redeems the request's authorization and runs it: the answer's JSON text or the error text.
// Blocks for the exchange and the file work; never on the main thread.
approval::ApprovedResult<DesktopFileOperation>
authorized_desktop_file_request(const DesktopFileRequest& request,
                                const approval::PipelineServices& services);

// The engine's answer to {"type":"file_stat","path":"."}.
base::Result<std::string> probe_desktop_file_bridge(const EngineServices& services);

} // namespace desktop_files
