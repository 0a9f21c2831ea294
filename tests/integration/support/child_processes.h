#pragma once
// Children for the tests of spawning and process groups: a /bin/sh command, its output read
// whole or by line, a scratch folder, and a wait for a condition.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/descriptor.h"
#include "base/spawn.h"

namespace test_support {

// Everything the child writes until it closes its end; a failed read fails the test.
inline std::string read_all(int descriptor) {
    base::Result<std::string> out = base::read_to_end(descriptor);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? std::move(*out) : std::string();
}

inline std::string read_line(int descriptor) {
    std::string line;
    char byte;
    while (::read(descriptor, &byte, 1) == 1 && byte != '\n')
        line.push_back(byte);
    return line;
}

inline base::process::Command
shell(std::string script,
      base::process::ProcessGroup group = base::process::ProcessGroup::Inherit) {
    base::process::Command command;
    command.program = "/bin/sh";
    command.arguments = {"-c", std::move(script)};
    command.group = group;
    return command;
}

// Runs `command` with its output captured; returns the output and the exit status.
inline std::pair<std::string, base::process::ExitStatus> run(base::process::Command command) {
    command.standard_output = base::process::Stdio::pipe();
    auto spawned = base::process::spawn(command);
    if (!spawned.ok()) {
        ADD_FAILURE() << spawned.error();
        return {"", base::process::ExitStatus::exited(-1)};
    }
    std::string output = read_all(spawned->standard_output.get());
    auto status = spawned->child.wait();
    EXPECT_TRUE(status.ok());
    return {output, status.value_or(base::process::ExitStatus::exited(-1))};
}

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kesh-platform-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
}

// Waits until `condition` holds, up to 5 s.
template <class Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace test_support
