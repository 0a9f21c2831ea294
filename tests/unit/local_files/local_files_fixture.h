#pragma once
// A temporary folder per test and a scripted dialog service that stands in for the native
// choosers.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "local_files/file_dialogs.h"

namespace local_files_test {

class ScriptedDialogs final : public local_files::FileDialogs {
public:
    std::vector<std::vector<local_files::ChosenEntry>> open_answers;
    std::optional<local_files::ChosenEntry> save_answer;
    int opened = 0;
    std::string last_proposed_name;
    std::optional<std::string> last_start_folder;
    // Called while a dialog is "open", to look at the world from there.
    std::function<void()> while_open;

    std::vector<local_files::ChosenEntry> open_files() override {
        ++opened;
        if (while_open)
            while_open();
        if (open_answers.empty())
            return {};
        auto answer = open_answers.front();
        open_answers.erase(open_answers.begin());
        return answer;
    }
    std::optional<local_files::ChosenEntry>
    save_file(const std::string& proposed_name,
              const std::optional<std::string>& start_folder) override {
        ++opened;
        last_proposed_name = proposed_name;
        last_start_folder = start_folder;
        if (while_open)
            while_open();
        return save_answer;
    }
};

class TemporaryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kesh-local-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Canonical from the start, so expectations can name canonical paths directly.
        root = std::filesystem::canonical(pattern);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string file(const std::string& name, const std::string& content = "") {
        const auto path = root / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // A file of `size` bytes that takes no room on disk.
    std::string sparse_file(const std::string& name, off_t size) {
        const std::string path = file(name);
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    }

    std::filesystem::path root;
};

inline std::string test_read(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline mode_t umask_now() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace local_files_test
