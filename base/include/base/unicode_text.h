#pragma once
// Strict UTF-8 decoding and Unicode White_Space for text read from files, pipes and the
// environment. Only well-formed UTF-8 is accepted: no overlong forms, no surrogates, nothing above
// U+10FFFF and no truncated sequences.

#include <cstddef>
#include <optional>
#include <string_view>

namespace base {

// One decoded character: its code point and how many bytes it takes.
struct Utf8Character {
    char32_t code_point;
    std::size_t length;
};

// Decodes the character that starts at `text[index]`; nullopt when the bytes there are not one
// well-formed UTF-8 sequence (or `index` is past the end).
std::optional<Utf8Character> decode_utf8_at(std::string_view text, std::size_t index);

// Whether `text` is entirely well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Unicode's White_Space property (which U+FEFF, the byte order mark, does not have).
bool is_unicode_white_space(char32_t code_point);

// `text` without leading and trailing White_Space characters. Meant for valid UTF-8; bytes that do
// not decode count as not white space, so trimming stops at them.
std::string_view trim_unicode_white_space(std::string_view text);

} // namespace base
