#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/beneath.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "support/open_watch.h"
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

class RegularOpen : public BoundedRead {};

// Every way base opens a file for its content judges the kind first, through a handle that
// opens nothing: a device or a FIFO (with a reader, so that an open for writing would succeed)
// is refused and never opened, also through a link and below a directory handle.
TEST_F(RegularOpen, NeverOpensADeviceOrAFifo) {
    if (!test_support::make_device_like(m_directory / "device", "/dev/null"))
        GTEST_SKIP() << "making a device node needs root";
    ASSERT_EQ(::mkfifo((m_directory / "fifo").c_str(), 0600), 0);
    const base::UniqueFd reader(
        ::open((m_directory / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    fs::create_symlink("device", m_directory / "device-link");
    const base::UniqueFd directory(::open(m_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    test_support::OpenWatch watch;
    watch.watch(m_directory / "device");
    watch.watch(m_directory / "fifo");

    using Open = std::function<base::Result<base::UniqueFd>(const std::string& name)>;
    const auto beneath = [&](int flags, base::Links links, base::Resolution resolution) -> Open {
        return [=, &directory](const std::string& name) {
            return base::open_regular_beneath(directory.get(), {name}, flags, 0666, links,
                                              resolution);
        };
    };
    const auto by_path = [&](int flags, base::FollowLinks follow) -> Open {
        return [=, this](const std::string& name) {
            return base::open_regular_file(m_directory / name, flags, follow, 0666);
        };
    };
    const struct {
        const char* what;
        Open open;
    } opens[] = {
        {"read", by_path(O_RDONLY, base::FollowLinks::yes)},
        {"write", by_path(O_WRONLY | O_CREAT | O_TRUNC, base::FollowLinks::yes)},
        {"append", by_path(O_WRONLY | O_CREAT | O_APPEND, base::FollowLinks::no)},
        {"read beneath", beneath(O_RDONLY, base::Links::follow, base::Resolution::automatic)},
        {"write beneath", beneath(O_WRONLY | O_CREAT | O_TRUNC, base::Links::all_but_last,
                                  base::Resolution::automatic)},
        {"read walked", beneath(O_RDONLY, base::Links::follow, base::Resolution::component_walk)},
        {"write walked", beneath(O_WRONLY | O_CREAT | O_APPEND, base::Links::all_but_last,
                                 base::Resolution::component_walk)},
    };
    for (const auto& open : opens) {
        for (const char* name : {"device", "fifo"}) {
            SCOPED_TRACE(std::string(open.what) + " " + name);
            const auto opened = open.open(name);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), "not a regular file");
        }
    }
    EXPECT_EQ(
        base::read_bounded_file(m_directory / "device-link", 64, base::FollowLinks::yes).error(),
        "not a regular file");
    EXPECT_FALSE(watch.opened());
}

TEST_F(RegularOpen, CreatesOrOpensTheFileThatWasLookedAt) {
    const auto write = [](const fs::path& path, int flags, base::FollowLinks follow,
                          const std::string& bytes) -> base::Result<void> {
        base::UniqueFd file =
            KESH_TRY(base::open_regular_file(path, O_WRONLY | flags, follow, 0600));
        return base::write_all(file.get(), bytes);
    };
    const fs::path file = m_directory / "file";
    ASSERT_TRUE(write(file, O_CREAT | O_TRUNC, base::FollowLinks::yes, "first"));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600 & ~[] {
                  const mode_t mask = ::umask(0);
                  ::umask(mask);
                  return mask;
              }()));
    ASSERT_TRUE(write(file, O_CREAT | O_APPEND, base::FollowLinks::yes, "+more"));
    EXPECT_EQ(test_support::read_file(file), "first+more");
    ASSERT_TRUE(write(file, O_TRUNC, base::FollowLinks::no, "new"));
    EXPECT_EQ(test_support::read_file(file), "new");

    // A dangling link is created through, as open(2) does; refused where links are.
    fs::create_symlink("created", m_directory / "dangling");
    ASSERT_TRUE(write(m_directory / "dangling", O_CREAT | O_TRUNC, base::FollowLinks::yes, "x"));
    EXPECT_EQ(test_support::read_file(m_directory / "created"), "x");
    fs::create_symlink("file", m_directory / "link");
    const auto refused = write(m_directory / "link", O_CREAT | O_TRUNC, base::FollowLinks::no, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure().os_error_number, ELOOP);
    EXPECT_EQ(test_support::read_file(file), "new");
    EXPECT_EQ(write(m_directory, O_CREAT, base::FollowLinks::yes, "").failure().os_error_number,
              EISDIR);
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
