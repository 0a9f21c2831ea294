/*
 * Turns the JSON arguments of an invocation into typed C++ values, or into an error that names the
 * offending key. The readers for mandatory arguments first go through one lookup that reports a
 * missing key, then check the type. The optional readers work on an object the caller picks, such
 * as the one options_object returns, and treat an absent key and null alike. Nothing is stored
 * between calls; pointers and references handed out lead into the invocation's own arguments.
 */
#include "gtk/plugins/plugin_support.h"

#include <limits>

namespace shell::plugins::support {

base::Error wrong_type(const Invocation& invocation, const char* key, const nlohmann::json& found,
                       const char* expected) {
    return invocation.wrong_argument_type(key, found, expected);
}

namespace {

// A key that is present with null counts as found, so null fails later as a wrong type. The
// pointer is good only while the invocation's arguments live.
base::Result<const nlohmann::json*> required(const Invocation& invocation, const char* key) {
    const auto& arguments = invocation.arguments();
    auto it = arguments.find(key);
    if (it == arguments.end())
        return invocation.missing_argument(key);
    return &*it;
}

} // namespace

// The result is all or nothing: one bad element fails the whole call. An empty array is accepted
// and gives an empty list, so callers that need an item must check.
base::Result<std::vector<std::string>> string_list_argument(const Invocation& invocation,
                                                            const char* key) {
    const nlohmann::json* value = KESH_TRY(required(invocation, key));
    if (!value->is_array())
        return wrong_type(invocation, key, *value, "a sequence");
    std::vector<std::string> items;
    for (const auto& item : *value) {
        // The error describes the element, not the array: for ["a", 3] it reports the 3.
        if (!item.is_string())
            return wrong_type(invocation, key, item, "a string");
        items.push_back(item.get<std::string>());
    }
    return items;
}

base::Result<std::int32_t> int32_argument(const Invocation& invocation, const char* key) {
    const nlohmann::json* value = KESH_TRY(required(invocation, key));
    // Unsigned values must be handled first, because is_number_integer is true for them too. Read
    // as int64, 18446744073709551615 would become -1 and pass the range check.
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return base::fail(invocation.argument_error(
                key, "invalid value: integer `" + value->dump() + "`, expected i32"));
        return static_cast<std::int32_t>(number);
    }
    // Signed values arrive here, such as the negative numbers of parsed JSON: -2147483648 passes,
    // -2147483649 is refused.
    if (value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max())
            return base::fail(invocation.argument_error(
                key, "invalid value: integer `" + value->dump() + "`, expected i32"));
        return static_cast<std::int32_t>(number);
    }
    return wrong_type(invocation, key, *value, "i32");
}

base::Result<double> number_argument(const Invocation& invocation, const char* key) {
    const nlohmann::json* value = KESH_TRY(required(invocation, key));
    // Integers are accepted too and converted; beyond 2^53 they may be rounded.
    if (!value->is_number())
        return wrong_type(invocation, key, *value, "f64");
    return value->get<double>();
}

// Lets a page nest its options or pass them at the top level. An "options" value that is not an
// object is ignored without an error, and the whole argument object is returned.
const nlohmann::json& options_object(const Invocation& invocation) {
    const auto& arguments = invocation.arguments();
    auto it = arguments.find("options");
    if (it != arguments.end() && it->is_object())
        return *it;
    return arguments;
}

// The invocation serves only to word the error; the value comes from the object. An empty string
// is returned as a value, distinct from an absent one.
base::Result<std::optional<std::string>>
optional_string_field(const Invocation& invocation, const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return wrong_type(invocation, key, *it, "a string");
    return std::optional<std::string>(it->get<std::string>());
}

// Nothing is converted: 0 or "true" is an error. An explicit false stays distinct from an absent
// field, so callers can apply their own default.
base::Result<std::optional<bool>>
optional_bool_field(const Invocation& invocation, const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<bool>{};
    if (!it->is_boolean())
        return wrong_type(invocation, key, *it, "a boolean");
    return std::optional<bool>(it->get<bool>());
}

} // namespace shell::plugins::support
