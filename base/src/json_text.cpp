/*
 * Writes JSON text by appending straight to a string, building no document tree. Strings are
 * checked for valid UTF-8, then quoted and escaped here, while invalid ones go through the JSON
 * library. JsonRecord builds one object in m_text: each value method writes the key first, then
 * its value, and returns the record for chaining, until finish closes the object.
 */
#include "base/json_text.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"

namespace base {

void append_json_string_body(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Start of the bytes not yet copied to out; plain stretches are appended whole, when an escape
    // interrupts them or at the end.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight plain bytes at a time: none below 0x20, no quote, no backslash. Stream output is
        // written through here, so the common case of plain text stays a few instructions.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
            // The subtraction sets a byte's top bit when it was below 0x20 (0x0A becomes 0xEA),
            // and ~word drops bytes from 0x80 up, so UTF-8 sequences pass. A borrow can mark a
            // neighbour wrongly, but only beside a real hit, and the byte checks below decide
            // anyway.
            const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
            if (below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')))
                break;
            i += 8;
        }
        // The skip may land exactly on the end, as with 16 plain bytes, where text[i] must not be
        // read.
        if (i >= text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out.append(text.data() + run, text.size() - run);
}

void append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        // Rare (a system text in another encoding): the JSON library's replacement rule decides
        // which bytes become one U+FFFD, as it always has for these texts.
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The library's dump already includes the quotes.
        return;
    }
    out += '"';
    append_json_string_body(out, text);
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

void JsonRecord::key(std::string_view name) {
    // A size of 1 is the opening brace alone, so the first key gets no comma. Repeated names are
    // not detected.
    if (m_text.size() > 1)
        m_text += ',';
    append_json_string(m_text, name);
    m_text += ':';
}

JsonRecord& JsonRecord::text(std::string_view key_name, std::string_view value) {
    key(key_name);
    append_json_string(m_text, value);
    return *this;
}

// Skips the UTF-8 check, so the caller must guarantee it: invalid bytes would reach the output
// unchanged.
JsonRecord& JsonRecord::valid_utf8_text(std::string_view key_name, std::string_view value) {
    key(key_name);
    m_text += '"';
    append_json_string_body(m_text, value);
    m_text += '"';
    return *this;
}

JsonRecord& JsonRecord::integer(std::string_view key_name, std::int64_t value) {
    key(key_name);
    m_text += std::to_string(value);
    return *this;
}

JsonRecord& JsonRecord::unsigned_integer(std::string_view key_name, std::uint64_t value) {
    key(key_name);
    m_text += std::to_string(value);
    return *this;
}

JsonRecord& JsonRecord::boolean(std::string_view key_name, bool value) {
    key(key_name);
    m_text += value ? "true" : "false";
    return *this;
}

// Inserted verbatim, so json_text must be one complete JSON value.
JsonRecord& JsonRecord::json(std::string_view key_name, std::string_view json_text) {
    key(key_name);
    m_text += json_text;
    return *this;
}

JsonRecord& JsonRecord::reserve(std::size_t bytes) {
    // Counts bytes beyond what is already written.
    m_text.reserve(m_text.size() + bytes);
    return *this;
}

std::string JsonRecord::finish() {
    m_text += '}';
    std::string text = std::move(m_text);
    // A moved-from string has unspecified content; restoring the brace lets the record be filled
    // again.
    m_text.assign(1, '{');
    return text;
}

} // namespace base
