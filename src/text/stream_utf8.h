#pragma once
// Child output arrives as byte chunks of arbitrary length, and the page wants text. A Utf8Stream
// turns one byte stream into text chunk by chunk without ever splitting a character: complete
// characters are emitted at once, each invalid sequence becomes one U+FFFD, and an unfinished
// character at the end of a chunk (at most 3 bytes) waits for the next chunk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stream_utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Whether `bytes` is entirely well-formed UTF-8.
bool is_valid(std::string_view bytes);

// Decodes a complete byte string, replacing each invalid sequence (cut at its maximal subpart, as
// the Unicode standard recommends) with one U+FFFD; a truncated character at the end is one
// invalid sequence too.
std::string decode_lossy(std::string_view bytes);

// One piece of the standard lossy decoding: a run of valid text followed by at most one invalid
// sequence (a maximal subpart; an unfinished character at the end of `bytes` is one too).
struct LossyPiece {
    std::string_view valid;
    std::size_t invalid_length = 0; // 0 when the valid run reaches the end of `bytes`
};

// The first piece of `bytes`; the next starts after valid.size() + invalid_length bytes.
LossyPiece next_lossy_piece(std::string_view bytes);

class Utf8Stream {
public:
    // The text of every character completed by the pending bytes and `chunk`, or nothing when no
    // character was completed (and no invalid sequence found).
    std::optional<std::string> decode(std::string_view chunk);
    // Ends the stream: one U+FFFD when bytes of an unfinished character are pending, else
    // nothing. The decoder is empty afterwards.
    std::optional<std::string> finish();

    std::size_t pending_len() const { return m_pending_len; }

private:
    std::uint8_t m_pending[3] = {0, 0, 0};
    std::size_t m_pending_len = 0;
};

} // namespace stream_utf8
