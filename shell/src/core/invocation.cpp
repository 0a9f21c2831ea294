/*
 * Carries one command call from a page to its handler and one answer back. The constructor makes
 * sure the arguments are a JSON object; the argument readers then look up a key, check its JSON
 * type and give back either the value or an error text naming key and command. `resolve` and
 * `reject` turn an outcome into JSON text for `answer`, which lets only the first one through, and
 * the destructor supplies an error if none came. `bind_channels` has to run before a channel
 * argument is read, since a channel is built from the hub and page it stores.
 */
#include "shell/invocation.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/channel_hub.h"
#include "shell/shell.h"

namespace shell {

namespace {

// Words the found value for a type error: 3 gives "integer `3`", while a string keeps the quotes
// that `dump` puts around it. Arrays and objects are named by kind alone, so a large argument is
// not copied into the message.
std::string json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
        return "string " + value.dump();
    case nlohmann::json::value_t::number_integer:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

} // namespace

Invocation::Invocation(std::string command, std::unique_ptr<nlohmann::json> arguments,
                       std::shared_ptr<WebView> webview, std::vector<config::CommandGrant> grants,
                       Responder responder)
    : m_command(std::move(command)), m_arguments(std::move(arguments)),
      m_webview(std::move(webview)), m_grants(std::move(grants)),
      m_responder(std::move(responder)) {
    // From here on `arguments()` refers to an object, even when the caller passed null or an
    // array. Lookups then report a missing key, and `value("payload", ...)` in the event commands
    // does not throw, as it would on a non-object.
    if (!m_arguments || !m_arguments->is_object())
        m_arguments = std::make_unique<nlohmann::json>(nlohmann::json::object());
}

// A handler that drops its last reference without answering still produces an error, so the caller
// is not left waiting.
Invocation::~Invocation() {
    if (!m_answered.load())
        answer(false, nlohmann::json("command " + m_command + " ended without an answer").dump());
}

const std::string& Invocation::window_label() const {
    return m_webview->window_label();
}
const std::string& Invocation::webview_label() const {
    return m_webview->label();
}

void Invocation::answer(bool ok, std::string json_text) {
    bool expected = false;
    // The atomic exchange lets one caller win when several threads answer at once; later answers
    // are dropped silently.
    if (!m_answered.compare_exchange_strong(expected, true))
        return;
    if (m_responder)
        m_responder(ok, std::move(json_text), std::move(m_answer_hold));
    // Releases the hold here when there was no responder to take it.
    m_answer_hold.reset();
}

void Invocation::resolve(const nlohmann::json& value) {
    // With `replace`, invalid UTF-8 in a value becomes U+FFFD; the default handler would throw and
    // the answer would not be sent.
    answer(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Invocation::reject(const nlohmann::json& error) {
    answer(false, error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Invocation::reject(const std::string& message) {
    reject(nlohmann::json(message));
}

std::string Invocation::argument_error(const char* key, const std::string& cause) const {
    return "invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + cause;
}

base::Error Invocation::missing_argument(const char* key) const {
    return base::fail(argument_error(key, "command " + m_command + " missing required key " + key));
}

base::Error Invocation::wrong_argument_type(const char* key, const nlohmann::json& found,
                                            const char* expected) const {
    return base::fail(
        argument_error(key, "invalid type: " + json_type_name(found) + ", expected " + expected));
}

namespace {

// Shared lookup for the typed readers. The predicate runs before `get<T>`, because `get` throws on
// a mismatched type where callers expect an error result.
template <class T>
base::Result<T> typed(const Invocation& invocation, const char* key, const char* expected,
                      bool (nlohmann::json::*is_type)() const noexcept) {
    const auto& arguments = invocation.arguments();
    auto it = arguments.find(key);
    if (it == arguments.end())
        return invocation.missing_argument(key);
    if (!((*it).*is_type)())
        return invocation.wrong_argument_type(key, *it, expected);
    return it->template get<T>();
}

} // namespace

base::Result<std::string> Invocation::string_argument(const char* key) const {
    return typed<std::string>(*this, key, "a string", &nlohmann::json::is_string);
}

base::Result<bool> Invocation::bool_argument(const char* key) const {
    return typed<bool>(*this, key, "a boolean", &nlohmann::json::is_boolean);
}

base::Result<std::uint64_t> Invocation::unsigned_argument(const char* key) const {
    auto it = arguments().find(key);
    // A negative number passes `is_number_integer`, and converting -1 to `std::uint64_t` would
    // give 18446744073709551615, so it is refused before `typed` sees it. A float such as 1.5 is
    // left to the type check there.
    if (it != arguments().end() && it->is_number_integer() && it->get<std::int64_t>() < 0)
        return base::fail(argument_error(key, "invalid value: integer `" + it->dump() +
                                                  "`, expected an unsigned integer"));
    return typed<std::uint64_t>(*this, key, "an unsigned integer",
                                &nlohmann::json::is_number_integer);
}

base::Result<nlohmann::json> Invocation::value_argument(const char* key) const {
    auto it = arguments().find(key);
    if (it == arguments().end())
        return missing_argument(key);
    return *it;
}

// The text supplies only the channel id; the page comes from `bind_channels`, so a reference
// cannot name a channel of another page.
base::Result<Channel> Invocation::channel_argument(const char* key) const {
    auto text = KESH_TRY(string_argument(key));
    std::string_view reference(text);
    std::uint64_t id = 0;
    if (reference.substr(0, channel_reference_prefix.size()) == channel_reference_prefix) {
        reference.remove_prefix(channel_reference_prefix.size());
        auto [end, error] =
            std::from_chars(reference.data(), reference.data() + reference.size(), id);
        // The whole rest must be digits: "12x" stops at the x and fails, and a number too large
        // for 64 bits sets `error`. Without a bound hub even a well-formed reference is refused.
        if (error == std::errc() && end == reference.data() + reference.size() &&
            !reference.empty() && m_channel_hub)
            return Channel(m_channel_hub, m_channel_page, id);
    }
    return base::fail(
        argument_error(key, "invalid channel reference " + nlohmann::json(text).dump()));
}

// The optional readers treat an absent key and an explicit null alike, as no value. A present
// value of the wrong type is still an error, not an empty result.
base::Result<std::optional<std::string>>
Invocation::optional_string_argument(const char* key) const {
    auto it = arguments().find(key);
    if (it == arguments().end() || it->is_null())
        return std::optional<std::string>{};
    return std::optional<std::string>(KESH_TRY(string_argument(key)));
}

base::Result<std::optional<bool>> Invocation::optional_bool_argument(const char* key) const {
    auto it = arguments().find(key);
    if (it == arguments().end() || it->is_null())
        return std::optional<bool>{};
    return std::optional<bool>(KESH_TRY(bool_argument(key)));
}

base::Result<std::optional<Channel>> Invocation::optional_channel_argument(const char* key) const {
    auto it = arguments().find(key);
    if (it == arguments().end() || it->is_null())
        return std::optional<Channel>{};
    return std::optional<Channel>(KESH_TRY(channel_argument(key)));
}

// With no hub bound there is no page to ask about, so this and `page_alive` answer true.
bool Invocation::document_current() const {
    return !m_channel_hub || m_channel_hub->page_current(m_channel_page);
}

bool Invocation::page_alive() const {
    return !m_channel_hub || m_channel_hub->page_alive(m_channel_page);
}

void Invocation::bind_channels(std::shared_ptr<ChannelHub> hub, std::uint64_t page) {
    m_channel_hub = std::move(hub);
    m_channel_page = page;
}

} // namespace shell
