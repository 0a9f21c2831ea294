/*
 * Turns JSON text into a nlohmann json value under strict rules, and writes such a value back in
 * one compact form. Reading is a recursive descent over a single byte position: read_document
 * calls read_value, which picks a reader from the next byte, and the object and array readers call
 * read_value again for what they contain. Writing walks the value with append_canonical and hands
 * floating-point numbers to format_canonical_double. Both directions count nesting the same way
 * against max_json_nesting_depth, and both report trouble as a failed Result, to which the reader
 * adds line and column.
 */
#include "base/canonical_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <locale.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/unicode_text.h"

namespace base {

namespace {

using nlohmann::json;

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view text) {
    const auto character = decode_utf8_at(text, 0);
    return character ? character->length : 0;
}

// Appends the code point as one to four UTF-8 bytes; U+20AC becomes E2 82 AC. Nothing is checked
// here: read_string has already refused or combined surrogates, and a combined pair cannot exceed
// U+10FFFF.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The "C" locale for the rare strtod fallback: GTK sets the user's locale, whose decimal
// separator may not be a point.
locale_t c_locale() {
    // Created on the first call and kept for the rest of the process, so later fallbacks reuse the
    // same handle.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Reads one document from a borrowed view, so the text must outlive the Reader; the json it
// returns owns its own strings. Each read_ method starts with m_position on the first byte of its
// construct and, on success, leaves it just after the last one.
class Reader {
public:
    Reader(std::string_view text, DuplicateKeys duplicates)
        : m_text(text), m_duplicates(duplicates) {}

    // Any kind of value may stand at the top level, not just an object or array. Whatever follows
    // it apart from whitespace is refused, so "1 2" fails at the 2.
    Result<json> read_document() {
        skip_whitespace();
        json value = KESH_TRY(read_value(0));
        skip_whitespace();
        if (m_position != m_text.size())
            return error("trailing characters");
        return value;
    }

private:
    Error error(std::string_view cause) const { return error_at(cause, m_position); }

    Error error_at(std::string_view cause, std::size_t position) const {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t index = 0; index < position && index < m_text.size(); ++index) {
            if (m_text[index] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return fail(fmt::format("{} at line {} column {}", cause, line, column));
    }

    bool at_end() const { return m_position >= m_text.size(); }
    // Callers must rule out at_end() first, since indexing past the view is undefined.
    char peek() const { return m_text[m_position]; }

    // Accepts the four whitespace characters of JSON and no others; a byte order mark, for
    // instance, is left in place and then refused as "expected value".
    void skip_whitespace() {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_position;
        }
    }

    // The caller must have skipped whitespace. `depth` is the number of containers around this
    // value: 0 for the document itself, and an object or array passes on its own level. Scalars
    // add no level.
    Result<json> read_value(std::size_t depth) {
        if (at_end())
            return error("EOF while parsing a value");
        switch (peek()) {
        case '{':
            return read_object(depth + 1);
        case '[':
            return read_array(depth + 1);
        case '"': {
            std::string text = KESH_TRY(read_string());
            return json(std::move(text));
        }
        case 't':
            KESH_TRY_VOID(read_literal("true"));
            return json(true);
        case 'f':
            KESH_TRY_VOID(read_literal("false"));
            return json(false);
        case 'n':
            KESH_TRY_VOID(read_literal("null"));
            return json(nullptr);
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                return read_number();
            return error("expected value");
        }
    }

    // On a mismatch the position stays put, so the error points at the start of the word. The byte
    // after the literal is not looked at: in "truex" the literal succeeds and the x is refused by
    // whoever reads on.
    Result<void> read_literal(std::string_view literal) {
        if (m_text.substr(m_position, literal.size()) != literal)
            return error("expected value");
        m_position += literal.size();
        return ok();
    }

    Result<json> read_object(std::size_t depth) {
        // Checked before anything is consumed or recursed into, which bounds the stack that
        // hostile or broken input can use. A depth equal to the limit is still accepted.
        if (depth > max_json_nesting_depth)
            return error("nesting too deep");
        ++m_position; // '{'
        json object = json::object();
        skip_whitespace();
        // The empty object is handled apart because the loop below insists on a key. For the same
        // reason a trailing comma, as in {"a":1,}, fails with "key must be a string".
        if (!at_end() && peek() == '}') {
            ++m_position;
            return object;
        }
        while (true) {
            skip_whitespace();
            if (at_end())
                return error("EOF while parsing an object");
            if (peek() != '"')
                return error("key must be a string");
            // Remembered because a duplicate is noticed after the value has been read, when
            // m_position is already far past the key.
            const std::size_t key_position = m_position;
            std::string key = KESH_TRY(read_string());
            skip_whitespace();
            if (at_end())
                return error("EOF while parsing an object");
            if (peek() != ':')
                return error("expected ':'");
            ++m_position;
            skip_whitespace();
            json value = KESH_TRY(read_value(depth));
            if (m_duplicates == DuplicateKeys::refuse && object.contains(key))
                return error_at(fmt::format("duplicate key \"{}\"", key), key_position);
            object[std::move(key)] = std::move(value);
            skip_whitespace();
            if (at_end())
                return error("EOF while parsing an object");
            if (peek() == ',') {
                ++m_position;
                continue;
            }
            if (peek() == '}') {
                ++m_position;
                return object;
            }
            return error("expected ',' or '}'");
        }
    }

    Result<json> read_array(std::size_t depth) {
        if (depth > max_json_nesting_depth)
            return error("nesting too deep");
        ++m_position; // '['
        json array = json::array();
        skip_whitespace();
        // Needed apart from the loop, where a ']' in place of an element is an error: [] is
        // accepted, but [1,] fails with "expected value".
        if (!at_end() && peek() == ']') {
            ++m_position;
            return array;
        }
        while (true) {
            skip_whitespace();
            array.push_back(KESH_TRY(read_value(depth)));
            skip_whitespace();
            if (at_end())
                return error("EOF while parsing a list");
            if (peek() == ',') {
                ++m_position;
                continue;
            }
            if (peek() == ']') {
                ++m_position;
                return array;
            }
            return error("expected ',' or ']'");
        }
    }

    // Reads exactly four hex digits, either case, shifting each into the low four bits: "20AC"
    // gives 0x20AC. The position advances digit by digit, so an error points at the offending
    // character. The subtraction cannot wrap, as m_position stays within the text.
    Result<std::uint32_t> read_hex4() {
        if (m_text.size() - m_position < 4)
            return error("EOF while parsing a string");
        std::uint32_t value = 0;
        for (int index = 0; index < 4; ++index) {
            const char c = m_text[m_position];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return error("invalid escape");
            ++m_position;
        }
        return value;
    }

    // Returns the contents with escapes resolved, as well-formed UTF-8. Escapes are decoded one at
    // a time and other characters are copied as whole sequences, so a continuation byte is not
    // examined as if it started a character.
    Result<std::string> read_string() {
        ++m_position; // opening quotation mark
        std::string out;
        while (true) {
            if (at_end())
                return error("EOF while parsing a string");
            // Made unsigned so that bytes from 0x80 up are not negative and mistaken for control
            // characters in the comparison below.
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++m_position;
                return out;
            }
            if (c < 0x20)
                return error("control character in string");
            if (c == '\\') {
                ++m_position;
                if (at_end())
                    return error("EOF while parsing a string");
                const char escape = peek();
                ++m_position;
                switch (escape) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code_point = KESH_TRY(read_hex4());
                    // A trailing surrogate is valid just as the second half of a pair, and the
                    // branch below consumes that half itself, so one met here has no partner.
                    if (code_point >= 0xDC00 && code_point <= 0xDFFF)
                        return error("lone trailing surrogate in hex escape");
                    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                        if (m_text.substr(m_position, 2) != "\\u")
                            return error("unpaired surrogate in hex escape");
                        m_position += 2;
                        const std::uint32_t low = KESH_TRY(read_hex4());
                        if (low < 0xDC00 || low > 0xDFFF)
                            return error("unpaired surrogate in hex escape");
                        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, code_point);
                    break;
                }
                default:
                    return error("invalid escape");
                }
                continue;
            }
            const std::size_t length = utf8_sequence_length(m_text.substr(m_position));
            if (length == 0)
                return error("invalid UTF-8 in string");
            out.append(m_text.substr(m_position, length));
            m_position += length;
        }
    }

    // Checks the JSON grammar first and converts afterwards, because the conversion functions
    // accept forms that JSON does not. Non-negative integers become uint64, negative ones int64,
    // and anything with a fraction or exponent becomes a double, even 1.0.
    Result<json> read_number() {
        const std::size_t start = m_position;
        bool negative = false;
        bool integral = true;
        // Consumes a run of digits and returns its length; zero lets the callers refuse "-", "1."
        // and "1e+".
        const auto digits = [&] {
            const std::size_t first = m_position;
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++m_position;
            return m_position - first;
        };
        if (peek() == '-') {
            negative = true;
            ++m_position;
        }
        if (at_end())
            return error("EOF while parsing a value");
        // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then
        // refused by the caller.
        if (peek() == '0') {
            ++m_position;
        } else if (digits() == 0) {
            return error("invalid number");
        }
        if (!at_end() && peek() == '.') {
            integral = false;
            ++m_position;
            if (digits() == 0)
                return error("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++m_position;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_position;
            if (digits() == 0)
                return error("invalid number");
        }
        const std::string_view literal = m_text.substr(start, m_position - start);
        const char* first = literal.data();
        const char* last = first + literal.size();
        // An integer too large for its 64-bit type falls through to the double conversion and may
        // lose precision: 18446744073709551616, one above the uint64 maximum, is held as a double.
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                const auto result = std::from_chars(first, last, value);
                // "-0" is minus zero, which only a double can hold.
                if (result.ec == std::errc() && value != 0)
                    return json(value);
            } else {
                std::uint64_t value = 0;
                const auto result = std::from_chars(first, last, value);
                if (result.ec == std::errc())
                    return json(value);
            }
        }
        double value = 0;
        // from_chars ignores the locale. The literal already has a valid form, so a failure here
        // means the magnitude is out of range.
        const auto result = std::from_chars(first, last, value);
        if (result.ec == std::errc())
            return json(value);
        // Out of range: tell overflow (refused) from underflow (rounds towards zero).
        const std::string terminated(literal);
        // strtod_l needs a terminated string, which a view into the text is not, hence the copy.
        // 1e400 comes back as infinity and is refused, while 1e-400 comes back as zero and is
        // kept.
        value = strtod_l(terminated.c_str(), nullptr, c_locale());
        if (std::isinf(value))
            return error_at("number out of range", start);
        return json(value);
    }

    std::string_view m_text;
    DuplicateKeys m_duplicates;
    // Byte offset of the next unread character; it moves forward and does not pass m_text.size().
    std::size_t m_position = 0;
};

void append_canonical_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_string_body(out, text);
    out += '"';
}

// Appends one value and recurses for its contents. `depth` counts the enclosing containers, so
// depth + 1 is the level of a container written here, matching the reader. On failure `out` keeps
// the partial text, which the caller must discard.
Result<void> append_canonical(std::string& out, const json& value, std::size_t depth) {
    switch (value.type()) {
    case json::value_t::null:
        out += "null";
        return ok();
    case json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return ok();
    case json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return ok();
    case json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return ok();
    case json::value_t::number_float:
        out += KESH_TRY(format_canonical_double(value.get<double>()));
        return ok();
    case json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        // A json value built in code may hold arbitrary bytes, so strings and keys are checked
        // here and not assumed to come from the reader.
        if (!is_valid_utf8(text))
            return fail("JSON text is not valid UTF-8");
        append_canonical_string(out, text);
        return ok();
    }
    case json::value_t::array: {
        if (depth + 1 > max_json_nesting_depth)
            return fail("JSON nesting too deep");
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            KESH_TRY_VOID(append_canonical(out, element, depth + 1));
        }
        out += ']';
        return ok();
    }
    case json::value_t::object: {
        if (depth + 1 > max_json_nesting_depth)
            return fail("JSON nesting too deep");
        out += '{';
        bool first = true;
        // The object's map keeps its keys in ascending byte order already.
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            if (!is_valid_utf8(key))
                return fail("JSON text is not valid UTF-8");
            append_canonical_string(out, key);
            out += ':';
            KESH_TRY_VOID(append_canonical(out, member, depth + 1));
        }
        out += '}';
        return ok();
    }
    // These kinds have no JSON form and end in the failure below.
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    return fail("value cannot be written as JSON");
}

} // namespace

// Empty or blank input is an error, not null. The text needs to live just for the duration of the
// call.
Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys duplicates) {
    return Reader(text, duplicates).read_document();
}

// The text is built in a local string, so a failure midway hands no partial output to the caller.
Result<std::string> write_canonical_json(const nlohmann::json& value) {
    std::string out;
    KESH_TRY_VOID(append_canonical(out, value, 0));
    return out;
}

// The result always contains a point or an exponent, so parse_json reads it back as a double and
// not as an integer. NaN and infinities have no JSON form and fail.
Result<std::string> format_canonical_double(double value) {
    if (!std::isfinite(value))
        return fail("a non-finite number cannot be written as JSON");
    // Zero is settled first to keep its sign: -0.0 compares equal to 0.
    if (value == 0)
        return std::string(std::signbit(value) ? "-0.0" : "0.0");

    // Shortest round-trip digits in scientific form, e.g. "-1.5e-07": split them into the
    // significant digits and the decimal exponent of the first one, then lay them out anew.
    std::array<char, 64> buffer{};
    // The buffer is ample: the longest shortest-form double has 24 characters, with sign, 17
    // digits, point and a three-digit exponent.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    const std::string_view scientific(buffer.data(),
                                      static_cast<std::size_t>(result.ptr - buffer.data()));
    const std::size_t exponent_mark = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, exponent_mark);
    const std::string_view exponent_text = scientific.substr(exponent_mark + 1);

    std::string out;
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    const char* exponent_first = exponent_text.data();
    // to_chars writes a plus sign on non-negative exponents, but from_chars does not accept one
    // and would leave the exponent at 0.
    if (*exponent_first == '+')
        ++exponent_first;
    std::from_chars(exponent_first, exponent_text.data() + exponent_text.size(), exponent);

    const int digit_count = static_cast<int>(digits.size());
    // Plain notation covers exponents -5 to 15: 1e-5 gives 0.00001 and 1e15 gives
    // 1000000000000000.0, while 1e16 and 1e-6 use the exponent form.
    if (exponent >= -5 && exponent < 16) {
        if (exponent >= 0) {
            const int integer_digits = exponent + 1;
            // With exponent e the first e + 1 digits stand before the point. 1500 has digits "15"
            // and exponent 3, so two zeros are added for 1500.0; 123.45 has "12345" and exponent
            // 2, so it is split after three digits.
            if (integer_digits >= digit_count) {
                out += digits;
                out.append(static_cast<std::size_t>(integer_digits - digit_count), '0');
                out += ".0";
            } else {
                out.append(digits, 0, static_cast<std::size_t>(integer_digits));
                out += '.';
                out.append(digits, static_cast<std::size_t>(integer_digits));
            }
        } else {
            out += "0.";
            // The first significant digit belongs at decimal place -exponent, so one zero fewer
            // precedes it: 0.0015 has exponent -3 and gets two.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    // Writes the exponent without plus sign or leading zeros, and no point after a single digit:
    // 1.5e-07 becomes 1.5e-7, and 1e+16 becomes 1e16.
    out += digits.front();
    if (digit_count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
}

} // namespace base
