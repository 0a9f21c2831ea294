/*
 * Tests the path from choosing a file in a dialog to reading it. A pick records canonical paths in
 * a set of grants, and a later read resolves the path it is given and answers only if the result
 * was granted. Tests therefore pick first and read afterwards, and the error text tells which
 * check stopped a call. A read answers JSON with the file's metadata and its content in Base64,
 * either whole or under a preview limit. Other tests cover media types, timestamps, files that
 * change between check and open, and the replacement of invalid UTF-8.
 */
#include "local_files/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "local_files_fixture.h"

namespace {

using local_files::ChosenEntry;
using local_files::ReadMode;
using local_files::SelectedLocalFiles;
using local_files_test::ScriptedDialogs;
namespace fs = std::filesystem;

class LocalFiles : public local_files_test::TemporaryFolder {
protected:
    // Picks `paths` through the scripted dialog and answers what the command answers.
    base::Result<std::vector<std::string>> pick(std::vector<std::string> paths) {
        std::vector<ChosenEntry> entries;
        for (auto& path : paths)
            entries.push_back(ChosenEntry::path(std::move(path)));
        // Replaces the queued answers, so the one dialog opened next returns exactly these
        // entries.
        dialogs.open_answers = {entries};
        return local_files::pick_local_files(dialogs, grants);
    }

    // Folds success and failure into one string, so a test can compare either. Where JSON is
    // expected, an error text makes the parser throw and the test fail.
    std::string read(const std::string& path, ReadMode mode = ReadMode::whole) {
        auto answer = local_files::read_local_file_data(path, mode, grants);
        return answer ? *answer : answer.error();
    }

    ScriptedDialogs dialogs;
    // GoogleTest builds a new fixture object for each test, so the set starts empty. Within a
    // test, picks add up.
    SelectedLocalFiles grants;
};

TEST_F(LocalFiles, PickRecordsCanonicalPathsAndAnswersTheDialogsOwn) {
    const std::string plan = file("docs/plan.md", "# plan");
    fs::create_symlink(plan, root / "notes.txt");
    const std::string link = (root / "notes.txt").string();

    // The dialog is never open while the set is locked: a lookup from inside it returns.
    dialogs.while_open = [&] { (void)grants.contains(plan); };
    auto picked = pick({link, plan});
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, (std::vector<std::string>{link, plan}));
    // The link and its target resolve to the same file, so two picked entries make one grant,
    // while the answer above keeps both paths as the dialog gave them.
    EXPECT_EQ(grants.size(), 1u);
    EXPECT_TRUE(grants.contains(plan));

    // Any form that resolves to the picked file reads it; names come from the canonical path.
    for (const std::string& form : {link, plan, (root / "docs/../docs/plan.md").string()}) {
        // The link is called notes.txt, yet name and media type must come from plan.md. The path
        // field repeats the form that was asked for.
        auto metadata = nlohmann::json::parse(read(form));
        EXPECT_EQ(metadata["path"], form);
        EXPECT_EQ(metadata["name"], "plan.md");
        EXPECT_EQ(metadata["mediaType"], "text/markdown");
        EXPECT_EQ(metadata["base64"], "IyBwbGFu");
    }

    // Cancelling answers an empty list and changes nothing.
    dialogs.open_answers.clear();
    // With no answers queued, the scripted dialog returns no entries, just as a cancelled one
    // would.
    auto cancelled = local_files::pick_local_files(dialogs, grants);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->empty());
    EXPECT_EQ(grants.size(), 1u);
}

TEST_F(LocalFiles, PickStopsAtTheFirstBadEntryAndKeepsTheOnesBefore) {
    const std::string first = file("first.txt", "1");
    const std::string fifo = (root / "pipe").string();
    // A pipe exists and can be resolved but is no regular file. Opening one for reading would
    // normally wait for a writer, so the type has to be judged without that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string later = file("later.txt", "2");
    fs::create_directory(root / "folder");

    const struct {
        std::vector<ChosenEntry> entries;
        std::string error;
    } cases[] = {
        {{ChosenEntry::path(first), ChosenEntry::path(fifo), ChosenEntry::path(later)},
         "Selected path is not a file"},
        {{ChosenEntry::path((root / "folder").string())}, "Selected path is not a file"},
        {{ChosenEntry::path((root / "missing").string())},
         "No such file or directory (os error 2)"},
        {{ChosenEntry::uri("sftp://host/file.txt")},
         "Selected item is not a local file: sftp://host/file.txt"},
    };
    // The grants carry over from case to case, so the checks after the loop cover all four.
    for (const auto& c : cases) {
        dialogs.open_answers = {c.entries};
        auto picked = local_files::pick_local_files(dialogs, grants);
        ASSERT_FALSE(picked);
        EXPECT_EQ(picked.error(), c.error);
    }
    // A failed pick is not undone: the entry before the bad one stays granted and the one after it
    // is never reached. The count of 1 shows that the other cases added nothing.
    EXPECT_TRUE(grants.contains(first));
    EXPECT_FALSE(grants.contains(later));
    EXPECT_EQ(grants.size(), 1u);
}

TEST_F(LocalFiles, OnlyPickedFilesAreReadable) {
    const std::string picked = file("picked.txt", "mine");
    const std::string neighbour = file("neighbour.txt", "not mine");
    ASSERT_TRUE(pick({picked}));

    // Two refusals are told apart: an existing file that was not picked asks the user to select
    // it, and a path that cannot be resolved is reported as gone.
    EXPECT_EQ(read(neighbour), "Select this file in the Zozivud picker first");
    EXPECT_EQ(read((root / "absent.txt").string()), "File is no longer available");
    // A NUL byte must not shorten the path to the picked file's name.
    EXPECT_EQ(read(picked + std::string("\0/../neighbour.txt", 18)), "File is no longer available");
    // A bare NUL at the end must not be dropped either, or the path would equal the picked one.
    EXPECT_EQ(read(std::string(picked + '\0')), "File is no longer available");

    // A link to an unpicked file, planted where the page can name it, resolves to that file.
    fs::create_symlink(neighbour, root / "sneaky.txt");
    EXPECT_EQ(read((root / "sneaky.txt").string()), "Select this file in the Zozivud picker first");

    // Deleted: no longer available; another file put at the same path is not the picked one
    // until the user picks it there.
    const std::string other = file("other.txt", "again");
    // The other file was created while the picked one still existed, so the two cannot share an
    // inode number. A file created after this removal could be given the freed one and look like
    // the original.
    fs::remove(picked);
    EXPECT_EQ(read(picked), "File is no longer available");
    fs::rename(other, picked);
    EXPECT_EQ(read(picked), "File is no longer available");
    ASSERT_TRUE(pick({picked}));
    // "again" is 5 bytes, which makes 8 Base64 characters with one '=' as padding.
    EXPECT_EQ(nlohmann::json::parse(read(picked))["base64"], "YWdhaW4=");

    // Replaced by a directory: refused before anything is opened.
    fs::remove(picked);
    fs::create_directory(picked);
    EXPECT_EQ(read(picked), "Selected path is not a file");
}

TEST_F(LocalFiles, NonUtf8NamesAreReplacedInTheAnswer) {
    const std::string path = file("bad\xff.txt", "x");
    auto picked = pick({path});
    ASSERT_TRUE(picked);
    // The byte 0xFF is not valid UTF-8 and is answered as U+FFFD, which is EF BF BD. The answered
    // name thus differs from the one on disk, and reading it back finds no file.
    EXPECT_EQ(picked->front(), (root / "bad\xEF\xBF\xBD.txt").string());
    EXPECT_EQ(read(picked->front()), "File is no longer available");

    auto metadata = local_files::local_file_metadata("reported", path);
    ASSERT_TRUE(metadata);
    // A name that is not UTF-8 is reported as "file", but the media type still follows the real
    // extension.
    EXPECT_EQ(metadata->name, "file");
    EXPECT_EQ(metadata->media_type, "text/plain");
}

TEST(LocalFileMediaTypes, ByExtension) {
    // The extension is what follows the last dot, compared without regard to ASCII case. A dot at
    // the very start does not count, so ".md" has no extension, while in "..md" the second dot
    // starts one.
    const std::pair<const char*, const char*> cases[] = {
        {"Report.PDF", "application/pdf"},
        {"page.HTM", "text/html"},
        {"a.markdown", "text/markdown"},
        {"x.Mjs", "text/javascript"},
        {"x.tsx", "text/typescript"},
        {"photo.JPEG", "image/jpeg"},
        {"icon.svg", "image/svg+xml"},
        {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"archive.tar.gz", "application/octet-stream"},
        {".md", "application/octet-stream"},
        {"..md", "text/markdown"},
        {"trailing.", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
        {"caf\xC3\xA9.T\xC3\x8BXT", "application/octet-stream"}, // only ASCII letters fold
        {"x.j\xffs", "application/octet-stream"},
    };
    for (const auto& [name, media_type] : cases)
        EXPECT_EQ(local_files::media_type_for(name), media_type) << name;
}

TEST_F(LocalFiles, MetadataRecordKeepsItsKeyOrderAndTimes) {
    const std::string path = file("old.csv", "a,b\n");
    // One day before 1970, for both the access and the modification time. The reported time is
    // unsigned, so a negative one must come out as 0 and not wrap to a huge number.
    const struct timeval before_epoch[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimes(path.c_str(), before_epoch), 0);
    ASSERT_TRUE(pick({path}));
    auto text = local_files::get_local_file_metadata(path, grants);
    ASSERT_TRUE(text);
    // The whole record is compared as text, which fixes the order of its keys.
    EXPECT_EQ(*text, "{\"path\":\"" + path +
                         "\",\"name\":\"old.csv\",\"mediaType\":\"text/csv\",\"size\":4,"
                         "\"lastModified\":0}");

    // 1700000000 seconds and 123999 microseconds give 1700000000123 milliseconds: the rest is cut
    // off, not rounded up to 124.
    const struct timeval later[2] = {{1700000000, 123999}, {1700000000, 123999}};
    ASSERT_EQ(::utimes(path.c_str(), later), 0);
    auto metadata = local_files::local_file_metadata(path, path);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->last_modified, 1700000000123u);

    // The first argument is the path to report and the second the one to look at, so the failure
    // comes from the second.
    auto missing = local_files::local_file_metadata("x", (root / "gone").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Metadata error: No such file or directory (os error 2)");
}

TEST_F(LocalFiles, PreviewLimitIsTenMebibytes) {
    // The limit is inclusive: a file of exactly 10 MiB passes and one byte more is refused. Sparse
    // files keep the test from writing 20 MiB to disk.
    const std::string exact = sparse_file("exact.bin", 10 * 1024 * 1024);
    const std::string over = sparse_file("over.bin", 10 * 1024 * 1024 + 1);
    const std::string empty = file("empty.txt");
    ASSERT_TRUE(pick({exact, over, empty}));

    auto preview = nlohmann::json::parse(read(exact, ReadMode::preview));
    EXPECT_EQ(preview["size"], 10 * 1024 * 1024);
    // 10,485,760 bytes make 3,495,254 groups of three, the last one padded, and so 13,981,016
    // characters.
    EXPECT_EQ(preview["base64"].get<std::string>().size(), 4u * ((10 * 1024 * 1024 + 2) / 3));
    EXPECT_EQ(read(over, ReadMode::preview), "File exceeds preview limit");

    // An empty file is a valid answer with empty content in both modes, not an error.
    auto nothing = nlohmann::json::parse(read(empty, ReadMode::preview));
    EXPECT_EQ(nothing["size"], 0);
    EXPECT_EQ(nothing["base64"], "");
    EXPECT_EQ(nlohmann::json::parse(read(empty))["base64"], "");
}

TEST_F(LocalFiles, WholeReadHasNoPreviewLimitButRefusesWhatThePageCannotTake) {
    // 11 MiB is above the preview limit, so the default mode must not apply it.
    const std::string large = file("large.bin", std::string(11 * 1024 * 1024, 'z'));
    // One byte past the 512 MiB limit. The file is sparse, so it needs no such room on disk.
    const std::string huge = sparse_file("huge.bin", 512LL * 1024 * 1024 + 1);
    ASSERT_TRUE(pick({large, huge}));
    auto whole = nlohmann::json::parse(read(large));
    EXPECT_EQ(whole["base64"].get<std::string>().size(), 4u * ((11 * 1024 * 1024 + 2) / 3));
    EXPECT_EQ(read(huge), "Read error: file is larger than the 512 MiB that can be read at once");
}

// The whole read encodes the file one buffer at a time straight into the answer: every byte value
// survives, whatever the size around the buffer's edges, and a file that changed size after its
// status was taken answers what the read saw (the size stays the status's).
TEST_F(LocalFiles, WholeReadEncodesTheFileAcrossItsBuffers) {
    // The buffer size is a multiple of 3, so a full buffer encodes without padding and the pieces
    // join into one valid Base64 text. This constant has to follow the reader's buffer, or the
    // sizes below no longer fall on its edges.
    constexpr std::size_t buffer = 3 * 256 * 1024;
    const auto content_of = [](std::size_t size) {
        std::string content(size, '\0');
        // Multiplying by 7, an odd number, runs through all 256 byte values, and index / 251
        // shifts the pattern as it goes. The first buffer starts with 0 and the second with 61, so
        // a buffer that is repeated, dropped or swapped shows up.
        for (std::size_t index = 0; index < size; ++index)
            content[index] = static_cast<char>((index * 7 + index / 251) & 0xFF);
        return content;
    };
    const auto decoded = [](const nlohmann::json& answer) {
        auto bytes = base::base64_decode(answer["base64"].get<std::string>());
        // A decoding error is returned as text, so the failed comparison prints the reason.
        return bytes ? std::string(bytes->begin(), bytes->end()) : "not Base64: " + bytes.error();
    };
    // Sizes 1, 2 and 3 end with two, one and no padding characters. The others stop just before,
    // on and just after a buffer's end, and the last needs a third, short buffer.
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, buffer - 1, buffer,
                             buffer + 1, 2 * buffer + 2}) {
        const std::string content = content_of(size);
        const std::string path = file("sized-" + std::to_string(size) + ".bin", content);
        ASSERT_TRUE(pick({path}));
        const auto answer = nlohmann::json::parse(read(path));
        EXPECT_EQ(answer["size"], size);
        EXPECT_EQ(decoded(answer), content) << size;
    }

    const std::string changing = file("changing.bin", content_of(buffer + 5));
    ASSERT_TRUE(pick({changing}));
    const struct {
        const char* change;
        std::string content_then;
    } cases[] = {{"shrank", "abcd"}, {"grew", content_of(2 * buffer + 7)}};
    for (const auto& c : cases) {
        // Restores the starting content for each case. The file is rewritten in place and not
        // replaced, so the grant still applies to it.
        file("changing.bin", content_of(buffer + 5));
        // The hook runs in the middle of the read and rewrites the file there, which makes the
        // race happen every time without threads.
        local_files::set_whole_read_hook(
            [&](const std::string&) { file("changing.bin", c.content_then); });
        const auto answer = nlohmann::json::parse(read(changing));
        // The hook is set through a free function and would outlast this test, and the lambda
        // refers to the current case, so it is cleared within the same round.
        local_files::set_whole_read_hook(nullptr);
        // The record answered with the content is that of the file read, not of the earlier look.
        EXPECT_EQ(answer["size"], c.content_then.size()) << c.change;
        EXPECT_EQ(decoded(answer), c.content_then) << c.change;
    }
}

// The window between the check of a picked path and its open: a directory on the path swapped
// for a link, or another file put in the checked one's place, must not reach the reader.
TEST_F(LocalFiles, OpenRefusesWhatChangedSinceTheCheck) {
    const std::string picked = file("dir/report.txt", "picked");
    file("other/report.txt", "secret");
    ASSERT_TRUE(pick({picked}));
    auto metadata = local_files::local_file_metadata(picked, picked);
    ASSERT_TRUE(metadata);
    // The control: with nothing changed, the path and its record open.
    ASSERT_TRUE(local_files::open_checked(picked, *metadata));

    fs::rename(root / "dir", root / "dir.old");
    fs::create_directory_symlink(root / "other", root / "dir");
    // The last part of the path is a regular file here and the link is its parent folder, so error
    // 40 shows that links are refused there too.
    auto through_link = local_files::open_checked(picked, *metadata);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "Too many levels of symbolic links (os error 40)");
    // Swapped before the read starts: the path now resolves elsewhere and is refused there.
    EXPECT_EQ(read(picked), "Select this file in the Zozivud picker first");

    fs::remove(root / "dir");
    fs::rename(root / "dir.old", root / "dir");
    // The new file is written beside the old one and renamed over it. The path is the same and
    // free of links, so what gives it away is that it no longer matches the record taken earlier,
    // reported as error 116.
    file("replacement", "another file");
    fs::rename(root / "replacement", picked);
    auto replaced = local_files::open_checked(picked, *metadata);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "Stale file handle (os error 116)");
}

TEST(LocalFileText, LossyUtf8ReplacesEachMaximalInvalidPart) {
    // A cut-off but valid start such as E2 82 is replaced as one unit, while bytes that cannot
    // belong together are replaced one by one. ED A0 80 would encode a surrogate, which UTF-8
    // forbids, so it gives three replacements. Some literals are split because a hex escape would
    // take a following 'b' or 'A' as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xFF\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(local_files::lossy_utf8(bytes), text);
}

} // namespace
