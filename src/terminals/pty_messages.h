#pragma once
// The approved messages of the four terminal commands as this program reads them, and the two
// records a session answers with (the creation's answer and the exit record).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace terminals {

inline constexpr std::string_view invalid_create_text = "Invalid authorized PTY";
inline constexpr std::string_view invalid_input_text = "Invalid authorized PTY input";
inline constexpr std::string_view invalid_resize_text = "Invalid authorized PTY resize";
inline constexpr std::string_view invalid_kill_text = "Invalid authorized PTY kill";
inline constexpr std::string_view session_stopped_text = "PTY session stopped";

// The approved creation message. Width and height already carry their defaults.
struct AuthorizedPtyCreate {
    std::string session_id;
    std::string command;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::optional<std::string> cwd;
    std::optional<std::vector<std::pair<std::string, std::string>>> env;
};
struct AuthorizedPtyInput {
    std::string session_id;
    std::string data;
};
struct AuthorizedPtyResize {
    std::string session_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
struct AuthorizedPtyKill {
    std::string session_id;
};

base::Result<AuthorizedPtyCreate> read_create_message(const nlohmann::json& message);
base::Result<AuthorizedPtyInput> read_input_message(const nlohmann::json& message);
base::Result<AuthorizedPtyResize> read_resize_message(const nlohmann::json& message);
base::Result<AuthorizedPtyKill> read_kill_message(const nlohmann::json& message);

struct PtyCreateResult {
    std::optional<std::uint32_t> pid;
    std::string session_id;
};
// Compact JSON, members in record order: pid, session_id.
std::string to_json_text(const PtyCreateResult& result);

// The exit record's JSON text: exitCode, sessionId, type "exit", keys in byte order.
std::string exit_record_text(int exit_code, const std::string& session_id);

} // namespace terminals
