/*
 * Turns an approved page message into the engine's snake_case request and passes it to the
 * engine's dispatcher, whose JSON text becomes the answer. The approved path goes through the
 * approval pipeline, which uses the mapping here and then the run step; the probe calls the
 * dispatcher directly with a fixed request. Values are copied unjudged, so most type errors
 * surface in the engine.
 */
#include "desktop_files/desktop_file_command.h"

namespace desktop_files {
namespace {

using nlohmann::json;

// An absent key becomes null, which the engine's field reader treats as absent, so its defaults
// and "missing field" errors still apply.
json value_or_null(const json& message, const char* key) {
    auto found = message.find(key);
    return found == message.end() ? json(nullptr) : *found;
}

} // namespace

base::Result<json> engine_request_from_message(const json& approved) {
    if (!approved.is_object() || !approved.contains("path"))
        return base::fail(base::ErrorKind::invalid_input, std::string(path_missing_text));
    // Throws unless "type" is a string, so the caller must have checked it.
    const std::string& type = approved.at("type").get_ref<const std::string&>();
    json request = {{"type", type}, {"path", approved.at("path")}};
    // Every type honours the project folder the approval named: a path inside it is resolved
    // without leaving it, whatever is done there.
    request["allowed_root"] = value_or_null(approved, "allowedRoot");
    if (type == "file_write" || type == "file_append") {
        request["content"] = value_or_null(approved, "content");
        const json is_base64 = value_or_null(approved, "isBase64");
        // Anything but a JSON true becomes false here, so the engine never sees a wrongly typed
        // flag.
        request["is_base64"] = is_base64.is_boolean() && is_base64.get<bool>();
    } else if (type == "file_read") {
        const json range = value_or_null(approved, "range");
        const bool is_range = range.is_array();
        // [5] gives start 5 and a null end, which the engine reads as -1, to the end of the file;
        // a non-array gives two nulls, the whole file.
        request["range_start"] = is_range && range.size() >= 1 ? range[0] : json(nullptr);
        request["range_end"] = is_range && range.size() >= 2 ? range[1] : json(nullptr);
        request["max_full_bytes"] = value_or_null(approved, "maxFullBytes");
        request["max_result_bytes"] = value_or_null(approved, "maxResultBytes");
    }
    return request;
}

base::Result<base::JsonText, approval::PageError>
DesktopFileOperation::run(const Request& request, const Message& message,
                          approval::OperationGuards&) {
    return base::JsonText{KESH_TRY(dispatch_desktop_file_request(message, request.engine))};
}

approval::ApprovedResult<DesktopFileOperation>
authorized_desktop_file_request(const DesktopFileRequest& request,
                                const approval::PipelineServices& services) {
    return approval::run_approved<DesktopFileOperation>(request, services);
}

base::Result<std::string> probe_desktop_file_bridge(const EngineServices& services) {
    // The working directory is no regular file, so a working bridge answers kind "not_file".
    return dispatch_desktop_file_request(json{{"type", "file_stat"}, {"path", "."}}, services);
}

} // namespace desktop_files
