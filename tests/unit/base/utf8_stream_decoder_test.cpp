/*
 * Drives the stream decoder with chosen chunk boundaries and compares what it emits with
 * written-out expectations and, for ill-formed input, with the whole-text decoder. One helper
 * keeps the answer to each chunk, which pins when text comes out; the other joins the answers,
 * which pins that the cuts do not change the total. Both start a fresh decoder per run, because
 * unfinished bytes carry over from one decode call to the next, and both call finish last to flush
 * what is still held.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/unicode_text.h"
#include "support/test_files.h"

using base::decode_utf8_lossy;
using base::Utf8StreamDecoder;

namespace {

const std::string replacement(base::utf8_replacement_character);

// Feeds `chunks` in order and returns every non-empty piece, then what finish gave (if any).
std::vector<std::optional<std::string>> feed(const std::vector<std::string>& chunks) {
    Utf8StreamDecoder stream;
    std::vector<std::optional<std::string>> pieces;
    // Answers of nullopt are kept too, so entry i belongs to chunk i and the last entry is the one
    // from finish.
    for (const auto& chunk : chunks)
        pieces.push_back(stream.decode(chunk));
    pieces.push_back(stream.finish());
    return pieces;
}

// The concatenated output of decoding `bytes` cut at `cuts` (ascending positions).
std::string decode_split(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    Utf8StreamDecoder stream;
    std::string out;
    std::size_t start = 0;
    // Checks each piece before joining: the joined text would hide an empty string given in place
    // of nullopt, or a character split over two pieces.
    auto take = [&](std::optional<std::string> piece) {
        if (piece) {
            EXPECT_FALSE(piece->empty()) << "an empty text is returned as nothing";
            EXPECT_TRUE(base::is_valid_utf8(*piece));
            out += *piece;
        }
    };
    for (std::size_t cut : cuts) {
        take(stream.decode(bytes.substr(start, cut - start)));
        // The longest UTF-8 character has four bytes and the fourth completes it, so at most three
        // can be waiting.
        EXPECT_LE(stream.pending_len(), 3u);
        start = cut;
    }
    // The tail after the last cut. A cut equal to the size makes this an empty chunk; a larger one
    // would make substr throw.
    take(stream.decode(bytes.substr(start)));
    take(stream.finish());
    EXPECT_EQ(stream.pending_len(), 0u);
    return out;
}

using test_support::hex;

} // namespace

// Pins the timing as well as the text. With E2 and then 82 41, the first answer is nullopt because
// E2 may still be completed; the 41 then breaks the sequence, so the second answer is one
// replacement for E2 82 followed by "A".
TEST(Utf8StreamDecoder, ChunkSequences) {
    using Pieces = std::vector<std::optional<std::string>>;
    const auto none = std::nullopt;
    // Some literals are broken before an "A" or "B", since a hex escape would otherwise take that
    // letter as a further digit.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Pieces expected; // one per chunk, then finish
    } cases[] = {
        {"euro split after two bytes",
         {"\xE2\x82", "\xAC\x41"},
         {none,
          "\xE2\x82\xAC"
          "A",
          none}},
        {"emoji in three chunks",
         {"\xF0\x9F", "\x98", "\x80"},
         {none, none, "\xF0\x9F\x98\x80", none}},
        {"pending lead then ASCII", {"\xE2", "AB"}, {none, replacement + "AB", none}},
        {"pending lead, one continuation, then ASCII",
         {"\xE2", "\x82\x41"},
         {none, replacement + "A", none}},
        {"invalid byte inside a chunk",
         {"A\xFF"
          "B"},
         {"A" + replacement + "B", none}},
        {"unfinished character kept for later, then the stream ends",
         {"A\xE2\x82"},
         {"A", replacement}},
        {"clean end", {"hello\n"}, {"hello\n", none}},
        {"empty chunk with nothing pending", {""}, {none, none}},
        {"empty chunk keeps the pending bytes",
         {"\xE2", "", "\x82\xAC"},
         {none, none, "\xE2\x82\xAC", none}},
        {"pending completed with bytes to spare", {"\xC3", "\xA9xyz"}, {none, "\xC3\xA9xyz", none}},
        {"pending followed by a new unfinished character",
         {"\xF0\x9F\x98", "\x80\xE2"},
         {none, "\xF0\x9F\x98\x80", replacement}},
        {"truncated emoji at the end is one replacement", {"\xF0\x9F\x98"}, {none, replacement}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feed(c.chunks), c.expected) << c.name;
}

TEST(Utf8StreamDecoder, EverySplitOfValidTextGivesItBack) {
    // One character of each length, plus ASCII around them.
    const std::string text = "a\xC3\xA9"
                             "b\xE2\x82\xAC"
                             "c\xF0\x9F\x98\x80"
                             "d\xF4\x8F\xBF\xBF";
    // `second` starts at `first`, so equal cuts also send an empty chunk in the middle, possibly
    // while a character is pending.
    for (std::size_t first = 0; first <= text.size(); ++first)
        for (std::size_t second = first; second <= text.size(); ++second)
            EXPECT_EQ(decode_split(text, {first, second}), text) << first << "," << second;

    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < text.size(); ++cut)
        every_byte.push_back(cut);
    EXPECT_EQ(decode_split(text, every_byte), text);
}

// The number of replacements depends on how far a sequence could still have become valid. E0 80 AF
// gives three, as 80 can't follow E0; F0 9F 98 before "A" gives one, as all three bytes begin a
// valid character.
TEST(Utf8StreamDecoder, InvalidSequencesMatchTheOneShotDecoding) {
    const std::string r = replacement;
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"two continuations", "\x80\xBF", r + r},
        {"overlong two-byte form", "\xC0\xAF", r + r},
        {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", r + r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"F5 lead", "\xF5\x80\x80\x80", r + r + r + r},
        {"FF", "\xFF", r},
        {"lead cut short by ASCII is one replacement",
         "\xE2\x82"
         "A",
         r + "A"},
        {"four-byte lead cut short after three",
         "\xF0\x9F\x98"
         "A",
         r + "A"},
        {"lead followed by a lead", "\xE2\xE2\x82\xAC", r + "\xE2\x82\xAC"},
        {"truncated at the end", "ok\xF0\x9F", "ok" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << c.name;
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
            EXPECT_EQ(decode_split(c.bytes, {cut}), c.expected) << c.name << " cut at " << cut;
        std::vector<std::size_t> every_byte;
        // For a one-byte input this adds no cut, and the byte arrives as a single chunk.
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
            every_byte.push_back(cut);
        EXPECT_EQ(decode_split(c.bytes, every_byte), c.expected)
            << c.name << " byte by byte: " << hex(c.bytes);
    }
}
