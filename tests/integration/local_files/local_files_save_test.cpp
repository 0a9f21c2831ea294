// A report save on a file system that fills up during the write: the old report stays whole and
// no temporary file stays behind. The full disk is a file-size limit (RLIMIT_FSIZE with SIGXFSZ
// ignored, so the write fails with EFBIG as on a full disk) in a child process, which needs no
// mount rights and leaves the test process's own limits alone.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "local_files/report_saving.h"

namespace {

namespace fs = std::filesystem;

std::string content_of(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

TEST(LocalFilesSave, FullDiskLeavesTheOldReportWhole) {
    std::string pattern = (fs::temp_directory_path() / "kesh-save-full-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder(pattern);
    const fs::path report = folder / "report.pdf";
    const std::string old_content(10000, 'o');
    std::ofstream(report, std::ios::binary) << old_content;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        auto written =
            local_files::write_report_atomically(report.string(), std::string(64 * 1024, 'n'));
        if (written)
            ::_exit(4);
        ::_exit(written.error() == "File too large (os error 27)" ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit, 4: the write succeeded, 5: another error";

    EXPECT_EQ(content_of(report), old_content);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++entries;
        EXPECT_EQ(entry.path(), report);
    }
    EXPECT_EQ(entries, 1u);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace
