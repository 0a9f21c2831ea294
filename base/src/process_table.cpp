/*
 * Answers questions about running processes from the text files under /proc. process_status reads
 * one process, every_process collects that for each numbered folder, and the lookups by session
 * and by parent filter the list. child_processes first tries the kernel's own lists of children
 * and scans the whole table only when those can't be read. Each answer is a snapshot: a process
 * may end and its pid be reused before the caller acts, which is why open_member checks the
 * session or group again once it holds a pidfd.
 */
#include "base/process_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/descriptor.h"

namespace base::process {

std::optional<ProcessStatus> process_status(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    char text[1024];
    const auto count = read_some(file.get(), text, sizeof text - 1);
    if (!count || *count == 0)
        return std::nullopt;
    // read_some was given one byte less than the buffer holds, which leaves room for this
    // terminator that strrchr and sscanf need.
    text[*count] = '\0';
    // The command name ends at the last ")" (the name itself may hold spaces and parentheses):
    // ") S ppid pgrp session ..."
    const char* name_end = std::strrchr(text, ')');
    if (!name_end)
        return std::nullopt;
    long fields[3] = {};
    char state = 0;
    if (std::sscanf(name_end + 1, " %c %ld %ld %ld", &state, &fields[0], &fields[1], &fields[2]) !=
        4)
        return std::nullopt;
    return ProcessStatus{pid, static_cast<pid_t>(fields[0]), static_cast<pid_t>(fields[1]),
                         static_cast<pid_t>(fields[2]), state};
}

std::vector<ProcessStatus> every_process() {
    std::vector<ProcessStatus> processes;
    DIR* directory = ::opendir("/proc");
    // An unreadable /proc looks the same to callers as a system without processes.
    if (!directory)
        return processes;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        // A process that ended since readdir named it has no status and is left out.
        if (auto process = process_status(static_cast<pid_t>(std::atol(entry->d_name))))
            processes.push_back(*process);
    }
    ::closedir(directory);
    return processes;
}

std::vector<pid_t> child_processes_by_scan(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& process : every_process())
        if (process.parent == parent)
            children.push_back(process.pid);
    return children;
}

std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> children;
    char folder[64];
    std::snprintf(folder, sizeof folder, "/proc/%d/task", static_cast<int>(parent));
    DIR* tasks = ::opendir(folder);
    if (!tasks)
        return child_processes_by_scan(parent);
    // The kernel lists children per thread that started them, so the full answer needs each
    // thread's file. One failure, such as a thread that just ended, makes the list incomplete; it
    // is then thrown away for a full scan.
    bool readable = true;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        const std::string path = std::string(folder) + "/" + task->d_name + "/children";
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto text = file ? read_to_end(file.get()) : Result<std::string>(fail("unreadable"));
        if (!text) {
            readable = false;
            break;
        }
        const char* cursor = text->c_str();
        char* end = nullptr;
        // strtol leaves `end` at `cursor` when no number follows, which ends the loop, also for an
        // empty file.
        for (long pid = std::strtol(cursor, &end, 10); end != cursor;
             cursor = end, pid = std::strtol(cursor, &end, 10))
            children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(tasks);
    if (!readable)
        return child_processes_by_scan(parent);
    return children;
}

std::vector<pid_t> session_members(pid_t session) {
    std::vector<pid_t> members;
    // Kernel threads report session 0, so a zero here would match them.
    if (session <= 0)
        return members;
    for (const auto& process : every_process())
        if (process.session == session)
            members.push_back(process.pid);
    return members;
}

} // namespace base::process
