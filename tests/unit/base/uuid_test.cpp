/*
 * Checks how UUIDs are generated, written as text and parsed back. Generated values are random, so
 * they are tested by their fixed bits, their distinctness and round trips through both text forms;
 * parsing is tested against fixed strings. The error table compares whole messages, so it also
 * pins which problem is reported when an input has several.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/uuid.h"

namespace {

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
    std::set<std::string> seen;
    for (int index = 0; index < 32; ++index) {
        base::Uuid id = base::Uuid::new_v4();
        EXPECT_EQ(id.version(), 4u);
        // The mask keeps the top two bits, which must be 10; the byte may therefore be anything
        // from 0x80 to 0xBF.
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        seen.insert(id.hyphenated());
    }
    // A set drops duplicates, so a repeated value would leave fewer than 32 entries.
    EXPECT_EQ(seen.size(), 32u);
}

TEST(Uuid, FormsRoundTrip) {
    base::Uuid id = base::Uuid::new_v4();
    std::string hyphenated = id.hyphenated();
    ASSERT_EQ(hyphenated.size(), 36u);
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at offsets 8, 13, 18 and 23.
    EXPECT_EQ(hyphenated.substr(8, 1) + hyphenated.substr(13, 1) + hyphenated.substr(18, 1) +
                  hyphenated.substr(23, 1),
              "----");
    EXPECT_EQ(id.simple().size(), 32u);
    EXPECT_EQ(base::Uuid::parse(hyphenated).value(), id);
    EXPECT_EQ(base::Uuid::parse(id.simple()).value(), id);
}

TEST(Uuid, ParseAcceptsEveryFormInEitherCase) {
    const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
         }) {
        base::Result<base::Uuid> parsed = base::Uuid::parse(text);
        // Must be an ASSERT: it leaves the test before the next line reads a value that a failed
        // parse doesn't have.
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->hyphenated(), expected) << text;
    }
}

// A bad character is reported before any length or group problem, then the group count, then the
// first group of wrong length. Positions count from 1 and include a brace or prefix: in
// "urn:uuid:67e55044 10b1" the space follows 9 + 8 characters, so it is at 18. Group numbers count
// from 0. Braced text is judged by its groups even without hyphens, so "{}" has one group, not
// length 0.
TEST(Uuid, ParseNamesTheFirstProblem) {
    const std::string character_prefix =
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], ";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c",
         "invalid length: expected length 32 for simple format, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a",
         "invalid length: expected length 32 for simple format, found 33"},
        {"hello world", character_prefix + "found `h` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cZ", character_prefix + "found `Z` at 36"},
        {"{67e55044-10b1-426g-9247-bb680e5fe0c8}", character_prefix + "found `g` at 19"},
        {"urn:uuid:67e55044 10b1", character_prefix + "found ` ` at 18"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9",
         character_prefix + "found `\xC3\xA9` at 36"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", character_prefix + "found `U` at 1"},
        {"67e55044-10b1", "invalid group count: expected 5, found 2"},
        {"{}", "invalid group count: expected 5, found 1"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"6-7-e-5-5-0", "invalid group count: expected 5, found 6"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8",
         "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f9-247-bb680e5fe0c8",
         "invalid group length in group 2: expected 4, found 5"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c",
         "invalid group length in group 4: expected 12, found 11"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c88}",
         "invalid group length in group 4: expected 12, found 13"},
    };
    for (const auto& c : cases) {
        base::Result<base::Uuid> parsed = base::Uuid::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

} // namespace
