#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/canonical_json.h"
#include "base/json_text.h"

namespace {

std::string library_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Records that pages, files and tests read byte by byte were written by the JSON library before;
// the writer must give exactly its text, on the fast eight-byte path and off it.
TEST(JsonText, StringsMatchTheLibrarysTextByteForByte) {
    const std::string cases[] = {
        "",
        "plain ascii longer than eight bytes",
        "quote\" backslash\\ newline\n tab\t cr\r bs\b ff\f nul" + std::string(1, '\0') + " \x1f",
        "\x7f delete, caf\xc3\xa9, \xe2\x80\xa8 separator, \xf0\x9f\x98\x80 emoji",
        "12345678\"2345678\\",
        "invalid \xff byte, truncated \xe2\x82, surrogate \xed\xa0\x80, overlong \xc0\xaf",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base::json_string(text), library_text(text));
    }
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 40, '\0');
        for (auto& byte : text)
            byte = static_cast<char>(random() % 4 == 0 ? random() % 0x20 : random() % 256);
        ASSERT_EQ(base::json_string(text), library_text(text)) << round;
    }
}

TEST(JsonText, RecordsKeepTheOrderTheirFieldsWereWritten) {
    base::JsonRecord nested;
    nested.text("z", "last").integer("a", -3);
    base::JsonRecord record;
    record.text("type", "exit")
        .unsigned_integer("big", 18446744073709551615ull)
        .boolean("ok", false)
        .json("value", nested.finish())
        .valid_utf8_text("data", "a\"b");
    EXPECT_EQ(record.finish(),
              R"({"type":"exit","big":18446744073709551615,"ok":false,"value":{"z":"last","a":-3},)"
              R"("data":"a\"b"})");
    EXPECT_EQ(record.finish(), "{}");
}

// Byte-ordered objects stay the canonical writer's, with the same string escapes.
TEST(JsonText, CanonicalObjectsOrderMembersByKeyBytes) {
    const nlohmann::json value = {{"b", "\n"}, {"a", 1}, {"B", true}};
    EXPECT_EQ(base::write_canonical_json(value).value(), R"({"B":true,"a":1,"b":"\n"})");
}

} // namespace
