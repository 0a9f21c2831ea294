// Feeds arbitrary JSON to the readers of approved messages: the stream command's, the four
// terminal messages and the desktop file request's. A message is what the service approved, so a
// reader must either refuse it or hand on exactly what a child can be given: no environment
// entry that names another variable than the one approved (an empty name, "=" or a NUL), no text
// a NUL would cut short. A file request must hand the engine the approved path and content byte
// for byte (a NUL kept, so the system call's wrapper refuses it) and, inside a project folder,
// only the plain names that the resolution below the folder's handle can take.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/canonical_json.h"
#include "base/crypto.h"
#include "desktop_files/desktop_file_command.h"
#include "desktop_files/file_requests.h"
#include "desktop_files/file_write.h"
#include "streams/stream_command.h"
#include "streams/stream_lifecycle.h"
#include "terminals/pty_manager.h"

#include "fuzz_support.h"

using fuzz_support::require;

namespace {

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

void require_sound_environment(const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [name, value] : env) {
        require(!name.empty());
        require(name.find('=') == std::string::npos);
        require(!has_nul(name) && !has_nul(value));
    }
}

template <typename Read> void require_refusal_text(const Read& read, std::string_view text) {
    if (!read.ok())
        require(read.error() == text);
}

std::size_t nul_count(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
}

// The message's value under `key`, JSON null counting as absent.
const nlohmann::json* field(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    return found == message.end() || found->is_null() ? nullptr : &*found;
}

std::optional<std::string> optional_text(const nlohmann::json& message, const char* key) {
    const nlohmann::json* value = field(message, key);
    if (!value)
        return std::nullopt;
    require(value->is_string());
    return value->get<std::string>();
}

template <typename Number>
void require_number(const nlohmann::json& message, const char* key, Number read, Number absent) {
    const nlohmann::json* value = field(message, key);
    require(value ? value->get<Number>() == read : read == absent);
}

bool names_file_type(std::string_view type) {
    for (const std::string_view known : desktop_files::DesktopFileOperation::operation_types())
        if (type == known)
            return true;
    return false;
}

// Reads `request` as the engine does and checks that an accepted request is the request's own
// fields, and that a path inside the project folder splits into names the resolution can open.
void check_file_request(const nlohmann::json& request) {
    using desktop_files::FileRequestType;
    auto read = desktop_files::read_desktop_file_request(request);
    if (!read.ok()) {
        const std::string& error = read.error();
        require(error == "Zozivud file request is missing a type" ||
                error.starts_with("Unsupported desktop file request type: ") ||
                error.starts_with("Invalid JSON: ") || error.starts_with("Base64 decode error: "));
        return;
    }
    const desktop_files::FileRequest& typed = *read;
    const std::string& type = request.at("type").get_ref<const std::string&>();
    require(names_file_type(type));
    require(request.at("path").get<std::string>() == typed.path);
    require(optional_text(request, "allowed_root") == typed.allowed_root);
    switch (typed.type) {
    case FileRequestType::read:
        require(type == "file_read");
        require_number<std::uint64_t>(request, "range_start", typed.range_start, 0);
        require_number<std::int64_t>(request, "range_end", typed.range_end, -1);
        require_number<std::uint64_t>(request, "max_full_bytes", typed.max_full_bytes,
                                      desktop_files::default_max_full_bytes);
        require_number<std::uint64_t>(request, "max_result_bytes", typed.max_result_bytes,
                                      desktop_files::default_max_result_bytes);
        break;
    case FileRequestType::write:
    case FileRequestType::append: {
        require(type == (typed.type == FileRequestType::write ? "file_write" : "file_append"));
        const std::string content = request.at("content").get<std::string>();
        const nlohmann::json* is_base64 = field(request, "is_base64");
        // Strict Base64 has one text per byte string, so the decoded bytes give the text back.
        require(is_base64 && is_base64->get<bool>() ? base::base64_encode(typed.content) == content
                                                    : typed.content == content);
        break;
    }
    case FileRequestType::stat:
        require(type == "file_stat");
        break;
    case FileRequestType::remove:
        require(type == "file_remove");
        break;
    case FileRequestType::list:
        require(type == "file_list");
        break;
    }
    if (!desktop_files::names_project_folder(typed.allowed_root))
        return;
    const auto placed = desktop_files::place_in_root(typed.path, *typed.allowed_root);
    // A leading "./" names nothing: a relative path or root spelled with one lies alike.
    const auto relative = [](const std::string& text) { return text.empty() || text[0] != '/'; };
    const auto lies_alike = [&placed](const std::string& path, const std::string& root) {
        const auto respelled = desktop_files::place_in_root(path, root);
        require(respelled.placement == placed.placement && respelled.below == placed.below);
    };
    if (relative(typed.path))
        lies_alike("./" + typed.path, *typed.allowed_root);
    if (relative(*typed.allowed_root))
        lies_alike(typed.path, "./" + *typed.allowed_root);
    if (placed.placement != desktop_files::RootPlacement::inside) {
        require(placed.below.empty());
        return;
    }
    require(!placed.below.empty());
    std::size_t nuls = nul_count(*typed.allowed_root);
    for (const std::string& name : placed.below) {
        require(!name.empty() && name != "." && name != "..");
        require(name.find('/') == std::string::npos);
        nuls += nul_count(name);
    }
    // The root's names and the ones below it hold every NUL of the path, for the check before
    // each system call to find.
    require(nuls == nul_count(typed.path));
}

// The approved message through the command's mapping to the engine's request, as the pipeline
// passes it on once the type was checked.
void check_file_message(const nlohmann::json& message) {
    if (!message.is_object())
        return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() ||
        !names_file_type(type->get_ref<const std::string&>()))
        return;
    auto request = desktop_files::engine_request_from_message(message);
    require(request.ok() == message.contains("path"));
    if (!request.ok()) {
        require(request.error() == desktop_files::path_missing_text);
        return;
    }
    check_file_request(*request);
    auto typed = desktop_files::read_desktop_file_request(*request);
    if (typed.ok()) {
        // What the page approved is what the engine is given.
        require(optional_text(message, "allowedRoot") == typed->allowed_root);
        if (typed->type == desktop_files::FileRequestType::write ||
            typed->type == desktop_files::FileRequestType::append)
            require(message.at("content").is_string());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    base::Result<nlohmann::json> message = base::parse_json(text);
    if (!message.ok())
        return 0;

    auto stream = streams::read_command_message(*message);
    require_refusal_text(stream, streams::invalid_command_text);
    if (stream.ok()) {
        require(stream->command_id.size() <= streams::max_command_id_length);
        require_sound_environment(stream->env);
    }

    auto create = terminals::read_create_message(*message);
    if (create.ok()) {
        require(!has_nul(create->command));
        require(!create->cwd || !has_nul(*create->cwd));
        if (create->env)
            require_sound_environment(*create->env);
    }
    auto input = terminals::read_input_message(*message);
    auto resize = terminals::read_resize_message(*message);
    auto kill = terminals::read_kill_message(*message);
    // Every reader takes the session id the same way.
    if (input.ok() && kill.ok())
        require(input->session_id == kill->session_id);
    if (resize.ok() && kill.ok())
        require(resize->session_id == kill->session_id);
    if (create.ok())
        require(kill.ok() && create->session_id == kill->session_id);

    check_file_message(*message);
    check_file_request(*message);
    return 0;
}
