/*
 * Checks the descriptor helpers against real pipes, signals and files: reading, polling,
 * duplicating, looking up an account and opening a path without following links. Pipes serve as
 * streams whose state the test controls: bytes are written first, and closing the writer brings
 * the end of the stream. The tests insist on telling data, "nothing yet", end and error apart, and
 * on the system's error number reaching the caller. Where a helper has to wait for a peer or
 * survive interruption, a second thread plays the other side.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/account.h"
#include "base/beneath.h"
#include "base/descriptor.h"
#include "base/file.h"
#include "base/uuid.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using base::ErrorKind;
using namespace std::chrono_literals;

namespace {

// Each end is owned and closes with the struct. Resetting the writer early is how a test ends the
// stream, provided no duplicate of that end is still open.
struct Pipe {
    base::UniqueFd reader;
    base::UniqueFd writer;
};

Pipe make_pipe() {
    int ends[2];
    // ASSERT_EQ cannot be used here, because it returns without a value and this function must
    // return one.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {base::UniqueFd(ends[0]), base::UniqueFd(ends[1])};
}

// What one reading function gave: the bytes, "nothing yet" for a would-block answer, or the
// error's kind and number.
struct Outcome {
    std::optional<std::string> bytes;
    ErrorKind kind = ErrorKind::other;
    int number = 0;
};

// On success the kind and number keep their defaults, so they mean something only when bytes is
// empty.
Outcome from(const base::Result<std::string>& result) {
    if (result)
        return {*result};
    return {std::nullopt, result.error_kind(), result.failure().os_error_number};
}

// Takes only the counted bytes, because the buffer is shared between cases and may still hold an
// earlier case's data behind them.
Outcome from_count(const base::Result<std::size_t>& result, const char* buffer) {
    if (result)
        return {std::string(buffer, *result)};
    return {std::nullopt, result.error_kind(), result.failure().os_error_number};
}

// Each reader over a pipe as a case sets it up: the bytes waiting in it, whether its writer is
// still open (so the end of the stream has not come) and whether its reading end is non-blocking.
TEST(DescriptorReads, EachReaderKeepsItsMeaning) {
    struct Case {
        const char* name;
        std::string waiting;
        bool writer_open;
        bool nonblocking;
        // A common signature lets readers with different parameters and result types share one
        // table.
        std::function<Outcome(int)> read;
        std::optional<std::string> bytes; // nullopt: an error of `number` is expected
        int number;
    };
    char buffer[16];
    const auto some = [&](int descriptor) {
        return from_count(base::read_some(descriptor, buffer, sizeof buffer), buffer);
    };
    // Asks for 5 bytes although the buffer holds 16, so "abcdefg" has to come back as "abcde".
    const auto full = [&](int descriptor) {
        return from_count(base::read_full(descriptor, buffer, 5), buffer);
    };
    const auto up_to = [](std::size_t limit) {
        // The limit is captured by value because the returned function outlives this call.
        return [limit](int descriptor) { return from(base::read_up_to(descriptor, limit)); };
    };
    // The bounded reader returns up to limit + 1 bytes, so a caller can tell "too long" from
    // "exactly at the limit": with limit 2, "abcdef" gives "abc", and with limit 0, "abc" gives
    // "a". Those two cases keep the writer open, so a reader that waited for the end of the stream
    // would hang.
    const Case cases[] = {
        {"one read gives what is there", "abc", true, false, some, "abc", 0},
        {"one read at the end of the stream gives nothing", "", false, false, some, "", 0},
        {"nothing yet on a non-blocking pipe is EAGAIN", "", true, true, some, std::nullopt,
         EAGAIN},
        {"a full buffer stops short only at the end", "abcdefg", false, false, full, "abcde", 0},
        {"a short stream fills what it can", "abc", false, false, full, "abc", 0},
        {"a bounded read stops one byte past the limit", "abcdef", true, false, up_to(2), "abc", 0},
        {"a bounded read of less than the limit reads to the end", "abc", false, false, up_to(10),
         "abc", 0},
        {"an empty stream is empty", "", false, false, up_to(10), "", 0},
        {"a bounded read never waits once past the limit", "abc", true, false, up_to(0), "a", 0},
        {"the end of a stream comes from its closed peer", "abc", false, false,
         [](int descriptor) { return from(base::read_to_end(descriptor)); }, "abc", 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Pipe pipe = make_pipe();
        // The write comes before any read on the same thread, so the waiting text has to fit into
        // the pipe's own buffer.
        ASSERT_TRUE(base::write_all(pipe.writer.get(), test.waiting));
        // Bytes already written stay readable after the writer closes; the end of the stream comes
        // behind them.
        if (!test.writer_open)
            pipe.writer.reset();
        if (test.nonblocking) {
            ASSERT_TRUE(base::set_nonblocking(pipe.reader.get()));
        }
        const Outcome outcome = test.read(pipe.reader.get());
        EXPECT_EQ(outcome.bytes, test.bytes);
        if (!test.bytes) {
            EXPECT_EQ(outcome.kind, ErrorKind::os);
            EXPECT_EQ(outcome.number, test.number);
        }
    }
}

TEST(DescriptorReads, ReadAvailableTellsNothingYetFromTheEnd) {
    Pipe pipe = make_pipe();
    ASSERT_TRUE(base::set_nonblocking(pipe.reader.get()));
    char buffer[8];
    // The answer has three layers: the result holds an error or an optional, an empty optional
    // means nothing yet, and a count of zero means the end.
    auto nothing = base::read_available(pipe.reader.get(), buffer, sizeof buffer);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    ASSERT_TRUE(base::write_all(pipe.writer.get(), "xy"));
    auto two = base::read_available(pipe.reader.get(), buffer, sizeof buffer);
    ASSERT_TRUE(two && *two);
    EXPECT_EQ(**two, 2u);

    // The pipe was drained above, so closing the writer leaves only the end of the stream to
    // report.
    pipe.writer.reset();
    auto end = base::read_available(pipe.reader.get(), buffer, sizeof buffer);
    ASSERT_TRUE(end && *end);
    EXPECT_EQ(**end, 0u);
}

// A stream longer than one internal buffer arrives whole, written by a peer while it is read.
TEST(DescriptorReads, ReadToEndCollectsAStreamWrittenMeanwhile) {
    Pipe pipe = make_pipe();
    // 300 KiB exceeds a pipe's default capacity on Linux (64 KiB), so the writer would block
    // forever without a reader running at the same time; hence the thread.
    std::string content(300 * 1024, '\0');
    for (std::size_t index = 0; index < content.size(); ++index)
        content[index] = static_cast<char>('a' + index % 26);
    std::thread writer([&] {
        (void)base::write_all(pipe.writer.get(), content);
        // This ends the stream. Without it read_to_end would wait forever and the join would not
        // be reached.
        pipe.writer.reset();
    });
    auto read = base::read_to_end(pipe.reader.get());
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, content);
}

// The system's error reaches the caller with its kind and number, also below a prefix.
TEST(DescriptorReads, ErrorsKeepTheirNumberThroughAPrefix) {
    char buffer[4];
    // -1 is never an open descriptor, so the system answers EBADF, number 9 on Linux.
    auto failed = base::read_some(-1, buffer, sizeof buffer);
    ASSERT_FALSE(failed);
    const base::Error prefixed = base::with_prefix("Read error: ", std::move(failed).take_error());
    EXPECT_EQ(prefixed.kind, ErrorKind::os);
    EXPECT_EQ(prefixed.os_error_number, EBADF);
    EXPECT_TRUE(prefixed.message.starts_with("Read error: Bad file descriptor (os error 9)"));

    EXPECT_EQ(base::duplicate(-1).failure().os_error_number, EBADF);
    EXPECT_EQ(base::set_nonblocking(-1).failure().os_error_number, EBADF);
}

TEST(DescriptorPoll, AnswersReadinessOrTheTimeRunningOut) {
    struct Case {
        const char* name;
        std::string waiting;
        bool writer_open;
        // Number of entries that are ready, not of bytes; with one entry it is 0 or 1, and 0 means
        // that the time ran out.
        std::size_t ready;
    };
    const Case cases[] = {
        {"data waiting", "x", true, 1},
        {"a closed peer is ready (the end of the stream)", "", false, 1},
        {"nothing before the deadline", "", true, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Pipe pipe = make_pipe();
        ASSERT_TRUE(base::write_all(pipe.writer.get(), test.waiting));
        if (!test.writer_open)
            pipe.writer.reset();
        // Only POLLIN is asked for, but poll reports a hang-up regardless, which is how the closed
        // peer counts as ready.
        pollfd entry{pipe.reader.get(), POLLIN, 0};
        auto ready = base::poll_for(std::span(&entry, 1), 20ms);
        ASSERT_TRUE(ready);
        EXPECT_EQ(*ready, test.ready);
    }
}

// A signal that interrupts the wait is no error: the wait goes on and ends as it would have.
TEST(DescriptorPoll, SignalsDoNotEndTheWaitWithAnError) {
    struct sigaction action {};
    // The handler does nothing but has to exist: by default SIGUSR1 would end the process, and an
    // ignored signal would not interrupt the wait.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe = make_pipe();
    // Cleared only after the answer is stored, so the signals go on for the whole wait.
    std::atomic<bool> waiting{true};
    std::optional<base::Result<std::size_t>> answer;
    std::thread waiter([&] {
        pollfd entry{pipe.reader.get(), POLLIN, 0};
        answer.emplace(base::poll_for(std::span(&entry, 1), 200ms));
        waiting = false;
    });
    const pthread_t thread = waiter.native_handle();
    // A signal arrives about every 2 ms until the 200 ms wait is over. A wait that began again
    // with the full 200 ms after each one would never end, so the time left has to be carried
    // over. The thread is joined only after this loop, which keeps its handle valid for
    // pthread_kill.
    while (waiting) {
        ::pthread_kill(thread, SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "");
    // Nothing was written and the writer is still open, so the wait can only end by running out of
    // time.
    EXPECT_EQ(**answer, 0u);
}

TEST(DescriptorSettings, DuplicatesAreCloseOnExecAboveTheLowestNumber) {
    Pipe pipe = make_pipe();
    // The second argument is the lowest number the copy may get; the system picks the first free
    // one from there, so 20 or above.
    auto copy = base::duplicate(pipe.writer.get(), 20);
    ASSERT_TRUE(copy);
    EXPECT_GE(copy->get(), 20);
    // Close-on-exec belongs to the single descriptor and is not inherited by a copy, so it has to
    // be set on the copy itself.
    EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);
    // The copy writes into the same pipe.
    ASSERT_TRUE(base::write_all(copy->get(), "z"));
    char byte = 0;
    EXPECT_EQ(base::read_some(pipe.reader.get(), &byte, 1).value(), 1u);
    EXPECT_EQ(byte, 'z');

    ASSERT_TRUE(base::set_nonblocking(pipe.reader.get()));
    EXPECT_TRUE(::fcntl(pipe.reader.get(), F_GETFL) & O_NONBLOCK);
}

TEST(AccountRecord, FindsTheCurrentUserAndRefusesAnUnknownId) {
    // Needs the user running the tests to have an account entry on the machine.
    auto own = base::account_record(::getuid());
    ASSERT_TRUE(own) << own.error();
    EXPECT_FALSE(own->name.empty());

    // The largest id short of (uid_t)-1, which means "no change" to some calls.
    auto missing = base::account_record(static_cast<uid_t>(-2));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error_kind(), ErrorKind::not_found);
}

// Lays out one real file and two ways to it through links: "linked" stands for the directory
// "real", and "real/link" stands for the file. Both lead to existing content, so an ordinary open
// would succeed and only the refusal of links can fail them.
class LinkFreeOpen : public ::testing::Test {
protected:
    void SetUp() override {
        m_directory = fs::temp_directory_path() / ("link-free-" + base::Uuid::new_v4().simple());
        fs::create_directories(m_directory / "real");
        test_support::write_file(m_directory / "real" / "file", "content");
        fs::create_directory_symlink(m_directory / "real", m_directory / "linked");
        fs::create_symlink(m_directory / "real" / "file", m_directory / "real" / "link");
    }
    void TearDown() override { fs::remove_all(m_directory); }

    fs::path m_directory;
};

TEST_F(LinkFreeOpen, RefusesALinkInAnyComponent) {
    struct Case {
        std::string path;
        int number; // 0: opens
    };
    const std::string root = m_directory.string();
    // The root is part of each absolute path, so the first case opens only if the temporary
    // directory's own path contains no link. The link is the last component in "real/link" and a
    // middle one in "linked/file"; both give ELOOP. Paths that are unusable in themselves give
    // ENOENT instead.
    const Case cases[] = {
        {root + "/real/file", 0},
        {root + "/real/link", ELOOP},
        {root + "/linked/file", ELOOP},
        {"real/file", ENOENT},                        // not absolute
        {root + std::string(1, '\0') + "/x", ENOENT}, // a NUL byte names no file
        {"", ENOENT},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path);
        auto opened = base::open_without_links(test.path, O_RDONLY);
        if (test.number == 0) {
            ASSERT_TRUE(opened) << opened.error();
            // Reading the content shows that the descriptor refers to the intended file, not
            // merely that something opened.
            EXPECT_EQ(base::read_to_end(opened->get()).value(), "content");
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.failure().os_error_number, test.number);
        }
    }
}

} // namespace
