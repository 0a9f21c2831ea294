#pragma once
// A home of the test process's own: HOME, the XDG folders and a known SHELL in a fresh temporary
// folder, so that no test reads or writes the real user's files and every login shell a test
// starts runs only the system's profile and whatever profile a test writes into this HOME. The
// user's own login profile may start slow helpers that take locks; a shell killed while one runs
// would leave such a lock behind for every later login shell on the machine.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

class HermeticEnvironment {
public:
    // Sets the variables of this process. Call before any thread exists: setenv is not safe
    // beside threads that read the environment.
    HermeticEnvironment() {
        std::error_code error;
        std::string pattern =
            (std::filesystem::temp_directory_path(error) / "kesh-integration-XXXXXX").string();
        if (error || ::mkdtemp(pattern.data()) == nullptr)
            return;
        m_root = pattern;
        const struct {
            const char* variable;
            const char* folder;
        } folders[] = {
            {"HOME", "home"},
            {"XDG_CONFIG_HOME", "config"},
            {"XDG_DATA_HOME", "data"},
            {"XDG_CACHE_HOME", "cache"},
            {"XDG_STATE_HOME", "state"},
            {"XDG_RUNTIME_DIR", "runtime"},
        };
        for (const auto& entry : folders) {
            const auto path = m_root / entry.folder;
            // 0700: the runtime folder must be private, and none of them is anyone else's.
            if (::mkdir(path.c_str(), 0700) != 0 || ::setenv(entry.variable, path.c_str(), 1) != 0)
                return;
        }
        const char* shell = ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
        // Files a non-interactive shell would read besides the profile.
        if (::setenv("SHELL", shell, 1) != 0 || ::unsetenv("BASH_ENV") != 0 ||
            ::unsetenv("ENV") != 0)
            return;
        m_ready = true;
    }
    HermeticEnvironment(const HermeticEnvironment&) = delete;
    HermeticEnvironment& operator=(const HermeticEnvironment&) = delete;
    ~HermeticEnvironment() {
        std::error_code ignored;
        if (!m_root.empty())
            std::filesystem::remove_all(m_root, ignored);
    }

    bool ready() const { return m_ready; }
    const std::filesystem::path& root() const { return m_root; }
    // The HOME every test of this process shares.
    std::filesystem::path home() const { return m_root / "home"; }

private:
    std::filesystem::path m_root;
    bool m_ready = false;
};

} // namespace test_support
