// Cuts the input into chunks at points the fuzzer chooses and checks that decoding the chunks
// one by one gives exactly the text of decoding the whole input at once, and that no piece ever
// holds a broken character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/stream_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte seeds the chunk lengths; the rest is the stream.
    std::uint32_t state = data[0] * 2654435761u + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    stream_utf8::Utf8Stream decoder;
    std::string chunked;
    auto take = [&](std::optional<std::string> piece) {
        if (!piece)
            return;
        if (piece->empty() || !stream_utf8::is_valid(*piece))
            std::abort();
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
        if (decoder.pending_len() > 3)
            std::abort();
        position += taken;
    }
    take(decoder.finish());
    if (decoder.pending_len() != 0)
        std::abort();

    const std::string whole = stream_utf8::decode_lossy(stream);
    if (chunked != whole || !stream_utf8::is_valid(whole))
        std::abort();
    if (stream_utf8::is_valid(stream) && whole != stream)
        std::abort();
    return 0;
}
