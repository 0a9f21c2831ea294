// Where a seccomp filter refuses openat2 with EPERM (as container runtimes that do not know the
// call do), confined writes fall back to the component walk on their own and stay confined, and
// reads of a picked file still refuse links on its path. The filter is installed on one thread
// only: seccomp filters and no_new_privs belong to the thread that sets them, so the rest of the
// test process is untouched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "desktop_files/file_write.h"
#include "local_files/local_files.h"

namespace {

namespace fs = std::filesystem;

// Every openat2 of this thread fails with EPERM; everything else is allowed.
bool refuse_openat2_on_this_thread() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(ConfinedWriteFallback, SeccompRefusalOfOpenat2FallsBackToTheWalk) {
    const fs::path base =
        fs::temp_directory_path() / ("kesh-file-fallback-" + std::to_string(getpid()));
    const fs::path root = base / "root";
    const fs::path outside = base / "outside";
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    fs::create_directories(outside);
    fs::create_directory_symlink("../b", root / "a" / "l");
    fs::create_directory_symlink(outside, root / "out");

    // A file the user picked, read without following links: the read walks the path too.
    std::ofstream(root / "b" / "picked") << "picked";
    fs::create_directory_symlink(root / "b", base / "via-link");
    local_files::SelectedLocalFiles grants;
    const std::string picked = fs::canonical(root / "b" / "picked").string();
    struct stat picked_status {};
    ASSERT_EQ(::stat(picked.c_str(), &picked_status), 0);
    const local_files::SelectedFile selected{picked, {picked_status.st_dev, picked_status.st_ino}};
    grants.insert(picked, selected.identity);

    std::string probe_error, followed, escaped, final_link, read_back, swapped;
    int probe_errno = 0;
    update::UpdateGate gate;
    std::thread filtered([&] {
        if (!refuse_openat2_on_this_thread()) {
            probe_error = "cannot install the seccomp filter";
            return;
        }
        open_how how{};
        how.flags = O_PATH;
        how.resolve = RESOLVE_BENEATH;
        if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) < 0)
            probe_errno = errno;
        const auto write = [&](const fs::path& path) {
            auto written = desktop_files::write_desktop_file(
                path.string(), root.string(), "data", desktop_files::WriteMode::replace, gate);
            return written ? std::string() : written.error();
        };
        followed = write(root / "a" / "l" / "new" / "f");
        escaped = write(root / "out" / "f");
        final_link = write(root / "a" / "l");

        auto metadata = local_files::picked_file_metadata(picked, selected);
        auto opened = metadata ? local_files::open_checked(picked, *metadata)
                               : base::Result<base::UniqueFd>(metadata.failure());
        if (opened) {
            char bytes[16] = {};
            read_back.assign(bytes,
                             std::max<ssize_t>(0, ::read(opened->get(), bytes, sizeof bytes)));
        } else {
            read_back = opened.error();
        }
        // The same file through a link on its path: refused, as with openat2.
        auto linked =
            metadata ? local_files::open_checked((base / "via-link" / "picked").string(), *metadata)
                     : base::Result<base::UniqueFd>(metadata.failure());
        swapped = linked ? std::string("opened") : std::string("refused");
    });
    filtered.join();

    ASSERT_EQ(probe_error, "");
    ASSERT_EQ(probe_errno, EPERM);
    EXPECT_EQ(followed, "");
    EXPECT_TRUE(fs::is_regular_file(root / "b" / "new" / "f"));
    EXPECT_EQ(escaped, "Mkdir error: Invalid cross-device link (os error 18)");
    EXPECT_EQ(final_link, "Open error: Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_back, "picked");
    EXPECT_EQ(swapped, "refused");
    fs::remove_all(base);
}

} // namespace
