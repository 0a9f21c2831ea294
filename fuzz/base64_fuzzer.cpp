// Feeds arbitrary text to the strict Base64 reader. Strictness means every byte string has exactly
// one accepted text: whatever is accepted encodes back to the very same text, and the encoding of
// any bytes is accepted and decodes back to them.

#include "base/crypto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    base::Result<std::vector<std::uint8_t>> decoded = base::base64_decode(text);
    if (decoded.ok()) {
        require(text.size() % 4 == 0);
        require(decoded->size() <= text.size() / 4 * 3);
        require(base::base64_encode(decoded->data(), decoded->size()) == text);
    } else {
        require(!decoded.error().empty());
    }

    // The input as bytes: its encoding has the promised length and reads back exactly.
    const std::string encoded = base::base64_encode(text);
    require(encoded.size() == (size + 2) / 3 * 4);
    base::Result<std::vector<std::uint8_t>> again = base::base64_decode(encoded);
    require(again.ok());
    require(std::string_view(reinterpret_cast<const char*>(again->data()), again->size()) == text);
    return 0;
}
