/*
 * Checks SHA-256 and Base64 against known values, then Base64 against its own inverse for longer
 * binary input. Decoding has to accept exactly what encoding produces, so the last test lists near
 * misses that a lenient decoder would let through.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"

namespace {

// A failed decode returns a marker instead of an empty string, which would look like a correct
// decode of "".
std::string decoded_text(std::string_view base64) {
    const auto bytes = base::base64_decode(base64);
    EXPECT_TRUE(bytes.ok()) << base64;
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string("<error>");
}

} // namespace

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(base::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(base::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto raw = base::sha256("abc");
    // The first and last raw bytes must match the first and last hex pairs above, which fixes the
    // byte order.
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // Lengths 0 to 6 cover each padding case. The last row reaches the two non-alphanumeric
    // symbols: fb ff splits into the six-bit values 62, 63 and 60, giving "+/8=".
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64_encode(std::string_view(c.bytes)), c.text);
        EXPECT_EQ(decoded_text(c.text), c.bytes) << c.text;
    }

    std::string every_byte;
    for (int value = 0; value < 256; ++value)
        every_byte += static_cast<char>(value);
    for (std::size_t length = 0; length <= every_byte.size(); length += 37) {
        // The extra length % 3 bytes vary the remainder: lengths 0, 37 and 74 give 0, 38 and 76
        // bytes, with remainders 0, 2 and 1.
        const std::string bytes = every_byte.substr(0, length) + every_byte.substr(0, length % 3);
        const std::string text = base::base64_encode(bytes);
        // Each started group of three bytes takes four characters: 38 bytes give 40 / 3 * 4 = 52.
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(decoded_text(text), bytes);
    }
}

TEST(Base64, DecodingIsStrict) {
    // In "Zg==" the letter g is 100000, and its last four bits carry no data; h is 100001, so
    // "Zh==" would be a second spelling of the same byte.
    const char* texts[] = {
        "Zg",       // unpadded
        "Zg=",      // short padding
        "Zh==",     // unused low bits set
        "Zm9=",     // unused low bits set
        "Z===",     // three padding characters
        "====",     // padding only
        "=Zg=",     // padding first
        "Zg==Zg==", // padding in the middle
        "Zm 9v",    // whitespace
        "Zm9v\n",   // line break
        "Zm9v!A==", // outside the alphabet
        "Zm-_",     // the URL-safe alphabet
    };
    for (const char* text : texts)
        EXPECT_FALSE(base::base64_decode(text).ok()) << text;
    // Offsets count from zero, so the "!" after "Zm9v" is at 4.
    EXPECT_EQ(base::base64_decode("Zm9v!A==").error(), "invalid character at offset 4");
}
