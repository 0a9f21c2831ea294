#pragma once
// Small helpers the shell's plugins share: reading argument shapes that the invocation's own
// extractors do not cover.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/invocation.h"

namespace shell::plugins::support {

// "invalid args `{key}` for command `{command}`: invalid type: {found}, expected {expected}".
base::Error wrong_type(const Invocation& invocation, const char* key, const nlohmann::json& found,
                       const char* expected);

// A list of strings.
base::Result<std::vector<std::string>> string_list_argument(const Invocation& invocation,
                                                            const char* key);
// A signed 32-bit integer.
base::Result<std::int32_t> int32_argument(const Invocation& invocation, const char* key);
// A number, integer or not.
base::Result<double> number_argument(const Invocation& invocation, const char* key);

// The arguments of commands that take their options either flat or wrapped in "options".
const nlohmann::json& options_object(const Invocation& invocation);

// Optional members of an options object: absent or null gives nullopt; another type fails with
// the argument error naming `key`.
base::Result<std::optional<std::string>>
optional_string_field(const Invocation& invocation, const nlohmann::json& object, const char* key);
base::Result<std::optional<bool>>
optional_bool_field(const Invocation& invocation, const nlohmann::json& object, const char* key);

} // namespace shell::plugins::support
