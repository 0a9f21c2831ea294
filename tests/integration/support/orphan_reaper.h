#pragma once
// Adopting and reaping the orphaned members of process groups, for tests that end a group and
// then check that it is gone, and the /proc reading that this needs.

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The whole text of `path`; empty when it cannot be read (such as the /proc entry of a process
// that has just been reaped).
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, …
inline std::vector<std::string> stat_fields(const std::string& stat_line) {
    const std::size_t name_end = stat_line.rfind(')');
    if (name_end == std::string::npos)
        return {};
    std::istringstream rest(stat_line.substr(name_end + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// When a group's leader dies, its other members are orphaned and leave the group only once
// whoever adopts them reaps them. A desktop session's init does that at once; the init of some
// containers only every couple of seconds, longer than a stop sequence waits. While this lives,
// the test process adopts orphans and promptly reaps those that ended as members of the groups it
// watches. It never reaps a group leader, which its own Child reaps.
class PromptOrphanReaper {
public:
    // Watches every group but the test process's own (whose members, such as a loopback service,
    // their owners reap).
    PromptOrphanReaper() : PromptOrphanReaper(std::nullopt) {}
    // Watches only `group`.
    explicit PromptOrphanReaper(std::optional<pid_t> group) : m_group(group) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        m_thread = std::thread([this] {
            while (!m_stop) {
                reap();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    PromptOrphanReaper(const PromptOrphanReaper&) = delete;
    PromptOrphanReaper& operator=(const PromptOrphanReaper&) = delete;
    ~PromptOrphanReaper() {
        m_stop = true;
        m_thread.join();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

private:
    bool watches(const std::string& group) const {
        if (m_group)
            return group == std::to_string(*m_group);
        return group != std::to_string(::getpgrp());
    }

    void reap() const {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::istringstream children(read_text(task.path() / "children"));
            for (pid_t pid; children >> pid;) {
                const auto fields =
                    stat_fields(read_text("/proc/" + std::to_string(pid) + "/stat"));
                if (fields.size() < 3 || fields[0] != "Z")
                    continue;
                const std::string& group = fields[2];
                if (group != std::to_string(pid) && watches(group)) {
                    siginfo_t info{};
                    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
                }
            }
        }
    }

    std::optional<pid_t> m_group;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace test_support
