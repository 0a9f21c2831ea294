/*
 * Exercises get_environment_id() against real directory entries: it creates an id file on the
 * first call, reads it afterwards, and refuses content or file types it cannot accept. The tests
 * put an entry in place, call the function, then check the answer as well as what is left on disk,
 * since a refused entry must survive unchanged. Counting the directory's entries reveals leftover
 * temporary files. The last test lets several threads make the first call together and expects a
 * single id.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "base/uuid.h"
#include "diagnostics/environment_identity.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using diagnostics::get_environment_id;

namespace {

// Gives each test its own folder under a fresh UUID. The data directory is only named, not
// created, so a test that calls get_environment_id() straight away also checks that missing
// directories are made.
class EnvironmentIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("environment-id-" + base::Uuid::new_v4().simple());
        m_directory = m_root / "com.kesh.zarariza";
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path id_file() const { return m_directory / "environment-id"; }

    // Creates the directory on demand, because tests may plant a file before the function has run
    // once.
    void write_id_file(const std::string& content) {
        fs::create_directories(m_directory);
        test_support::write_file(id_file(), content);
    }

    std::string read_id_file() const { return test_support::read_file(id_file()); }

    // A correct outcome leaves exactly one entry, the id file or whatever stands in its place.
    std::size_t entries() const { return test_support::entry_count(m_directory); }

    fs::path m_root;
    fs::path m_directory;
};

TEST_F(EnvironmentIdentity, FirstCallCreatesTheFileAndLaterCallsReadIt) {
    base::Result<std::string> first = get_environment_id(m_directory);
    ASSERT_TRUE(first) << first.error();
    // 32 hexadecimal digits and 4 hyphens make 36 characters; the newline stored in the file is
    // not part of the answer.
    EXPECT_EQ(first->size(), 36u);
    EXPECT_EQ(base::Uuid::parse(*first)->version(), 4u);

    std::string stored = read_id_file();
    EXPECT_EQ(stored, *first + "\n");
    EXPECT_EQ(entries(), 1u) << "no temporary file may remain";

    // The second call has to return the stored id and leave the file byte for byte as it was.
    EXPECT_EQ(get_environment_id(m_directory).value(), *first);
    EXPECT_EQ(read_id_file(), stored);

    // Deleting the file makes the next call create a new id.
    fs::remove(id_file());
    base::Result<std::string> fresh = get_environment_id(m_directory);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *first);
}

// Reading is lenient about spelling but the answer has one form, so callers can compare ids as
// plain text.
TEST_F(EnvironmentIdentity, AcceptedFormsAnswerHyphenatedLowerCaseWithoutRewriting) {
    const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const std::string content : {
             "67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}\n",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "\n\n  67e5504410b1426f9247bb680e5fe0c8 \t\n\n",
             "\xE3\x80\x80"
             "67e55044-10b1-426f-9247-bb680e5fe0c8\xC2\xA0", // Unicode white space
         }) {
        write_id_file(content);
        base::Result<std::string> id = get_environment_id(m_directory);
        ASSERT_TRUE(id) << content << ": " << id.error();
        EXPECT_EQ(*id, expected);
        // The file keeps its original spelling: normalising applies to the answer and does not
        // write back.
        EXPECT_EQ(read_id_file(), content);
    }
}

TEST_F(EnvironmentIdentity, InvalidContentIsAnsweredAndLeftInPlace) {
    // The first two rows parse as UUIDs but carry version 1 and version 0 where version 4 is
    // required. White space is trimmed before parsing, which is why a blank file reports the same
    // length 0 as an empty one. The position in the "not an id" message counts from 1.
    struct Case {
        std::string content;
        std::string error;
    } cases[] = {
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c8\n", "Invalid environment identity version"},
        {"00000000-0000-0000-0000-000000000000", "Invalid environment identity version"},
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"  \n", "invalid length: expected length 32 for simple format, found 0"},
        {"not an id", "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                      "[0-9a-fA-F-], found `n` at 1"},
        {"67e55044-10b1-426f", "invalid group count: expected 5, found 3"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8\xFF", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_id_file(c.content);
        base::Result<std::string> id = get_environment_id(m_directory);
        ASSERT_FALSE(id) << c.content;
        EXPECT_EQ(id.error(), c.error) << c.content;
        // Bad content is not replaced by a new id; the caller gets the error again until the file
        // is changed or removed.
        EXPECT_EQ(read_id_file(), c.content);
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(EnvironmentIdentity, FileSystemErrorsAreAnsweredWithTheSystemText) {
    // The id file is a directory: it exists, but reading it fails.
    fs::create_directories(id_file());
    base::Result<std::string> directory = get_environment_id(m_directory);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Is a directory (os error 21)");

    // The application data directory lies below a plain file: nothing can be created.
    fs::create_directories(m_root);
    std::ofstream(m_root / "plain") << "x";
    // The parent named plain is a regular file, so creating the data directory beneath it fails
    // with ENOTDIR (20).
    base::Result<std::string> below_file = get_environment_id(m_root / "plain" / "data");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");

    // A dangling symbolic link under the id file's name is neither followed nor replaced.
    fs::remove_all(m_directory);
    // The earlier step left a directory under the id file's name, so the folder is emptied before
    // the link can take that name.
    fs::create_directories(m_directory);
    fs::create_symlink(m_directory / "elsewhere", id_file());
    base::Result<std::string> dangling = get_environment_id(m_directory);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error(), "Too many levels of symbolic links (os error 40)");
    // An open that creates files and follows links would have made the link's target, so its
    // absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(m_directory / "elsewhere"));
    EXPECT_EQ(entries(), 1u);
}

// The read runs on the main thread: a file that never ends or never answers must be refused
// at once, and, like invalid content, left where it is.
TEST_F(EnvironmentIdentity, OddFilesAreRefusedWithoutBlockingOrFollowing) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    fs::create_directories(m_directory);
    const fs::path valid_elsewhere = m_root / "valid-id";
    test_support::write_file(valid_elsewhere, id);

    // Each row plants one kind of entry under the id file's name through its callable, which lets
    // the same loop check FIFOs, links and oversized files.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(id_file().c_str(), 0600), 0); },
         "the environment id file is not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", id_file()); },
         "Too many levels of symbolic links (os error 40)"},
        {"link to a valid id file", [&] { fs::create_symlink(valid_elsewhere, id_file()); },
         "Too many levels of symbolic links (os error 40)"},
        {"huge (sparse) file",
         [&] {
             // The file starts with a valid id and is then stretched to 2^32 bytes, 4 GiB, as a
             // hole that takes almost no disk space. Reading just the beginning and accepting it
             // would be wrong; the size has to refuse it.
             test_support::write_file(id_file(), id);
             fs::resize_file(id_file(), std::uintmax_t{1} << 32);
         },
         "the environment id file is larger than 4096 bytes"},
        {"one byte over the bound",
         [&] { test_support::write_file(id_file(), id + std::string(4096 - id.size() + 1, ' ')); },
         "the environment id file is larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's entry. For a link this removes the link and leaves its target,
        // and in the first round there is nothing to remove.
        fs::remove(id_file());
        c.make();
        // symlink_status() looks at the entry itself, so a link replaced by a regular file would
        // be noticed in the comparison after the call.
        const auto type = fs::symlink_status(id_file()).type();
        base::Result<std::string> answer = get_environment_id(m_directory);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(fs::symlink_status(id_file()).type(), type) << "the entry must be left alone";
        EXPECT_EQ(entries(), 1u);
    }

    // A file exactly at the bound is still read.
    fs::remove(id_file());
    // The 36 characters of the id and 4060 newlines make exactly 4096 bytes. The row above with
    // one more byte is refused, which pins the bound from both sides.
    test_support::write_file(id_file(), id + std::string(4096 - id.size(), '\n'));
    EXPECT_EQ(get_environment_id(m_directory).value(), id);
}

TEST_F(EnvironmentIdentity, RacingCallersAllAnswerTheWinner) {
    constexpr int callers = 8;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so the answers need no lock.
    std::vector<std::string> answers(callers);
    std::vector<std::thread> threads;
    for (int index = 0; index < callers; ++index)
        threads.emplace_back(
            [&, index] { answers[index] = get_environment_id(m_directory).value(); });
    // The answers may be read only after the threads have been joined.
    for (auto& thread : threads)
        thread.join();
    for (const auto& answer : answers)
        EXPECT_EQ(answer, answers.front());
    // The common answer must also be the stored one; a caller returning an id that lost the race
    // would hold a value no later call gives.
    EXPECT_EQ(read_id_file(), answers.front() + "\n");
    EXPECT_EQ(entries(), 1u);
}

} // namespace
