#pragma once
// UTF-8 decoding and Unicode White_Space for text read from files, pipes, terminals, URLs and the
// environment. One decoder serves them all; what differs between callers is only what happens to
// bytes that are not well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequences):
// - the strict functions reject them (a name, a file or a variable that must be text);
// - the lossy functions replace each maximal subpart of an ill-formed sequence with one U+FFFD,
//   as the Unicode standard recommends and the web engine does, so that output is always text;
// - Utf8StreamDecoder does the lossy decoding chunk by chunk for byte streams, never splitting a
//   character across chunks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view utf8_replacement_character = "\xEF\xBF\xBD";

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

// Whether `text` holds a NUL byte: well-formed UTF-8 may, but the system (a path, an argument, an
// environment entry) and the engine's C strings would end the text there.
inline bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Decodes a complete byte string, replacing each ill-formed sequence (a maximal subpart) with one
// U+FFFD; a truncated character at the end is one ill-formed sequence too.
std::string decode_utf8_lossy(std::string_view bytes);

// One piece of the lossy decoding: a run of valid text followed by at most one ill-formed
// sequence (a maximal subpart; a truncated character at the end of `bytes` is one too).
struct Utf8LossyPiece {
    std::string_view valid;
    std::size_t invalid_length = 0; // 0 when the valid run reaches the end of `bytes`
};

// The first piece of `bytes`; the next starts after valid.size() + invalid_length bytes. For
// callers that bound the decoded size and so must see where each replacement goes.
Utf8LossyPiece next_utf8_lossy_piece(std::string_view bytes);

// The lossy decoding of one byte stream that arrives in chunks of any length: complete characters
// are answered at once, and an unfinished character at the end of a chunk (at most 3 bytes) waits
// for the next chunk, so the text of all answers equals decode_utf8_lossy of the whole stream.
class Utf8StreamDecoder {
public:
    // The text of every character completed by the pending bytes and `chunk`, or nothing when no
    // character was completed (and no ill-formed sequence found).
    std::optional<std::string> decode(std::string_view chunk);
    // Ends the stream: one U+FFFD when bytes of an unfinished character are pending, else
    // nothing. The decoder is empty afterwards.
    std::optional<std::string> finish();

    std::size_t pending_len() const { return m_pending_len; }

private:
    std::uint8_t m_pending[3] = {0, 0, 0};
    std::size_t m_pending_len = 0;
};

// Unicode's White_Space property (which U+FEFF, the byte order mark, does not have).
bool is_unicode_white_space(char32_t code_point);

// `text` without leading and trailing White_Space characters. Meant for valid UTF-8; bytes that do
// not decode count as not white space, so trimming stops at them.
std::string_view trim_unicode_white_space(std::string_view text);

} // namespace base
