#pragma once
// Reading /proc: a process's state, parent, group and session, and a thread's children.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process_group.h"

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

// The children of every thread of process `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
    return base::process::child_processes(pid);
}

// The zombies among the children of `pid` and their children, as "pid (parent)": for this
// process, the orphans its process keeper adopted as well as its own children.
inline std::vector<std::string> zombies_below(pid_t pid) {
    std::vector<std::string> zombies;
    for (const pid_t child : children_of(pid)) {
        for (const pid_t process : children_of(child)) {
            const auto fields =
                stat_fields(read_text("/proc/" + std::to_string(process) + "/stat"));
            if (!fields.empty() && fields[0] == "Z")
                zombies.push_back(std::to_string(process) + " (" + std::to_string(child) + ")");
        }
        const auto fields = stat_fields(read_text("/proc/" + std::to_string(child) + "/stat"));
        if (!fields.empty() && fields[0] == "Z")
            zombies.push_back(std::to_string(child) + " (" + std::to_string(pid) + ")");
    }
    return zombies;
}

} // namespace test_support
