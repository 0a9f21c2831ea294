#pragma once
// Seeing whether a file was opened. Opening a device or a FIFO acts on it, so tests of code that
// must never open one watch it: inotify reports IN_OPEN for every open that succeeds, of any
// kind of file, and nothing for an O_PATH handle, which opens nothing. The report is queued
// before the open returns, so no waiting is involved.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"

namespace test_support {

class OpenWatch {
public:
    OpenWatch() : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_TRUE(m_inotify.valid());
    }

    // Watches the file at `path` (its inode: every hard link to it, every later name).
    void watch(const std::filesystem::path& path) {
        EXPECT_GE(::inotify_add_watch(m_inotify.get(), path.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0)
            << path;
    }

    // Whether a watched file was opened since the last call.
    bool opened() {
        bool any = false;
        alignas(inotify_event) char buffer[4096];
        while (::read(m_inotify.get(), buffer, sizeof buffer) > 0)
            any = true;
        return any;
    }

private:
    base::UniqueFd m_inotify;
};

// A character device at `path` with the numbers of the system's `like` (/dev/null, say, whose
// opening acts on nothing), made with mknod, which needs root. False when the system does not let
// us make one.
inline bool make_device_like(const std::filesystem::path& path, const char* like) {
    struct stat status {};
    return ::stat(like, &status) == 0 && S_ISCHR(status.st_mode) &&
           ::mknod(path.c_str(), S_IFCHR | 0600, status.st_rdev) == 0;
}

} // namespace test_support
