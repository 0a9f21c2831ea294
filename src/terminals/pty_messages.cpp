/*
 * Turns the approved JSON of the four terminal commands into typed messages, and writes the two
 * JSON records that go back. Each reader refuses anything but an object, then takes its fields
 * through the shared helpers, and the first field that fails ends the reading. All refusals of one
 * reader carry the same fixed text, so the caller learns which command was malformed but not which
 * field. Members a reader does not ask for are ignored.
 */
#include "terminals/pty_messages.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/spawn.h"
#include "base/unicode_text.h"

namespace terminals {
namespace {

// A null pointer means the member is absent; a JSON null comes back as a pointer to a null value,
// so callers that treat both alike must test for both. The pointer reaches into `object` and must
// not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

base::Error invalid(std::string_view text) {
    return base::fail(base::ErrorKind::invalid_input, std::string(text));
}

// An empty text passes; as a command it later gives the shell no arguments.
base::Result<std::string> required_text(const nlohmann::json& object, const char* name,
                                        std::string_view invalid_text) {
    const auto* value = member(object, name);
    if (!value || !value->is_string())
        return invalid(invalid_text);
    return value->get<std::string>();
}

// A whole number from 0 to 65535; a fraction, a text of digits or anything else is refused.
base::Result<std::uint16_t> dimension(const nlohmann::json& value, std::string_view invalid_text) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    // Reached by numbers stored as signed, and by unsigned ones too large for the test above.
    // Those still fail: 65536 is over the limit, and 18446744073709551615 converts to -1.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(value.get<std::int64_t>());
    return invalid(invalid_text);
}

base::Result<std::uint16_t> optional_dimension(const nlohmann::json& object, const char* name,
                                               std::uint16_t fallback) {
    const auto* value = member(object, name);
    // Only an absent or null member takes the fallback. A present value of the wrong kind, such as
    // the text "80", is refused rather than replaced.
    if (!value || value->is_null())
        return fallback;
    return dimension(*value, invalid_create_text);
}

} // namespace

base::Result<AuthorizedPtyCreate> read_create_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid(invalid_create_text);
    AuthorizedPtyCreate result;
    result.session_id = KESH_TRY(required_text(message, "sessionId", invalid_create_text));
    result.command = KESH_TRY(required_text(message, "command", invalid_create_text));
    result.cols = KESH_TRY(optional_dimension(message, "cols", 80));
    result.rows = KESH_TRY(optional_dimension(message, "rows", 24));
    if (const auto* cwd = member(message, "cwd"); cwd && !cwd->is_null()) {
        if (!cwd->is_string())
            return invalid(invalid_create_text);
        result.cwd = cwd->get<std::string>();
    }
    if (const auto* env = member(message, "env"); env && !env->is_null()) {
        if (!env->is_object())
            return invalid(invalid_create_text);
        // Made before the loop, so an empty object gives an empty list, distinct from no `env` at
        // all.
        result.env.emplace();
        for (const auto& [name, value] : env->items()) {
            // The type test must come first: get_ref throws when the value is not a string.
            if (!value.is_string() ||
                !base::process::is_valid_variable(name, value.get_ref<const std::string&>()))
                return invalid(invalid_create_text);
            result.env->emplace_back(name, value.get<std::string>());
        }
    }
    // A NUL would cut the text short where the system reads it: the child would run something
    // other than what was approved.
    if (base::has_nul(result.command) || (result.cwd && base::has_nul(*result.cwd)))
        return invalid(invalid_create_text);
    return result;
}

base::Result<AuthorizedPtyInput> read_input_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid(invalid_input_text);
    AuthorizedPtyInput result;
    result.session_id = KESH_TRY(required_text(message, "sessionId", invalid_input_text));
    result.data = KESH_TRY(required_text(message, "data", invalid_input_text));
    return result;
}

base::Result<AuthorizedPtyResize> read_resize_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid(invalid_resize_text);
    AuthorizedPtyResize result;
    result.session_id = KESH_TRY(required_text(message, "sessionId", invalid_resize_text));
    const auto* cols = member(message, "cols");
    const auto* rows = member(message, "rows");
    // A resize has no defaults: a missing member is refused here, and a null one by `dimension`,
    // as it is no number.
    if (!cols || !rows)
        return invalid(invalid_resize_text);
    result.cols = KESH_TRY(dimension(*cols, invalid_resize_text));
    result.rows = KESH_TRY(dimension(*rows, invalid_resize_text));
    return result;
}

base::Result<AuthorizedPtyKill> read_kill_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid(invalid_kill_text);
    return AuthorizedPtyKill{KESH_TRY(required_text(message, "sessionId", invalid_kill_text))};
}

std::string to_json_text(const PtyCreateResult& result) {
    base::JsonRecord record;
    // The key is written even without a pid, as null, so the record keeps its shape.
    if (result.pid)
        record.unsigned_integer("pid", *result.pid);
    else
        record.json("pid", "null");
    record.text("session_id", result.session_id);
    return record.finish();
}

std::string exit_record_text(int exit_code, const std::string& session_id) {
    base::JsonRecord record;
    record.integer("exitCode", exit_code).text("sessionId", session_id).text("type", "exit");
    return record.finish();
}

} // namespace terminals
