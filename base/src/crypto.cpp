#include "base/crypto.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace base {

namespace {

// The value of a Base64 alphabet character, or -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// OpenSSL's block functions take int lengths: work in chunks well below that limit, each a
// whole number of Base64 quanta (3 bytes in, 4 characters out).
constexpr std::size_t encode_chunk_bytes = 3 * (1u << 20);
constexpr std::size_t decode_chunk_chars = 4 * (1u << 20);

} // namespace

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        std::abort(); // SHA-256 over memory cannot fail unless libcrypto itself is broken
    return digest;
}

std::string sha256_hex(std::string_view data) {
    const Sha256Digest digest = sha256(data);
    return hex_encode(digest.data(), digest.size());
}

std::string hex_encode(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t index = 0; index < size; ++index) {
        out += digits[bytes[index] >> 4];
        out += digits[bytes[index] & 0x0F];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string base64_encode(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    out.reserve(base64_encoded_size(size));
    base64_append(out, bytes, size);
    return out;
}

void base64_append(std::string& out, const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t offset = 0; offset < size; offset += encode_chunk_bytes) {
        const std::size_t chunk = std::min(encode_chunk_bytes, size - offset);
        const std::size_t at = out.size();
        // The text goes straight into the string. EVP_EncodeBlock ends it with a NUL, which lands
        // on the string's own terminator.
        out.resize(at + base64_encoded_size(chunk));
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), bytes + offset,
                        static_cast<int>(chunk));
    }
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return fail(fmt::format("invalid length {}", text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - padding;
    for (std::size_t index = 0; index < data_chars; ++index) {
        if (base64_value(text[index]) < 0)
            return fail(fmt::format("invalid character at offset {}", index));
    }
    if (padding > 0) {
        // Padding must leave two or three data characters in the last quantum, and their unused
        // low bits must be zero.
        const int last = base64_value(text[data_chars - 1]);
        const int unused_bits_mask = padding == 2 ? 0x0F : 0x03;
        if ((last & unused_bits_mask) != 0)
            return fail(fmt::format("invalid last character at offset {}", data_chars - 1));
    }

    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < text.size(); offset += decode_chunk_chars) {
        const std::size_t chunk = std::min(decode_chunk_chars, text.size() - offset);
        const int length = EVP_DecodeBlock(
            out.data() + written, reinterpret_cast<const unsigned char*>(text.data() + offset),
            static_cast<int>(chunk));
        if (length < 0)
            return fail(fmt::format("invalid Base64 near offset {}", offset));
        written += static_cast<std::size_t>(length);
    }
    // EVP_DecodeBlock counts padding as zero bytes.
    out.resize(written - padding);
    return out;
}

} // namespace base
