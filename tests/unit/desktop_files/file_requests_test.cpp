// The desktop file request engine on real files in a temporary folder: dispatch and the typed
// parse, stat, the ranged read with its two limits and its UTF-8 truncation rules, line counting,
// listing, removal that never follows a link, and writes through the engine.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_files/file_requests.h"
#include "desktop_files_fixture.h"
#include "support/test_files.h"
#include "update/update_safety.h"

namespace {

using nlohmann::json;
using test_support::error;
using test_support::read_file;
using test_support::run_request;
using test_support::TemporaryFolder;
using test_support::write_file;

// Each row breaks one rule of the request's form. The type is judged first, with its own messages;
// faults in the other fields are reported as "Invalid JSON: " and the field's name.
TEST(DesktopFileEngine, DispatchAndTypedParseRefuseMalformedRequests) {
    TemporaryFolder folder;
    // The file exists, so the read rows that use it can fail on their bad field alone.
    write_file(folder / "f", "x\n");
    const std::string f = folder / "f";
    struct Case {
        const char* name;
        json request;
        std::string expected_error_start;
    };
    // The rows built with json::parse fix how a number is spelled. 1e3 is a whole 1000 but parses
    // as floating point, so it is refused as a limit. 9223372036854775808 is 2^63, one more than a
    // signed 64-bit integer holds. The path is pasted into the JSON text unescaped, so it must not
    // contain a quote or a backslash.
    const Case cases[] = {
        {"no type", {{"path", f}}, "Zozivud file request is missing a type"},
        {"numeric type", {{"type", 5}, {"path", f}}, "Zozivud file request is missing a type"},
        {"not an object", json::array({"file_stat"}), "Zozivud file request is missing a type"},
        {"unknown type",
         {{"type", "file_copy"}},
         "Unsupported desktop file request type: file_copy"},
        {"missing path", {{"type", "file_stat"}}, "Invalid JSON: missing field `path`"},
        {"null path",
         {{"type", "file_list"}, {"path", nullptr}},
         "Invalid JSON: missing field `path`"},
        {"path of another type",
         {{"type", "file_stat"}, {"path", 7}},
         "Invalid JSON: invalid type for field `path`"},
        {"negative range start",
         json::parse(R"({"type":"file_read","path":")" + f + R"(","range_start":-1})"),
         "Invalid JSON: invalid type for field `range_start`"},
        {"fractional limit",
         json::parse(R"({"type":"file_read","path":")" + f + R"(","max_result_bytes":1.5})"),
         "Invalid JSON: invalid type for field `max_result_bytes`"},
        {"exponent limit",
         json::parse(R"({"type":"file_read","path":")" + f + R"(","max_full_bytes":1e3})"),
         "Invalid JSON: invalid type for field `max_full_bytes`"},
        {"range end beyond 64 signed bits",
         json::parse(R"({"type":"file_read","path":")" + f +
                     R"(","range_start":1,"range_end":9223372036854775808})"),
         "Invalid JSON: invalid type for field `range_end`"},
        {"write without content",
         {{"type", "file_write"}, {"path", folder / "w"}},
         "Invalid JSON: missing field `content`"},
        {"base64 flag as text",
         {{"type", "file_write"}, {"path", folder / "w"}, {"content", ""}, {"is_base64", "true"}},
         "Invalid JSON: invalid type for field `is_base64`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json answer = run_request(c.request);
        ASSERT_TRUE(answer.contains("error")) << answer;
        // Prefixes are compared, so a message may go on after the expected text, for example with
        // detail about the field.
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.expected_error_start))
            << answer["error"];
        // The refusal is the typed read's own, before anything is looked up.
        const auto typed = desktop_files::read_desktop_file_request(c.request);
        // Calling the typed read directly must give the very same text, which shows that dispatch
        // passes its error on unchanged.
        ASSERT_FALSE(typed.ok());
        EXPECT_EQ(typed.error(), answer["error"]);
    }
    // Two rows name this path in a file_write. A refused write must not leave even an empty file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "w"));
}

// Pins the defaults and conversions of the typed read, which the rest of the engine relies on in
// place of the raw JSON.
TEST(DesktopFileEngine, TypedReadKeepsTheRequestsFieldsWithoutTouchingDisk) {
    using desktop_files::FileRequestType;
    // Nothing exists at these paths: the read judges the fields alone.
    const std::string nul_path("/nowhere/a\0b", 12);
    // The length 12 keeps the NUL and the "b" after it; without a length the string would end at
    // "/nowhere/a". A null allowed_root reads the same as an absent one.
    auto read = desktop_files::read_desktop_file_request(
        {{"type", "file_read"}, {"path", nul_path}, {"range_start", 3}, {"allowed_root", nullptr}});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->type, FileRequestType::read);
    EXPECT_EQ(read->path, nul_path); // kept whole, for the system call's check to refuse
    EXPECT_EQ(read->allowed_root, std::nullopt);
    EXPECT_EQ(read->range_start, 3u);
    // An omitted end becomes -1, the value that stands for reading to the end of the file.
    EXPECT_EQ(read->range_end, -1);
    EXPECT_EQ(read->max_full_bytes, desktop_files::default_max_full_bytes);
    EXPECT_EQ(read->max_result_bytes, desktop_files::default_max_result_bytes);

    // Base64 is decoded during the typed read, so content already holds the four raw bytes 00 01
    // 02 FF when a write begins. The expected string needs its length because its first byte is
    // NUL.
    auto append = desktop_files::read_desktop_file_request({{"type", "file_append"},
                                                            {"path", "/nowhere/f"},
                                                            {"content", "AAEC/w=="},
                                                            {"is_base64", true},
                                                            {"allowed_root", "/nowhere"}});
    ASSERT_TRUE(append.ok()) << append.error();
    EXPECT_EQ(append->type, FileRequestType::append);
    EXPECT_EQ(append->content, std::string("\x00\x01\x02\xFF", 4));
    EXPECT_EQ(append->allowed_root, "/nowhere");
}

// A path that does not exist is an ordinary answer of kind "missing" here, while other failures of
// the lookup are errors. Callers must tell the two apart.
TEST(DesktopFileEngine, StatTellsFilesOtherThingsAndMissingPathsApart) {
    TemporaryFolder folder;
    write_file(folder / "f", "12345");
    std::filesystem::create_symlink(folder / "f", folder / "link");
    std::filesystem::create_directory(folder / "d");
    // A FIFO is neither file nor directory, so it shows that "not_file" covers more than
    // directories.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    // The extra "unknown" field goes with each request to show that unrecognised keys are ignored,
    // not refused.
    const auto stat = [](const std::string& path) {
        return run_request({{"type", "file_stat"}, {"path", path}, {"unknown", true}});
    };
    EXPECT_EQ(stat(folder / "f"),
              (json{{"kind", "file"}, {"path", folder / "f"}, {"sizeBytes", 5}}));
    // Stat follows the link: the size is the target's 5 bytes, but the path is the link's own, as
    // the caller gave it.
    EXPECT_EQ(stat(folder / "link"),
              (json{{"kind", "file"}, {"path", folder / "link"}, {"sizeBytes", 5}}));
    // Answers other than "file" carry no sizeBytes key at all, rather than a zero.
    EXPECT_EQ(stat(folder / "d"), (json{{"kind", "not_file"}, {"path", folder / "d"}}));
    EXPECT_EQ(stat(folder / "fifo"), (json{{"kind", "not_file"}, {"path", folder / "fifo"}}));
    EXPECT_EQ(stat(folder / "nothing"), (json{{"kind", "missing"}, {"path", folder / "nothing"}}));
    // Below a regular file is a fault, not "missing".
    EXPECT_EQ(stat(folder / "f/x"), error("Metadata error: Not a directory (os error 20)"));
    // C would stat "…/f" here.
    EXPECT_EQ(stat(folder / "f" + std::string(1, '\0') + "x"),
              error("Metadata error: file name contained an unexpected NUL byte"));
    // Answers keep their keys in byte order.
    EXPECT_EQ(*desktop_files::dispatch_desktop_file_request(
                  {{"type", "file_stat"}, {"path", folder / "f"}}, {&test_support::fixture_gate()}),
              R"({"kind":"file","path":")" + folder / "f" + R"(","sizeBytes":5})");
}

// A line is ended by a newline or by the end of the file, so a last line without a newline still
// counts: "a\nb" and "a\nb\n" both have 2 lines. An empty file has none.
TEST(DesktopFileEngine, LineCountsEndWithOrWithoutNewline) {
    TemporaryFolder folder;
    // The last row puts its one newline after 70,000 bytes and ends with 70,000 more without one,
    // so the count must hold across 140,001 bytes with very long lines.
    const struct {
        std::string text;
        std::uint64_t lines;
    } cases[] = {{"", 0},
                 {"\n", 1},
                 {"a", 1},
                 {"a\nb", 2},
                 {"a\nb\n", 2},
                 {"\n\n\n", 3},
                 {std::string(70'000, 'x') + "\n" + std::string(70'000, 'y'), 2}};
    for (const auto& c : cases) {
        write_file(folder / "f", c.text);
        // The size identifies the failing row; printing the text itself would flood the output for
        // the long one.
        EXPECT_EQ(*desktop_files::count_file_lines(folder / "f", c.text.size()), c.lines)
            << c.text.size();
    }
    // The size passed in does not stand in for the file: a missing path is still an open error.
    EXPECT_EQ(desktop_files::count_file_lines(folder / "none", 3).error(),
              "Open error: No such file or directory (os error 2)");
}

// One read of a file holding text. The path changes with each temporary folder and the size
// follows from the text, so expect_reads checks both itself and rows leave them out.
struct ReadCase {
    const char* name;
    std::string text;
    json fields;   // added to the request
    json expected; // the answer without "path" and "sizeBytes", or {"error": …}
};

// Runs the rows one after another on the same path, so each depends on write_file replacing the
// text of the row before.
void expect_reads(const std::vector<ReadCase>& cases) {
    TemporaryFolder folder;
    const std::string path = folder / "f";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        json request = {{"type", "file_read"}, {"path", path}};
        // update() copies null values as they are instead of deleting the key, so a row with a
        // null field really sends null to the engine.
        request.update(c.fields);
        json answer = run_request(request);
        if (!answer.contains("error")) {
            EXPECT_EQ(answer["path"], path);
            // sizeBytes is the size of the file on disk, even when the content is one range, is
            // cut short, or is withheld as too large.
            EXPECT_EQ(answer["sizeBytes"], c.text.size());
            answer.erase("path");
            answer.erase("sizeBytes");
        }
        EXPECT_EQ(answer, c.expected);
    }
}

// The answer of a read that returned text. start is the 1-based line the text begins at, and total
// is 0 when the lines were not counted. truncated reports a cut by max_result_bytes; a range that
// stops before the last line is not truncated.
json content(const std::string& text, std::uint64_t start, std::uint64_t total, bool truncated) {
    return {
        {"content", text}, {"startLine", start}, {"totalLines", total}, {"truncated", truncated}};
}

TEST(DesktopFileEngine, ReadsRangesAndValidatesThemAgainstTheLineCount) {
    const std::string abc = "a\nb\nc";
    expect_reads({
        {"whole file", abc, json::object(), content(abc, 1, 3, false)},
        {"one line", abc, {{"range_start", 2}, {"range_end", 2}}, content("b\n", 2, 3, false)},
        {"to the end", abc, {{"range_start", 2}, {"range_end", -1}}, content("b\nc", 2, 3, false)},
        {"start only", abc, {{"range_start", 3}}, content("c", 3, 3, false)},
        {"an end counts only with a start",
         abc,
         {{"range_start", 0}, {"range_end", 1}},
         content(abc, 1, 3, false)},
        {"null fields are absent",
         abc,
         {{"range_start", nullptr}, {"max_result_bytes", nullptr}},
         content(abc, 1, 3, false)},
        {"end before start",
         abc,
         {{"range_start", 3}, {"range_end", 2}},
         error("Invalid range: start_line (3) cannot be greater than end_line (2).")},
        {"negative end",
         abc,
         {{"range_start", 5}, {"range_end", -7}},
         error("Invalid range: start_line (5) cannot be greater than end_line (-7).")},
        {"start after the last line",
         abc,
         {{"range_start", 4}},
         error("Invalid start_line: 4. File has 3 lines (1-indexed).")},
        {"end after the last line",
         abc,
         {{"range_start", 1}, {"range_end", 4}},
         error("Invalid end_line: 4. File has 3 lines (1-indexed).")},
        {"empty file", "", json::object(), content("", 1, 0, false)},
        {"empty file from line 1",
         "",
         {{"range_start", 1}},
         error("Invalid start_line: 1. File has 0 lines (1-indexed).")},
        // Beyond max_full_bytes a ranged read is neither counted nor validated.
        {"uncounted range",
         abc,
         {{"range_start", 9}, {"max_full_bytes", 2}},
         content("", 9, 0, false)},
        {"uncounted negative end reads on",
         abc,
         {{"range_start", 2}, {"range_end", -7}, {"max_full_bytes", 2}},
         content("b\nc", 2, 0, false)},
        {"too large without a range",
         abc,
         {{"max_full_bytes", 4}},
         json{{"tooLarge", true}, {"totalLines", 3}}},
        {"crlf kept",
         "a\r\nb\r\n",
         {{"range_start", 1}, {"range_end", 1}},
         content("a\r\n", 1, 2, false)},
    });
}

// The limit counts bytes of the UTF-8 answer, and a character that does not fit whole is dropped.
// With "abcd", a three-byte character and a limit of 5, one byte is left after "abcd", so the cut
// falls at 4; with 7 the character just fits, and truncated is still true because "e\n" remains.
TEST(DesktopFileEngine, ResultLimitCutsOnlyAtCharacterBoundaries) {
    const std::string abc = "a\nb\nc";
    // An invalid byte becomes U+FFFD, three bytes, and is charged as three: after "a" a limit of 2
    // has no room for it. The five bytes C0 80 ED A0 80 give five replacements, while the
    // unfinished E2 82 at the end gives one. Literals are split after some escapes because a
    // following "e" or "b" would be read as another hex digit.
    expect_reads({
        {"limit 0", abc, {{"max_result_bytes", 0}}, content("", 1, 3, true)},
        {"limit equal to the text", abc, {{"max_result_bytes", 5}}, content(abc, 1, 3, false)},
        {"limit at a line end", abc, {{"max_result_bytes", 4}}, content("a\nb\n", 1, 3, true)},
        {"limit inside a line", "abcdef\n", {{"max_result_bytes", 3}}, content("abc", 1, 1, true)},
        {"limit equal to a ranged text",
         abc,
         {{"range_start", 2}, {"range_end", 2}, {"max_result_bytes", 2}},
         content("b\n", 2, 3, false)},
        {"three-byte character not split",
         "abcd\xE2\x82\xAC"
         "e\n",
         {{"max_result_bytes", 5}},
         content("abcd", 1, 1, true)},
        {"three-byte character that fits",
         "abcd\xE2\x82\xAC"
         "e\n",
         {{"max_result_bytes", 7}},
         content("abcd\xE2\x82\xAC", 1, 1, true)},
        {"four-byte character at the limit",
         "ab\xF0\x9F\x98\x80\n",
         {{"max_result_bytes", 3}},
         content("ab", 1, 1, true)},
        {"invalid byte replaced",
         "a\xFF"
         "b\n",
         json::object(),
         content("a\xEF\xBF\xBD"
                 "b\n",
                 1, 1, false)},
        {"replacement needs three free bytes",
         "a\xFF"
         "b\n",
         {{"max_result_bytes", 2}},
         content("a", 1, 1, true)},
        {"truncated sequence at the end of the file", "a\xE2\x82", json::object(),
         content("a\xEF\xBF\xBD", 1, 1, false)},
        {"overlong and surrogate forms", "\xC0\x80\xED\xA0\x80", json::object(),
         content("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 1, 1, false)},
    });
}

// Checks the default limits, since neither request names one.
TEST(DesktopFileEngine, TwoMebibyteFileIsTooLargeWholeAndTruncatedFromLineOne) {
    TemporaryFolder folder;
    std::string text(2 * 1024 * 1024, 'x');
    for (std::size_t index = 99; index < text.size(); index += 100)
        text[index] = '\n';
    write_file(folder / "big", text);
    const json whole = run_request({{"type", "file_read"}, {"path", folder / "big"}});
    // A file too large to return whole still has its lines counted, so the caller can choose a
    // range.
    EXPECT_EQ(whole, (json{{"path", folder / "big"},
                           {"sizeBytes", text.size()},
                           {"tooLarge", true},
                           {"totalLines", 20972}}));

    // Naming a start turns the refusal into a cut read. The text is all ASCII, so the cut falls
    // exactly at 1,048,576 bytes, and the total is 0 because a ranged read of a file this large is
    // not counted.
    const json ranged =
        run_request({{"type", "file_read"}, {"path", folder / "big"}, {"range_start", 1}});
    // The dump is cut to 200 characters so that a failure does not print a megabyte of text.
    ASSERT_TRUE(ranged.contains("content")) << ranged.dump().substr(0, 200);
    EXPECT_EQ(ranged["content"].get<std::string>(), text.substr(0, 1'048'576));
    EXPECT_EQ(ranged["totalLines"], 0);
    EXPECT_EQ(ranged["startLine"], 1);
    EXPECT_EQ(ranged["truncated"], true);
}

// What stat answers as "missing" or "not_file" is an error for a read, as there is no content to
// give.
TEST(DesktopFileEngine, ReadRefusesWhatIsNotARegularFile) {
    TemporaryFolder folder;
    EXPECT_EQ(run_request({{"type", "file_read"}, {"path", folder / "none"}}),
              error("Metadata error: No such file or directory (os error 2)"));
    EXPECT_EQ(run_request({{"type", "file_read"}, {"path", folder.path().string()}}),
              error("Selected path is not a file"));
}

TEST(DesktopFileEngine, ListsEveryEntryButDotAndDotDotWithLossyNames) {
    TemporaryFolder folder;
    std::filesystem::create_directory(folder / "empty");
    // An empty directory is an empty array, not null or an error.
    EXPECT_EQ(run_request({{"type", "file_list"}, {"path", folder / "empty"}}), json::array());

    write_file(folder / ".hidden", "");
    // The byte FF is not valid UTF-8 and could not stand in a JSON string, so the listing shows
    // U+FFFD in its place. The listed name therefore no longer opens this file.
    write_file(folder / std::string("bad\xFFname"), "");
    std::filesystem::create_symlink(folder / "empty", folder / "link");
    json listed = run_request({{"type", "file_list"}, {"path", folder.path().string()}});
    // A failed listing is an object with "error"; stopping here keeps the loop from walking that
    // object as if it were entries.
    ASSERT_TRUE(listed.is_array()) << listed;
    std::vector<std::string> names;
    for (const auto& entry : listed) {
        // An entry holds its name and nothing else, so the link below is not marked as one.
        EXPECT_EQ(entry.size(), 1u);
        names.push_back(entry["name"]);
    }
    // Directories return entries in no fixed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "bad\xEF\xBF\xBDname", "empty", "link"}));

    EXPECT_EQ(run_request({{"type", "file_list"}, {"path", folder / "none"}}),
              error("ReadDir error: No such file or directory (os error 2)"));
    EXPECT_EQ(run_request({{"type", "file_list"}, {"path", folder / ".hidden"}}),
              error("ReadDir error: Not a directory (os error 20)"));
}

// Links inside the tree and a link given as the path itself are both tried. In each case the link
// goes and what it points to must stay.
TEST(DesktopFileEngine, RemovalNeverFollowsALink) {
    TemporaryFolder folder;
    // The link targets lie beside the tree, not in it, so any loss there can only come from
    // following a link.
    const std::filesystem::path outside = folder.path() / "outside";
    std::filesystem::create_directories(outside / "keep");
    write_file(outside / "keep" / "file", "precious");
    const std::filesystem::path tree = folder.path() / "tree";
    std::filesystem::create_directories(tree / "a" / "b" / "c");
    write_file(tree / "a" / "b" / "c" / "deep", "x");
    write_file(tree / ".hidden", "x");
    // Enough entries that the listing is read in several batches while entries are unlinked.
    std::filesystem::create_directories(tree / "many");
    for (int index = 0; index < 3000; ++index)
        write_file(tree / "many" / ("entry-with-a-longer-name-" + std::to_string(index)), "");
    // One link to a directory, which a recursive walk could descend into, and one to a file, which
    // could be deleted through it.
    std::filesystem::create_directory_symlink(outside, tree / "a" / "to-outside");
    std::filesystem::create_symlink(outside / "keep" / "file", tree / "file-link");

    EXPECT_EQ(run_request({{"type", "file_remove"}, {"path", tree.string()}}),
              (json{{"ok", true}}));
    // symlink_status looks at the entry itself. A plain exists() follows links and would report a
    // dangling link as gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
    EXPECT_EQ(read_file(outside / "keep" / "file"), "precious");

    // A link to a directory, with or without a trailing slash, goes alone.
    std::filesystem::create_directory_symlink(outside, folder.path() / "dir-link");
    // With a trailing slash the system resolves the link to its directory, so the slash must not
    // decide what is removed.
    EXPECT_EQ(run_request({{"type", "file_remove"}, {"path", folder / "dir-link/"}}),
              (json{{"ok", true}}));
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(folder.path() / "dir-link")));
    EXPECT_EQ(read_file(outside / "keep" / "file"), "precious");

    write_file(folder / "plain", "x");
    EXPECT_EQ(run_request({{"type", "file_remove"}, {"path", folder / "plain"}}),
              (json{{"ok", true}}));
    // Removing the same path again is an error, not a quiet success.
    EXPECT_EQ(run_request({{"type", "file_remove"}, {"path", folder / "plain"}}),
              error("Remove error: No such file or directory (os error 2)"));
    // The slash operator binds tighter than the plus, so the NUL is appended to the finished path.
    // Passed on as a C string, the path would end before it and name a different entry.
    EXPECT_EQ(
        run_request({{"type", "file_remove"}, {"path", folder / "keep" + std::string(1, '\0')}}),
        error("Remove error: file name contained an unexpected NUL byte"));
}

// While an update is installing, requests that change files are refused and reads go on as usual.
TEST(DesktopFileEngine, RemovalAndWritesWaitForNoUpdateButReadsDoNot) {
    TemporaryFolder folder;
    write_file(folder / "f", "x\n");
    update::UpdateGate gate;
    // The gate is local to this test and stays in the installing state to its end. Using the
    // shared fixture gate here would make later tests' writes fail.
    ASSERT_EQ(gate.begin_installing(), update::InstallAdmission::admitted);
    const desktop_files::EngineServices services{&gate};
    const json refused = error(std::string(update::installing_refusal));
    // The gate answers before the request is even parsed.
    EXPECT_EQ(run_request({{"type", "file_remove"}}, services), refused);
    EXPECT_EQ(
        run_request({{"type", "file_write"}, {"path", folder / "f"}, {"content", "y"}}, services),
        refused);
    // The relative path and the unrelated allowed_root do not matter: the gate's refusal comes
    // before either is judged.
    EXPECT_EQ(run_request({{"type", "file_append"},
                           {"path", "relative"},
                           {"content", "y"},
                           {"allowed_root", "/x"}},
                          services),
              refused);
    EXPECT_EQ(read_file(folder / "f"), "x\n");
    EXPECT_EQ(run_request({{"type", "file_read"}, {"path", folder / "f"}}, services)["content"],
              "x\n");
    // Neither the refused requests nor the read may leave an operation counted as active in the
    // gate.
    EXPECT_EQ(gate.state().active, 0u);
}

// The steps share one file, and each expects the content left by the one before, so their order
// matters.
TEST(DesktopFileEngine, WritesReplaceAppendAndDecodeBase64) {
    TemporaryFolder folder;
    // Neither "sub" nor "dir" exists yet, so the first write must also create the parent folders.
    const std::string path = folder / "sub/dir/f";
    const auto write = [&](const char* type, json content, json extra = json::object()) {
        json request = {{"type", type}, {"path", path}, {"content", std::move(content)}};
        request.update(extra);
        return run_request(request);
    };
    EXPECT_EQ(write("file_write", "first"), (json{{"ok", true}}));
    // The length 9 keeps the NUL inside the text. Appended to the 5 bytes of "first" it makes the
    // 14 bytes checked next.
    EXPECT_EQ(write("file_append", std::string("-nul\0byte", 9)), (json{{"ok", true}}));
    EXPECT_EQ(read_file(path), std::string("first-nul\0byte", 14));
    // The four decoded bytes replace all 14 old ones; nothing of the longer text may remain behind
    // them.
    EXPECT_EQ(write("file_write", "AAEC/w==", {{"is_base64", true}}), (json{{"ok", true}}));
    EXPECT_EQ(read_file(path), std::string("\x00\x01\x02\xFF", 4));
    // A null flag counts as false, so the same text is stored as its eight characters, undecoded.
    EXPECT_EQ(write("file_write", "AAEC/w==", {{"is_base64", nullptr}}), (json{{"ok", true}}));
    EXPECT_EQ(read_file(path), "AAEC/w==");
    const json bad = write("file_write", "not base64!", {{"is_base64", true}});
    ASSERT_TRUE(bad.contains("error"));
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Base64 decode error: ")) << bad;
    // The bad text is refused before the file is touched, so the previous content is still whole.
    EXPECT_EQ(read_file(path), "AAEC/w==");
}

} // namespace
