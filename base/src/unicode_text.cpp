#include "base/unicode_text.h"

#include <algorithm>
#include <cstring>

namespace base {
namespace {

enum class Kind {
    Valid,      // a complete character of `length` bytes
    Invalid,    // an ill-formed sequence (maximal subpart) of `length` bytes, 1 to 3
    Unfinished, // every available byte is a proper prefix of a character
};

struct Sequence {
    Kind kind;
    std::size_t length;
};

// Every function below classifies sequences here, so that strict, lossy and chunked decoding
// cannot disagree on what is well-formed. The allowed range of the second byte depends on the lead
// byte: it excludes overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
// Later bytes are plain continuations.
struct Lead {
    std::size_t length; // 0 for a byte that can never start a character
    std::uint8_t second_low;
    std::uint8_t second_high;
};

Lead lead_of(std::uint8_t byte) {
    if (byte < 0x80)
        return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (byte == 0xE0)
        return {3, 0xA0, 0xBF};
    if (byte == 0xED)
        return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF)
        return {3, 0x80, 0xBF};
    if (byte == 0xF0)
        return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (byte == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0}; // continuation bytes, C0, C1, F5 to FF
}

// Looks at the sequence starting at `bytes[0]`; `size` is at least 1.
Sequence classify(const std::uint8_t* bytes, std::size_t size) {
    const Lead lead = lead_of(bytes[0]);
    if (lead.length == 0)
        return {Kind::Invalid, 1};
    if (lead.length == 1)
        return {Kind::Valid, 1};
    for (std::size_t index = 1; index < lead.length; ++index) {
        if (index >= size)
            return {Kind::Unfinished, size};
        const std::uint8_t low = index == 1 ? lead.second_low : 0x80;
        const std::uint8_t high = index == 1 ? lead.second_high : 0xBF;
        if (bytes[index] < low || bytes[index] > high)
            return {Kind::Invalid, index};
    }
    return {Kind::Valid, lead.length};
}

const std::uint8_t* as_bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Appends the decoded form of `bytes` to `out`. An unfinished character at the end is returned
// as its length (and not appended) when `keep_unfinished`, else replaced like any invalid
// sequence.
std::size_t decode_into(std::string& out, std::string_view bytes, bool keep_unfinished) {
    const std::uint8_t* data = as_bytes(bytes);
    std::size_t position = 0;
    std::size_t run_start = 0;
    while (position < bytes.size()) {
        // ASCII needs no classification; it is the common case for command output.
        if (data[position] < 0x80) {
            ++position;
            continue;
        }
        const Sequence sequence = classify(data + position, bytes.size() - position);
        if (sequence.kind == Kind::Valid) {
            position += sequence.length;
            continue;
        }
        out.append(bytes.substr(run_start, position - run_start));
        if (sequence.kind == Kind::Unfinished && keep_unfinished)
            return sequence.length;
        out.append(utf8_replacement_character);
        position += sequence.length;
        run_start = position;
    }
    out.append(bytes.substr(run_start));
    return 0;
}

} // namespace

std::optional<Utf8Character> decode_utf8_at(std::string_view text, std::size_t index) {
    if (index >= text.size())
        return std::nullopt;
    const std::uint8_t* data = as_bytes(text) + index;
    const Sequence sequence = classify(data, text.size() - index);
    if (sequence.kind != Kind::Valid)
        return std::nullopt;
    if (sequence.length == 1)
        return Utf8Character{data[0], 1};
    // A lead byte of an n-byte sequence carries 7 - n bits of the code point, each continuation 6.
    char32_t code_point = data[0] & (0x7F >> sequence.length);
    for (std::size_t offset = 1; offset < sequence.length; ++offset)
        code_point = code_point << 6 | (data[offset] & 0x3F);
    return Utf8Character{code_point, sequence.length};
}

bool is_valid_utf8(std::string_view bytes) {
    const std::uint8_t* data = as_bytes(bytes);
    std::size_t position = 0;
    while (position < bytes.size()) {
        // Plain ASCII, eight bytes at a time: most command output, names and URLs are.
        while (position + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, data + position, 8);
            if (word & 0x8080808080808080ull)
                break;
            position += 8;
        }
        if (position >= bytes.size())
            break;
        if (data[position] < 0x80) {
            ++position;
            continue;
        }
        const Sequence sequence = classify(data + position, bytes.size() - position);
        if (sequence.kind != Kind::Valid)
            return false;
        position += sequence.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(out, bytes, false);
    return out;
}

Utf8LossyPiece next_utf8_lossy_piece(std::string_view bytes) {
    const std::uint8_t* data = as_bytes(bytes);
    std::size_t position = 0;
    while (position < bytes.size()) {
        if (data[position] < 0x80) {
            ++position;
            continue;
        }
        const Sequence sequence = classify(data + position, bytes.size() - position);
        if (sequence.kind != Kind::Valid)
            return {bytes.substr(0, position), sequence.length};
        position += sequence.length;
    }
    return {bytes, 0};
}

std::optional<std::string> Utf8StreamDecoder::decode(std::string_view chunk) {
    if (m_pending_len == 0 && is_valid_utf8(chunk)) {
        if (chunk.empty())
            return std::nullopt;
        return std::string(chunk);
    }

    std::string out;
    if (m_pending_len > 0) {
        // Complete (or reject) the carried character first, from at most 4 bytes in all.
        std::uint8_t buffer[4];
        std::copy(m_pending, m_pending + m_pending_len, buffer);
        const std::size_t taken = std::min(chunk.size(), sizeof buffer - m_pending_len);
        std::copy(as_bytes(chunk), as_bytes(chunk) + taken, buffer + m_pending_len);
        const std::size_t pending = m_pending_len;
        const std::size_t available = pending + taken;
        m_pending_len = 0;

        const Sequence sequence = classify(buffer, available);
        switch (sequence.kind) {
        case Kind::Valid:
            out.append(reinterpret_cast<const char*>(buffer), sequence.length);
            chunk.remove_prefix(sequence.length - pending);
            break;
        case Kind::Unfinished:
            // Only possible when the chunk was too short to finish the character.
            std::copy(buffer, buffer + available, m_pending);
            m_pending_len = available;
            return std::nullopt;
        case Kind::Invalid:
            out.append(utf8_replacement_character);
            chunk.remove_prefix(sequence.length > pending ? sequence.length - pending : 0);
            break;
        }
    }

    const std::size_t unfinished = decode_into(out, chunk, true);
    if (unfinished > 0) {
        std::copy(as_bytes(chunk) + chunk.size() - unfinished, as_bytes(chunk) + chunk.size(),
                  m_pending);
        m_pending_len = unfinished;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::optional<std::string> Utf8StreamDecoder::finish() {
    if (m_pending_len == 0)
        return std::nullopt;
    m_pending_len = 0;
    return std::string(utf8_replacement_character);
}

bool is_unicode_white_space(char32_t code_point) {
    return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
           code_point == 0xA0 || code_point == 0x1680 ||
           (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
           code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto character = decode_utf8_at(text, 0);
        if (!character || !is_unicode_white_space(character->code_point))
            break;
        text.remove_prefix(character->length);
    }
    while (!text.empty()) {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto character = decode_utf8_at(text, start);
        if (!character || start + character->length != text.size() ||
            !is_unicode_white_space(character->code_point))
            break;
        text.remove_suffix(character->length);
    }
    return text;
}

} // namespace base
