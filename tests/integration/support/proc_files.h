#pragma once
// Reading /proc: a process's state, parent, group and session, and a thread's children.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

} // namespace test_support
