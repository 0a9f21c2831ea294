#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode_text.h"

using namespace std::string_literals;

namespace {

TEST(UnicodeText, DecodesOnlyWellFormedSequences) {
    const struct {
        const char* name;
        std::string bytes;
        std::optional<char32_t> code_point; // nullopt: rejected
    } cases[] = {
        {"NUL", "\0"s, U'\0'},
        {"ASCII", "A", U'A'},
        {"two bytes, lowest", "\xC2\x80", 0x80},
        {"two bytes, highest", "\xDF\xBF", 0x7FF},
        {"three bytes, lowest", "\xE0\xA0\x80", 0x800},
        {"last before surrogates", "\xED\x9F\xBF", 0xD7FF},
        {"first after surrogates", "\xEE\x80\x80", 0xE000},
        {"byte order mark", "\xEF\xBB\xBF", 0xFEFF},
        {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000},
        {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF},
        {"overlong two bytes (C0)", "\xC0\x80", std::nullopt},
        {"overlong two bytes (C1)", "\xC1\xBF", std::nullopt},
        {"overlong three bytes", "\xE0\x9F\xBF", std::nullopt},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::nullopt},
        {"first surrogate", "\xED\xA0\x80", std::nullopt},
        {"last surrogate", "\xED\xBF\xBF", std::nullopt},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"lead F5", "\xF5\x80\x80\x80", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
        {"truncated two bytes", "\xC3", std::nullopt},
        {"truncated four bytes", "\xF0\x9F\x98", std::nullopt},
        {"continuation replaced by ASCII",
         "\xE2\x82"
         "A",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto character = base::decode_utf8_at(c.bytes, 0);
        ASSERT_EQ(character.has_value(), c.code_point.has_value());
        EXPECT_EQ(base::is_valid_utf8(c.bytes), c.code_point.has_value());
        if (character) {
            EXPECT_EQ(std::uint32_t{character->code_point}, std::uint32_t{*c.code_point});
            EXPECT_EQ(character->length, c.bytes.size());
        }
    }
}

TEST(UnicodeText, DecodesAtAnIndexAndValidatesWholeTexts) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_EQ(std::uint32_t{base::decode_utf8_at(text, 1)->code_point}, 0xE9u);
    EXPECT_EQ(std::uint32_t{base::decode_utf8_at(text, 3)->code_point}, 0x1F600u);
    EXPECT_FALSE(base::decode_utf8_at(text, 2)) << "a continuation byte starts nothing";
    EXPECT_FALSE(base::decode_utf8_at(text, text.size()));

    EXPECT_TRUE(base::is_valid_utf8(""));
    EXPECT_TRUE(base::is_valid_utf8(text));
    EXPECT_FALSE(base::is_valid_utf8(text + "\xFF"));
    EXPECT_FALSE(base::is_valid_utf8(text.substr(0, text.size() - 1)));
}

TEST(UnicodeText, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t white :
         {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
          U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(base::is_unicode_white_space(white)) << std::hex << std::uint32_t{white};
    // Zero-width and format characters look blank but are not White_Space.
    for (char32_t other : {U'\0', U'\x08', U'\x0E', U'\x1F', U'a', U'\u0084', U'\u180E', U'\u200B',
                           U'\u2060', U'\uFEFF', U'\U0010FFFF'})
        EXPECT_FALSE(base::is_unicode_white_space(other)) << std::hex << std::uint32_t{other};
}

TEST(UnicodeText, TrimsWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"", ""},
        {"ready", "ready"},
        {" \t\r\nready\n", "ready"},
        {"\xC2\xA0\xE2\x80\xA8ready\xE3\x80\x80", "ready"},
        {"a \xC2\xA0 b", "a \xC2\xA0 b"},
        {" \xE3\x80\x80 ", ""},
        {"\xEF\xBB\xBFready", "\xEF\xBB\xBFready"},
        {"ready\xEF\xBB\xBF ", "ready\xEF\xBB\xBF"},
        {" caf\xC3\xA9 ", "caf\xC3\xA9"},
        // Bytes that do not decode are kept, and trimming stops at them.
        {" \xFF ", "\xFF"},
        {" \xC2", "\xC2"},
        {"\x80\xC2\xA0", "\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

} // namespace
