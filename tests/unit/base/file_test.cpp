#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using base::ErrorKind;

namespace {

class BoundedRead : public ::testing::Test {
protected:
    void SetUp() override {
        m_directory = fs::temp_directory_path() / ("bounded-read-" + base::Uuid::new_v4().simple());
        fs::create_directories(m_directory);
    }
    void TearDown() override { fs::remove_all(m_directory); }

    fs::path m_directory;
};

TEST_F(BoundedRead, ReadsUpToTheLimitAndNoFurther) {
    const auto path = m_directory / "file";
    test_support::write_file(path, std::string(8, 'x'));
    EXPECT_EQ(base::read_bounded_file(path, 8).value(), std::string(8, 'x'));

    const auto over = base::read_bounded_file(path, 7);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error_kind(), ErrorKind::too_large);

    test_support::write_file(path, "");
    EXPECT_EQ(base::read_bounded_file(path, 0).value(), "");
}

// Each refusal carries the kind its callers decide by, and an OS refusal its number.
TEST_F(BoundedRead, RefusesWhatIsNotAPlainRegularFile) {
    const auto target = m_directory / "target";
    test_support::write_file(target, "content");
    fs::create_symlink(target, m_directory / "link");
    ASSERT_EQ(::mkfifo((m_directory / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        ErrorKind kind;
        int number;
    };
    const Case cases[] = {
        {"missing", ErrorKind::os, ENOENT},
        {"link", ErrorKind::os, ELOOP},
        // A FIFO without a writer would block a plain open; it is refused without waiting.
        {"fifo", ErrorKind::invalid_input, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = base::read_bounded_file(m_directory / c.name, 64);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error_kind(), c.kind);
        EXPECT_EQ(result.failure().os_error_number, c.number);
    }
    const auto directory = base::read_bounded_file(m_directory, 64);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), base::os_error_text(EISDIR));

    EXPECT_EQ(base::read_bounded_file(m_directory / "link", 64, base::FollowLinks::yes).value(),
              "content");
}

TEST_F(BoundedRead, OpensAreCloseOnExecAndOwnedOnce) {
    auto opened = base::open_file(m_directory, O_RDONLY | O_DIRECTORY, base::FollowLinks::no);
    ASSERT_TRUE(opened);
    base::UniqueFd file = std::move(opened).value();
    const int descriptor = file.get();
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);

    base::UniqueFd moved = std::move(file);
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(moved.get(), descriptor);
    moved.reset();
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(ErrorKinds, OsErrorsKeepTheirNumberAndPlainFailuresHaveNoKind) {
    const base::Result<void> os = base::os_error_with_context("opening", EACCES);
    EXPECT_EQ(os.error_kind(), ErrorKind::os);
    EXPECT_EQ(os.failure().os_error_number, EACCES);
    EXPECT_EQ(os.error(), "opening: " + base::os_error_text(EACCES));

    const base::Result<int> plain = base::fail("text");
    EXPECT_EQ(plain.error_kind(), ErrorKind::other);
    EXPECT_EQ(plain.failure().os_error_number, 0);

    const base::Result<int> kinded = base::fail(ErrorKind::refused, "no");
    EXPECT_EQ(kinded.error_kind(), ErrorKind::refused);
    EXPECT_EQ(kinded.error(), "no");
}

} // namespace
