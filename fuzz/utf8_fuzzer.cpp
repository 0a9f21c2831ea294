// Feeds arbitrary bytes to the UTF-8 decoder every reader of outside text goes through. Cuts the
// input into chunks at points the fuzzer chooses and checks that decoding the chunks one by one
// gives exactly the text of decoding the whole input at once, that no piece ever holds a broken
// character, that the pieces of a bounded read put together give the same text, and that the
// strict decoder finds a character exactly where the lossy decoding keeps one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode_text.h"

#include "fuzz_support.h"

using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte seeds the chunk lengths; the rest is the stream.
    std::uint32_t state = data[0] * 2654435761u + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    base::Utf8StreamDecoder decoder;
    std::string chunked;
    auto take = [&](std::optional<std::string> piece) {
        if (!piece)
            return;
        require(!piece->empty() && base::is_valid_utf8(*piece));
        chunked += *piece;
    };
    std::size_t position = 0;
    while (position < stream.size()) {
        state = state * 1103515245u + 12345u;
        // Mostly short chunks (0 to 7 bytes, empty ones included) so splits land inside
        // characters, now and then a long one.
        const std::size_t length = (state >> 16) % 16 < 14 ? (state >> 20) % 8 : (state >> 20) % 64;
        const std::size_t taken = std::min(length, stream.size() - position);
        take(decoder.decode(stream.substr(position, taken)));
        require(decoder.pending_len() <= 3);
        position += taken;
    }
    take(decoder.finish());
    require(decoder.pending_len() == 0);

    const std::string whole = base::decode_utf8_lossy(stream);
    require(chunked == whole && base::is_valid_utf8(whole));
    if (base::is_valid_utf8(stream))
        require(whole == stream);

    std::string pieces;
    for (std::string_view rest = stream; !rest.empty();) {
        const base::Utf8LossyPiece piece = base::next_utf8_lossy_piece(rest);
        require(piece.valid.size() + piece.invalid_length > 0 && piece.invalid_length <= 3);
        pieces.append(piece.valid);
        if (piece.invalid_length > 0)
            pieces.append(base::utf8_replacement_character);
        rest.remove_prefix(piece.valid.size() + piece.invalid_length);
    }
    require(pieces == whole);

    for (std::size_t index = 0; index < stream.size(); ++index) {
        const auto character = base::decode_utf8_at(stream, index);
        // A character takes at most four bytes, so four are enough to see whether one starts.
        const base::Utf8LossyPiece piece = base::next_utf8_lossy_piece(stream.substr(index, 4));
        require(character ? piece.valid.size() >= character->length : piece.valid.empty());
        if (character)
            require(character->code_point <= 0x10FFFF &&
                    (character->code_point < 0xD800 || character->code_point > 0xDFFF));
    }
    return 0;
}
