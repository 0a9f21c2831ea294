/*
 * Exercises replacing a file as a whole and creating it at most once, against a real directory.
 * Each test gets a new, uniquely named directory that the fixture makes before the body and
 * deletes afterwards, so listing it shows just what the test and the calls under test left there.
 * The checks look at the returned result as well as the disk: content, stray names, link targets
 * and permission bits. Error texts are compared literally and carry Linux error numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "base/atomic_file.h"

namespace fs = std::filesystem;
namespace atomic_file = base::atomic_file;

namespace {

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_directory = fs::temp_directory_path() / ("atomic-file-" + base::Uuid::new_v4().simple());
        fs::create_directories(m_directory);
    }
    void TearDown() override { fs::remove_all(m_directory); }

    std::string read(const fs::path& path) {
        // A file that cannot be opened reads as an empty string, so comparing with non-empty text
        // also catches a missing file.
        std::ifstream stream(path, std::ios::binary);
        std::stringstream content;
        content << stream.rdbuf();
        return content.str();
    }

    // Every entry of the directory except `keep`: a leftover temporary file shows up here.
    std::vector<std::string> others(const std::string& keep) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_directory))
            if (entry.path().filename() != keep)
                names.push_back(entry.path().filename());
        return names;
    }

    fs::path m_directory;
};

TEST_F(AtomicFile, ReplaceCreatesAndOverwritesLeavingNoTemporary) {
    fs::path target = m_directory / "state.json";
    ASSERT_TRUE(atomic_file::replace(target, "first"));
    EXPECT_EQ(read(target), "first");
    ASSERT_TRUE(atomic_file::replace(target, "second, longer"));
    EXPECT_EQ(read(target), "second, longer");
    EXPECT_TRUE(others("state.json").empty());
}

TEST_F(AtomicFile, TemporaryNameUsesPrefixUuidAndSuffix) {
    base::Uuid id = base::Uuid::new_v4();
    // The id is passed in, so the whole name can be predicted; the nullopt leaves the name
    // description without an id of its own.
    EXPECT_EQ(atomic_file::temporary_path(m_directory / "keep-awake.json",
                                          {".keep-awake-", ".tmp", std::nullopt}, id),
              m_directory / (".keep-awake-" + id.hyphenated() + ".tmp"));
    // With a default name the prefix comes from the target: "state.json" gives ".state.json-",
    // then the id and ".tmp".
    EXPECT_EQ(atomic_file::temporary_path(m_directory / "state.json", {}, id),
              m_directory / (".state.json-" + id.hyphenated() + ".tmp"));
}

TEST_F(AtomicFile, CreateIfAbsentNeverReplaces) {
    fs::path target = m_directory / "environment-id";
    ASSERT_EQ(atomic_file::create_if_absent(target, "winner").value(),
              atomic_file::CreateOutcome::created);
    // Losing to an existing entry is a successful result with its own outcome, not an error, so
    // value() is valid here.
    ASSERT_EQ(atomic_file::create_if_absent(target, "loser").value(),
              atomic_file::CreateOutcome::already_exists);
    EXPECT_EQ(read(target), "winner");
    EXPECT_TRUE(others("environment-id").empty());

    // A symbolic link, even a dangling one, is an existing entry too.
    fs::path link = m_directory / "link";
    fs::create_symlink(m_directory / "nowhere", link);
    EXPECT_EQ(atomic_file::create_if_absent(link, "x").value(),
              atomic_file::CreateOutcome::already_exists);
    // fs::exists follows links, so this shows that nothing was created through the dangling one.
    EXPECT_FALSE(fs::exists(m_directory / "nowhere"));
}

TEST_F(AtomicFile, FailuresReportTheSystemErrorAndRemoveTheTemporary) {
    // Renaming a file over a directory fails after the temporary was written and synced.
    fs::create_directory(m_directory / "occupied");
    base::Result<void> replaced = atomic_file::replace(m_directory / "occupied", "x");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(others("occupied").empty());

    // A directory that is a file: the temporary cannot even be created.
    std::ofstream(m_directory / "plain") << "x";
    base::Result<void> nested = atomic_file::replace(m_directory / "plain" / "state.json", "x");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "Not a directory (os error 20)");

    // A temporary name already taken (here by a symbolic link) is never followed or reused.
    base::Uuid id = base::Uuid::new_v4();
    // Fixing the id fixes the temporary name to ".t-" plus the id, which lets the next line occupy
    // it beforehand.
    atomic_file::TemporaryName name{".t-", "", id};
    fs::create_symlink(m_directory / "victim", m_directory / (".t-" + id.hyphenated()));
    base::Result<void> taken = atomic_file::replace(m_directory / "state.json", "x", name);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "File exists (os error 17)");
    EXPECT_FALSE(fs::exists(m_directory / "victim"));
    EXPECT_FALSE(fs::exists(m_directory / "state.json"));
}

TEST_F(AtomicFile, ModeAppliesBeforeTheUmask) {
    fs::path target = m_directory / "private";
    // 0600 has no group or other bits, so a usual umask such as 022 takes nothing away and the
    // exact mode can be compared.
    ASSERT_TRUE(atomic_file::replace(target, "x", {}, 0600));
    struct stat status;
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

} // namespace
