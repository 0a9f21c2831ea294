/*
 * Pins the exact bytes of the canonical JSON writer and the strictness of the reader that feeds
 * it. Most tests send text through parse_json and then write_canonical_json and compare the output
 * literally, since a digest over that text changes with a single byte. Others build values
 * directly in code, to reach states that the reader would not produce. Both directions report
 * problems through a result, including for nesting deep enough to exhaust the stack of a naive
 * recursion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/canonical_json.h"
#include "base/crypto.h"

using nlohmann::json;

namespace {

// The canonical text of `page_text` as the page would send it.
std::string canonical_of(const std::string& page_text) {
    // Failures are recorded without ending the test and give an empty string, so a loop over a
    // table goes on to its remaining cases.
    auto value = base::parse_json(page_text);
    EXPECT_TRUE(value.ok()) << page_text << ": " << (value.ok() ? "" : value.error());
    if (!value)
        return {};
    auto text = base::write_canonical_json(*value);
    EXPECT_TRUE(text.ok()) << page_text;
    return text.ok() ? *text : std::string();
}

// A depth of 2 gives "[[]]"; the innermost array is empty and counts as a level.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(CanonicalJson, MessageIsWrittenCompactWithKeysInByteOrder) {
    auto message = base::parse_json(
        R"({ "b": 1, "a": { "d": true, "c": "x" }, "authorizationId": "ab", "operationChannel": "c" })");
    ASSERT_TRUE(message.ok());
    // The two members are removed from the parsed value, so the text and digest below cover "a"
    // and "b" alone.
    message->erase("authorizationId");
    message->erase("operationChannel");
    const auto text = base::write_canonical_json(*message);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({"a":{"c":"x","d":true},"b":1})");
    EXPECT_EQ(base::sha256_hex(*text),
              "8db12c99f4ab6cb9510437ba655f2ce027fe900d0c2bcb0d9f4a8ad05ce2cda9");

    // Byte order, not alphabetical order: upper case before lower case, non-ASCII last.
    EXPECT_EQ(canonical_of(R"({"é":1,"b":2,"B":3,"a":[],"ab":{},"":null})"),
              R"({"":null,"B":3,"a":[],"ab":{},"b":2,"é":1})");
}

TEST(CanonicalJson, NumbersKeepTheKindTheReaderGaveThem) {
    // A number without fraction or exponent stays an integer while it fits 64 bits, signed or
    // unsigned; beyond that it becomes a double, as 2^64 does. Doubles always show a ".0" or an
    // exponent, so 1e2 gives "100.0" and cannot be taken for the integer 100. "-0" becomes a
    // double because an integer would lose the sign. The form changes with size: 1e15 is written
    // out but 1e16 is not, and 1e-5 is written out but 9.5e-6 is not.
    const struct {
        const char* page_text;
        const char* canonical;
    } cases[] = {
        {"1.50", "1.5"},
        {"1e2", "100.0"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"0", "0"},
        {"0.0", "0.0"},
        {"1e16", "1e16"},
        {"1E+16", "1e16"},
        {"9999999999999998.0", "9999999999999998.0"},
        {"1e15", "1000000000000000.0"},
        {"1.5e-7", "1.5e-7"},
        {"1e-5", "0.00001"},
        {"9.5e-6", "9.5e-6"},
        {"-123.456e3", "-123456.0"},
        {"0.1", "0.1"},
        {"1e308", "1e308"},
        {"5e-324", "5e-324"},
        {"1e-400", "0.0"}, // below the smallest double: rounds to zero, keeps its sign
        {"-1e-400", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},  // 2^64 - 1
        {"18446744073709551616", "1.8446744073709552e19"}, // 2^64
        {"-9223372036854775808", "-9223372036854775808"},  // -2^63
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"123456789", "123456789"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical_of(c.page_text), c.canonical) << c.page_text;

    // Values built in code rather than read.
    EXPECT_EQ(*base::write_canonical_json(json(-0.0)), "-0.0");
    EXPECT_EQ(*base::write_canonical_json(json(std::int64_t{-5})), "-5");
    EXPECT_EQ(*base::write_canonical_json(json(1e21)), "1e21");
    EXPECT_EQ(*base::write_canonical_json(json(-1.25e-20)), "-1.25e-20");
}

TEST(CanonicalJson, StringsUseOnlyTheShortEscapes) {
    EXPECT_EQ(canonical_of(
                  R"(["q\"b\\s\/", "\b\t\n\f\r", "\u0001\u001F\u007f", "é\u00e9😀\ud83d\ude00"])"),
              "[\"q\\\"b\\\\s/\",\"\\b\\t\\n\\f\\r\",\"\\u0001\\u001f\x7f\","
              "\"é\xc3\xa9😀😀\"]");
    EXPECT_EQ(canonical_of(R"({"k\n":"\u0000"})"), R"({"k\n":"\u0000"})");
}

TEST(CanonicalJson, WriterRefusesWhatJsonCannotHold) {
    // The offending part sits in turn at the top, in an array, in an object's value and in a key,
    // so the writer has to check at every place. The byte 0xff never occurs in UTF-8, and 0xc3
    // opens a two-byte sequence that is cut short here.
    const json values[] = {
        json(std::numeric_limits<double>::quiet_NaN()),
        json::array({std::numeric_limits<double>::infinity()}),
        json::object({{"text", std::string("\xff")}}),
        json::object({{std::string("\xc3"), 1}}),
        json::binary({1, 2}),
    };
    for (const auto& value : values)
        EXPECT_FALSE(base::write_canonical_json(value).ok()) << value.type_name();
}

TEST(CanonicalJson, DuplicateKeysKeepTheLastValueOrAreRefused) {
    const std::string text = R"({"a":1,"b":{"c":1,"c":[2]},"a":3})";
    EXPECT_EQ(canonical_of(text), R"({"a":3,"b":{"c":[2]}})");

    const auto strict = base::parse_json(text, base::DuplicateKeys::refuse);
    ASSERT_FALSE(strict.ok());
    // Column 19 is the opening quote of the second "c". It is reported rather than the repeated
    // "a" at column 28 because reading stops at the first duplicate.
    EXPECT_EQ(strict.error(), "duplicate key \"c\" at line 1 column 19");
    // Keys are compared within one object only, so "a" may recur in nested objects.
    EXPECT_TRUE(base::parse_json(R"({"a":{"a":1},"b":{"a":2}})", base::DuplicateKeys::refuse).ok());
}

TEST(CanonicalJson, ReaderRefusesMalformedDocuments) {
    // Beyond broken structure, the list covers numbers too large for a double (1e400, while 1e-400
    // above is accepted as zero), lone or mismatched surrogate escapes, raw control characters,
    // and invalid UTF-8: a stray 0xff, an overlong form (c0 af) and an encoded surrogate (ed a0
    // 80).
    const char* texts[] = {
        "",
        "  ",
        "{",
        "[1,]",
        "{\"a\":1,}",
        "01",
        "1.",
        "-",
        ".5",
        "1e",
        "+1",
        "tru",
        "nul",
        "NaN",
        "Infinity",
        "1e400",
        "-1e400",
        "1 2",
        "{} x",
        "{'a':1}",
        "{\"a\" 1}",
        "{1:2}",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\t\"",
        "\"\x01\"",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"abc",
    };
    for (const char* text : texts)
        EXPECT_FALSE(base::parse_json(text).ok()) << text;

    const auto error = base::parse_json("{\n  \"a\": tru\n}");
    ASSERT_FALSE(error.ok());
    // The position is that of the bad word's first letter: two spaces, the three characters of "a"
    // in quotes, a colon and a space put it in column 8.
    EXPECT_EQ(error.error(), "expected value at line 2 column 8");
}

TEST(CanonicalJson, NestingIsBoundedOnBothSides) {
    EXPECT_TRUE(base::parse_json(nested_arrays(base::max_json_nesting_depth)).ok());
    EXPECT_FALSE(base::parse_json(nested_arrays(base::max_json_nesting_depth + 1)).ok());
    // These brackets are never closed, so the input is wrong in any case; what counts is that the
    // call returns an error instead of crashing.
    EXPECT_FALSE(base::parse_json(std::string(1'000'000, '[')).ok());
    std::string deep_objects;
    for (int level = 0; level < 500'000; ++level)
        deep_objects += R"({"a":)";
    EXPECT_FALSE(base::parse_json(deep_objects).ok());

    // A value built in code may nest deeper than any reader allows; writing it must fail
    // cleanly instead of running out of stack.
    json deep = json::array();
    // Moving the old value into its new wrapper avoids copying the whole nest on each turn.
    for (int level = 0; level < 200'000; ++level)
        deep = json::array({std::move(deep)});
    EXPECT_FALSE(base::write_canonical_json(deep).ok());
    EXPECT_TRUE(base::write_canonical_json(*base::parse_json(nested_arrays(128))).ok());
}
