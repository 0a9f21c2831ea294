// The program decodes UTF-8 for three kinds of callers: child and terminal output arrive as byte
// chunks and become text without a character ever being split; URLs and form queries are decoded
// the way the web engine decodes them; names, files and the environment are checked strictly.
// This test pins what each caller sees, over a table of edge cases and a seeded sweep of random
// byte strings, so that the decoders behind them can be reshaped without any caller noticing.
//
// Each caller once had a decoder of its own (the strict one for names and files, one for byte
// streams, one inside the URL parser); the digests at the end were recorded from those, and every
// check below held for them. They agreed on:
// - whole-text validity: well-formed UTF-8 only (no overlong forms, no encoded surrogates, nothing
//   above U+10FFFF, no truncated sequence), for the strict checks, the stream side and URL parsing
//   alike;
// - lossy decoding, for streams, file reads, listings and form queries alike: one U+FFFD per
//   maximal subpart of an ill-formed sequence (the Unicode and web recommendation), never one per
//   byte; a truncated character at the end of the text is one such subpart;
// - a character decoded strictly at an index (for trimming white space) exactly where the lossy
//   decoding starts a valid character there.
// What only one caller does: chunked stream decoding carries an unfinished character (at most
// three bytes) to the next chunk and answers "nothing" rather than an empty text. One decoder now
// serves them all, and the digests hold every caller to what it saw before.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.h"
#include "base/url.h"
#include "support/test_files.h"

using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// What each caller sees. Only this part names the decoders.

const std::string replacement = "\xEF\xBF\xBD";

// Validity as the strict checks see it (files, names, the environment, JSON text).
bool strict_valid(std::string_view bytes) {
    return base::is_valid_utf8(bytes);
}

// Validity as the stream side sees it (the login shell variable, every emitted piece).
bool stream_valid(std::string_view bytes) {
    return base::is_valid_utf8(bytes);
}

// Validity as URL parsing sees it: the parse fails for this reason and for no other.
bool url_valid(std::string_view bytes) {
    const auto url = base::Url::parse(bytes);
    return url.ok() || url.error() != "invalid URL: not valid UTF-8";
}

// The character that starts at `index` for white-space trimming.
std::optional<base::Utf8Character> strict_at(std::string_view bytes, std::size_t index) {
    return base::decode_utf8_at(bytes, index);
}

// A whole text decoded at once (OS release files, directory entry names).
std::string stream_lossy(std::string_view bytes) {
    return base::decode_utf8_lossy(bytes);
}

// A form query's value, every byte percent-encoded so that only the UTF-8 decoding acts on it.
std::string form_lossy(std::string_view bytes) {
    std::string query = "v=";
    for (unsigned char byte : bytes) {
        char encoded[4];
        std::snprintf(encoded, sizeof encoded, "%%%02X", byte);
        query += encoded;
    }
    const auto pairs = base::parse_form_urlencoded(query);
    return pairs.size() == 1 ? pairs[0].second : "(no pair)";
}

struct Piece {
    std::string valid;
    std::size_t invalid_length;
};

// The pieces a bounded file read walks through: valid runs, each followed by one ill-formed
// sequence.
std::vector<Piece> lossy_pieces(std::string_view bytes) {
    std::vector<Piece> pieces;
    while (!bytes.empty()) {
        const auto piece = base::next_utf8_lossy_piece(bytes);
        pieces.push_back({std::string(piece.valid), piece.invalid_length});
        bytes.remove_prefix(piece.valid.size() + piece.invalid_length);
    }
    return pieces;
}

// What a stream or terminal emits when `bytes` arrives cut at `cuts` (ascending): one answer per
// chunk, then the one at the end of the stream.
std::vector<std::optional<std::string>> stream_chunks(std::string_view bytes,
                                                      const std::vector<std::size_t>& cuts) {
    base::Utf8StreamDecoder decoder;
    std::vector<std::optional<std::string>> answers;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        answers.push_back(decoder.decode(bytes.substr(start, cut - start)));
        start = cut;
    }
    answers.push_back(decoder.decode(bytes.substr(start)));
    answers.push_back(decoder.finish());
    return answers;
}

// ---------------------------------------------------------------------------------------------

std::string joined(const std::vector<std::optional<std::string>>& answers) {
    std::string text;
    for (const auto& answer : answers)
        text += answer.value_or("");
    return text;
}

std::string reassembled(const std::vector<Piece>& pieces) {
    std::string text;
    for (const auto& piece : pieces)
        text += piece.valid + (piece.invalid_length > 0 ? replacement : "");
    return text;
}

using test_support::hex;

// Checks that the callers agree with each other on `bytes` (cut at `cuts` for the stream).
void expect_callers_agree(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    SCOPED_TRACE(hex(bytes));
    const bool valid = strict_valid(bytes);
    EXPECT_EQ(stream_valid(bytes), valid);
    EXPECT_EQ(url_valid(bytes), valid);

    const std::string lossy = stream_lossy(bytes);
    EXPECT_EQ(form_lossy(bytes), lossy);
    EXPECT_EQ(reassembled(lossy_pieces(bytes)), lossy);
    EXPECT_TRUE(strict_valid(lossy));
    if (valid) {
        EXPECT_EQ(lossy, bytes);
    }

    const auto answers = stream_chunks(bytes, cuts);
    EXPECT_EQ(joined(answers), lossy);
    for (const auto& answer : answers) {
        if (answer) {
            EXPECT_FALSE(answer->empty()) << "an empty text is answered as nothing";
            EXPECT_TRUE(strict_valid(*answer));
        }
    }

    // A strict character starts wherever the lossy decoding starts a valid one, and only there.
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        const auto character = strict_at(bytes, index);
        const auto piece = base::next_utf8_lossy_piece(bytes.substr(index));
        if (character) {
            EXPECT_GE(piece.valid.size(), character->length) << "at " << index;
            EXPECT_TRUE(strict_valid(bytes.substr(index, character->length)));
        } else {
            EXPECT_TRUE(piece.valid.empty()) << "at " << index;
        }
    }
}

TEST(Utf8Decoders, EdgeCasesDecodeAlikeForEveryCaller) {
    const std::string r = replacement;
    const struct {
        const char* name;
        std::string bytes;
        std::string lossy;
    } cases[] = {
        {"empty", "", ""},
        {"ASCII with NUL", "a\0b"s, "a\0b"s},
        {"U+FFFD itself", r, r},
        {"two bytes", "\xC3\xA9", "\xC3\xA9"},
        {"noncharacter U+FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
        {"four bytes, astral", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"multi-byte across an eight-byte ASCII block", "abcdefg\xC3\xA9hijklmn",
         "abcdefg\xC3\xA9hijklmn"},
        {"overlong two bytes (C0)", "\xC0\xAF", r + r},
        {"overlong two bytes (C1)", "\xC1\xBF", r + r},
        {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
        {"overlong three bytes, highest", "\xE0\x9F\xBF", r + r + r},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", r + r + r + r},
        {"first surrogate", "\xED\xA0\x80", r + r + r},
        {"last surrogate", "\xED\xBF\xBF", r + r + r},
        {"surrogate pair encoded", "\xED\xA0\xBD\xED\xB8\x80", r + r + r + r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"lead F5", "\xF5\x80\x80\x80", r + r + r + r},
        {"FF FE", "\xFF\xFE", r + r},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"two continuations", "\x80\xBF", r + r},
        {"truncated two bytes at the end", "ok\xC3", "ok" + r},
        {"truncated three bytes at the end", "\xE2\x82", r},
        {"truncated four bytes at the end", "\xF0\x9F\x98", r},
        {"truncated three bytes, then ASCII", "\xE2\x82\x41", r + "A"},
        {"lead, then a whole character", "\xE2\xE2\x82\xAC", r + "\xE2\x82\xAC"},
        {"truncated four bytes, then astral", "\xF0\x9F\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
        {"invalid after an ASCII block", "abcdefghij\x80", "abcdefghij" + r},
        {"valid around invalid", "a\xC3\xA9\xFFz", "a\xC3\xA9" + r + "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stream_lossy(c.bytes), c.lossy);
        EXPECT_EQ(strict_valid(c.bytes), c.lossy == c.bytes);
        // Split at every offset, then byte by byte.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
            expect_callers_agree(c.bytes, {cut});
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
            every_byte.push_back(cut);
        expect_callers_agree(c.bytes, every_byte);
    }
}

// FNV-1a over everything the callers saw, in a fixed order.
class Digest {
public:
    void add(std::string_view bytes) {
        add_raw(std::to_string(bytes.size()) + ":");
        add_raw(bytes);
    }
    std::uint64_t value() const { return m_value; }

private:
    void add_raw(std::string_view bytes) {
        for (unsigned char byte : bytes)
            m_value = (m_value ^ byte) * 0x100000001B3ull;
    }
    std::uint64_t m_value = 0xCBF29CE484222325ull;
};

TEST(Utf8Decoders, RandomBytesDecodeAsRecorded) {
    // Bytes around every boundary the decoders test, so that most strings hold both valid and
    // ill-formed sequences; now and then any byte at all.
    const unsigned char palette[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                     0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                     0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(20261217u); // the raw engine output is the same on every platform
    Digest strict, lossy, form, pieces, chunks;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 25, '\0');
        for (char& byte : bytes) {
            const std::uint32_t draw = random();
            byte = static_cast<char>(draw % 8 == 0 ? (draw >> 8) & 0xFF
                                                   : palette[(draw >> 8) % sizeof palette]);
        }
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < bytes.size(); at += 1 + random() % 5)
            cuts.push_back(at);
        expect_callers_agree(bytes, cuts);
        if (HasFailure())
            return;

        strict.add(strict_valid(bytes) ? "valid" : "invalid");
        for (std::size_t index = 0; index < bytes.size(); ++index) {
            const auto character = strict_at(bytes, index);
            strict.add(character ? std::to_string(std::uint32_t{character->code_point}) + "/" +
                                       std::to_string(character->length)
                                 : "-");
        }
        lossy.add(stream_lossy(bytes));
        form.add(form_lossy(bytes));
        for (const auto& piece : lossy_pieces(bytes)) {
            pieces.add(piece.valid);
            pieces.add(std::to_string(piece.invalid_length));
        }
        for (const auto& answer : stream_chunks(bytes, cuts))
            chunks.add(answer ? "+" + *answer : "-");
    }
    // Recorded from the three decoders each caller had before they became one.
    EXPECT_EQ(strict.value(), 11656530276477715760ull);
    EXPECT_EQ(lossy.value(), 2942220218109369775ull);
    EXPECT_EQ(form.value(), 2942220218109369775ull);
    EXPECT_EQ(pieces.value(), 18254126461335909339ull);
    EXPECT_EQ(chunks.value(), 11028903700747687357ull);
}

} // namespace
