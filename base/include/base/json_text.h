#pragma once
// The one JSON text writer. Records whose text other parties read byte by byte (stream records,
// bridge answers, receipts) are written field by field in the order given; objects whose members
// go in byte order of their keys are the canonical writer's (base/canonical_json.h), which
// escapes strings the same way.

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// A JSON text that is already written and goes out as it stands (an answer whose members must
// keep their order), as opposed to a value still to be written.
struct JsonText {
    std::string text;
};

// Appends `text`, valid UTF-8, as the inside of a JSON string: quotation mark and backslash
// escaped, \b \t \n \f \r short, the other control bytes as \u00xx, everything else as is.
// The result is also a valid body of a double-quoted script string literal.
void append_json_string_body(std::string& out, std::string_view text);

// Appends `text` as a quoted JSON string. Text that is not valid UTF-8 has each invalid sequence
// replaced by U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// `text` as a quoted JSON string (see append_json_string).
std::string json_string(std::string_view text);

// A JSON object written in the order its members are added. Keys are the caller's fixed names.
class JsonRecord {
public:
    JsonRecord() : m_text("{") {}

    JsonRecord& text(std::string_view key, std::string_view value);
    // The same for text already known to be valid UTF-8 (decoder output): no second check.
    JsonRecord& valid_utf8_text(std::string_view key, std::string_view value);
    JsonRecord& integer(std::string_view key, std::int64_t value);
    JsonRecord& unsigned_integer(std::string_view key, std::uint64_t value);
    JsonRecord& boolean(std::string_view key, bool value);
    // A member whose value is already JSON text (a nested record, an answer value).
    JsonRecord& json(std::string_view key, std::string_view json_text);

    // Reserves room for about `bytes` more bytes of text.
    JsonRecord& reserve(std::size_t bytes);

    // The finished object's text; the record starts over empty.
    std::string finish();

private:
    void key(std::string_view name);

    std::string m_text;
};

} // namespace base
