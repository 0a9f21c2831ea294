#pragma once
// SHA-256 digests and standard Base64 (alphabet A–Z a–z 0–9 + /, padded with "="), both through
// OpenSSL's libcrypto.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The 32-byte SHA-256 digest of `data`.
Sha256Digest sha256(std::string_view data);
// The SHA-256 digest of `data` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view data);

// Lowercase hexadecimal text of `bytes`.
std::string hex_encode(const std::uint8_t* bytes, std::size_t size);

// Standard Base64 with padding, no line breaks: exactly 4 × ⌈n ÷ 3⌉ characters.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::uint8_t* bytes, std::size_t size);
// The length of the Base64 text of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) {
    return (size + 2) / 3 * 4;
}
// Appends the Base64 text of `bytes` to `out`, written in place. A text built from several
// appends is the text of the bytes together only when every append but the last has a multiple
// of three bytes.
void base64_append(std::string& out, const std::uint8_t* bytes, std::size_t size);

// Strict standard Base64: the length is a multiple of four, only the standard alphabet, "="
// only as one or two final padding characters, no whitespace, and the unused low bits of the
// last data character are zero (so every byte string has exactly one accepted text). The empty
// text decodes to no bytes. Errors name the fault ("invalid character at offset 5").
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace base
