#include "base/unicode_text.h"

namespace base {

std::optional<Utf8Character> decode_utf8_at(std::string_view text, std::size_t index) {
    if (index >= text.size())
        return std::nullopt;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    if (lead < 0x80)
        return Utf8Character{lead, 1};
    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    // C0, C1 and F5 to FF never start a sequence; C0 and C1 could only start overlong ones.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - index < length)
        return std::nullopt;
    for (std::size_t offset = 1; offset < length; ++offset) {
        const unsigned char continuation = byte(index + offset);
        if ((continuation & 0xC0) != 0x80)
            return std::nullopt;
        code_point = code_point << 6 | (continuation & 0x3F);
    }
    const bool overlong = code_point < minimum;
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (overlong || surrogate || code_point > 0x10FFFF)
        return std::nullopt;
    return Utf8Character{code_point, length};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        const auto character = decode_utf8_at(text, index);
        if (!character)
            return false;
        index += character->length;
    }
    return true;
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
