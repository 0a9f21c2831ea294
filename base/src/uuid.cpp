#include "base/uuid.h"

#include <uuid/uuid.h>

#include <fmt/format.h>

namespace base {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char character) {
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

// Reads 32 hexadecimal digits, skipping hyphens at the positions the caller already checked.
bool read_digits(std::string_view digits, Uuid::Bytes& bytes) {
    std::size_t filled = 0;
    int high = -1;
    for (char character : digits) {
        if (character == '-')
            continue;
        int value = hex_value(character);
        if (value < 0 || filled == bytes.size())
            return false;
        if (high < 0) {
            high = value;
        } else {
            bytes[filled++] = static_cast<std::uint8_t>(high << 4 | value);
            high = -1;
        }
    }
    return filled == bytes.size() && high < 0;
}

bool is_hyphenated_shape(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t index : {8, 13, 18, 23})
        if (text[index] != '-')
            return false;
    return true;
}

// The length of the UTF-8 sequence that starts with `lead`, or 0 for a byte that cannot start
// one (the caller then reports that single byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Explains why `text` is not a UUID, naming the first problem found: a character that cannot
// appear, the wrong number of groups, a group of the wrong length, or a simple form of the wrong
// length. Positions count bytes from 1; group numbers count from 0.
Error explain(std::string_view text) {
    std::string_view inner = text;
    std::size_t offset = 0;
    bool simple = false;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        inner = text.substr(1, text.size() - 2);
        offset = 1;
    } else if (text.substr(0, 9) == "urn:uuid:") {
        inner = text.substr(9);
        offset = 9;
    } else {
        simple = true;
    }

    std::size_t hyphen_count = 0;
    std::size_t group_bounds[4] = {};
    for (std::size_t index = 0; index < inner.size();) {
        auto byte = static_cast<unsigned char>(inner[index]);
        if (byte >= 0x80) {
            std::size_t length = sequence_length(byte);
            if (length == 0 || index + length > inner.size())
                length = 1;
            return fail(fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                                    "followed by [0-9a-fA-F-], found `{}` at {}",
                                    inner.substr(index, length), index + offset + 1));
        }
        if (byte == '-') {
            if (hyphen_count < 4)
                group_bounds[hyphen_count] = index;
            ++hyphen_count;
        } else if (hex_value(static_cast<char>(byte)) < 0) {
            return fail(fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                                    "followed by [0-9a-fA-F-], found `{}` at {}",
                                    static_cast<char>(byte), index + offset + 1));
        }
        ++index;
    }

    if (hyphen_count == 0 && simple)
        return fail(fmt::format("invalid length: expected length 32 for simple format, found {}",
                                text.size()));
    if (hyphen_count != 4)
        return fail(fmt::format("invalid group count: expected 5, found {}", hyphen_count + 1));

    constexpr std::size_t group_starts[5] = {0, 9, 14, 19, 24};
    constexpr std::size_t group_lengths[5] = {8, 4, 4, 4, 12};
    for (std::size_t group = 0; group < 4; ++group) {
        if (group_bounds[group] != group_starts[group + 1] - 1)
            return fail(fmt::format("invalid group length in group {}: expected {}, found {}",
                                    group, group_lengths[group],
                                    group_bounds[group] - group_starts[group]));
    }
    // The first four groups are right, so the last one has the wrong length.
    return fail(fmt::format("invalid group length in group 4: expected 12, found {}",
                            inner.size() - group_starts[4]));
}

} // namespace

Uuid Uuid::new_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    Bytes bytes;
    std::copy(std::begin(raw), std::end(raw), bytes.begin());
    // libuuid already marks the version and variant; keep that true whatever its source was.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
    std::string_view digits;
    bool shaped = false;
    if (text.size() == 32) {
        digits = text;
        shaped = text.find('-') == std::string_view::npos;
    } else if (text.size() == 36) {
        digits = text;
        shaped = is_hyphenated_shape(digits);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        digits = text.substr(1, 36);
        shaped = is_hyphenated_shape(digits);
    } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        digits = text.substr(9);
        shaped = is_hyphenated_shape(digits);
    }
    Bytes bytes;
    if (shaped && read_digits(digits, bytes))
        return Uuid(bytes);
    return explain(text);
}

std::string Uuid::simple() const {
    std::string text;
    text.reserve(32);
    for (std::uint8_t byte : m_bytes) {
        text.push_back(hex_digits[byte >> 4]);
        text.push_back(hex_digits[byte & 0x0F]);
    }
    return text;
}

std::string Uuid::hyphenated() const {
    std::string text = simple();
    for (std::size_t index : {8, 13, 18, 23})
        text.insert(index, 1, '-');
    return text;
}

bool Uuid::is_nil() const {
    for (std::uint8_t byte : m_bytes)
        if (byte != 0)
            return false;
    return true;
}

} // namespace base
