#pragma once
// The desktop file request engine: one request ("file_stat", "file_read", "file_write",
// "file_append", "file_remove" or "file_list") carried out on this computer. The engine trusts
// its caller: the approval and any policy are the command's (desktop_file_command.h); the only
// confinement here is the request's own project folder: a write must lie inside it
// (file_write.h), and a request of another type whose path begins with it never leaves it.
//
// Answers are JSON text with every object's keys in byte order. Errors are the texts the page
// is shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/beneath.h"
#include "base/result.h"
#include "update/update_safety.h"

namespace desktop_files {

inline constexpr std::uint64_t default_max_full_bytes = 1'048'576;
inline constexpr std::uint64_t default_max_result_bytes = 1'048'576;

// What the engine needs from the program around it.
struct EngineServices {
    // Taken by writes, appends and removals for as long as they run; always set (by the
    // composition root, or a test's own gate).
    update::UpdateGate* gate = nullptr;
    base::Resolution resolution = base::Resolution::automatic;
};

enum class FileRequestType { stat, read, write, append, remove, list };

// A request with its fields read and checked for type, nothing yet looked up on disk. The path
// and the root are the request's texts byte for byte (a NUL too: only the system call's wrapper
// may refuse it, with the cause the page is shown).
struct FileRequest {
    FileRequestType type = FileRequestType::stat;
    std::string path;
    std::optional<std::string> allowed_root;
    // "file_read" only. A start of 0 reads from the first line; an end of -1 to the last.
    std::uint64_t range_start = 0;
    std::int64_t range_end = -1;
    std::uint64_t max_full_bytes = default_max_full_bytes;
    std::uint64_t max_result_bytes = default_max_result_bytes;
    // "file_write" and "file_append" only: the bytes to write, already decoded from base64 when
    // the request said so.
    std::string content;
};

// Reads `request` (a JSON object with snake_case keys and a "type") without touching the
// filesystem. A JSON null counts as an absent field. Errors: "Zozivud file request is missing
// a type", "Unsupported desktop file request type: {}", "Invalid JSON: {}" for a typed field
// that does not parse (the type's fields in a fixed order), "Base64 decode error: {}".
base::Result<FileRequest> read_desktop_file_request(const nlohmann::json& request);

// Reads `request` as read_desktop_file_request does and carries it out: its errors, then the
// handler's own texts. A removal takes the update-gate operation before its fields are judged.
base::Result<std::string> dispatch_desktop_file_request(const nlohmann::json& request,
                                                        const EngineServices& services);

// The number of lines of the file at `path` whose size is `size`: the count of '\n' bytes, plus
// one when the last byte is not '\n'; 0 for an empty file, which is not even opened.
base::Result<std::uint64_t> count_file_lines(std::string_view path, std::uint64_t size);

} // namespace desktop_files
