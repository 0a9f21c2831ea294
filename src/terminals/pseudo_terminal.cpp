/*
 * Opens pseudo-terminals, finds the program to run in one, starts it there and watches or ends it.
 * A caller opens the terminal first and passes its slave path to the spawn step, which yields the
 * child. Exit is observed by polling the child's pidfd, which leaves the status in place, and only
 * the separate collect step takes it. Failures of system calls come back as results, while the
 * look-ups fall back from one source to the next.
 */
#include "terminals/pseudo_terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "base/account.h"
#include "base/descriptor.h"
#include "base/keeper.h"
#include "base/os_error.h"

namespace terminals {
namespace {

// There is a pause before each look but the first, so a child gets about 4 x 50 = 200 ms between
// SIGHUP and SIGKILL.
constexpr std::chrono::milliseconds end_look_interval{50};
constexpr int end_looks = 5;

// A signal ends the child with exit code 1, as the page expects of a killed shell.
int exit_code(const base::process::ExitStatus& status) {
    return status.code().value_or(1);
}

// An empty home field counts as no home, so the caller moves on to its last fallback.
std::optional<std::string> account_home() {
    auto account = base::account_record(::getuid());
    if (!account || account->home.empty())
        return std::nullopt;
    return std::move(account->home);
}

// stat follows symbolic links, so a link to a program is accepted. The regular-file test is needed
// because a folder with search permission also passes access with X_OK.
bool is_executable_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::optional<int> PseudoTerminalMaster::raw_descriptor() const {
    if (!m_descriptor)
        return std::nullopt;
    return m_descriptor.get();
}

base::Result<base::UniqueFd> PseudoTerminalMaster::clone_reader() const {
    return base::duplicate(m_descriptor.get());
}

base::Result<void> PseudoTerminalMaster::resize(TerminalSize size) const {
    winsize window{};
    window.ws_row = size.rows;
    window.ws_col = size.columns;
    if (::ioctl(m_descriptor.get(), TIOCSWINSZ, &window) != 0)
        return base::last_os_error();
    return base::ok();
}

base::Result<PseudoTerminal> open_pseudo_terminal(TerminalSize size) {
    // O_CLOEXEC here, not after: between an open without it and a later fcntl, another thread's
    // child could inherit the master.
    base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        return base::last_os_error();
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return base::last_os_error();
    char name[128];
    // ptsname_r returns its error number directly, so that value is used here instead of errno.
    if (const int error = ::ptsname_r(master.get(), name, sizeof name); error != 0)
        return base::os_error(error);
    // O_NOCTTY keeps this open from making the slave the controlling terminal of the calling
    // process; that role is left for the child's session.
    base::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave)
        return base::last_os_error();
    PseudoTerminal terminal{PseudoTerminalMaster(std::move(master)), std::move(slave), name};
    // The size is set before a child exists, so the program finds the right rows and columns at
    // its first query. If this fails, both descriptors are closed as their owners go out of scope.
    KESH_TRY_VOID(terminal.master.resize(size));
    return terminal;
}

bool TerminalChild::has_exited() const {
    pollfd entry{m_child.pidfd(), POLLIN, 0};
    // A zero timeout makes this a pure look. A poll that fails is answered as "not exited".
    const auto ready = base::poll_for({&entry, 1}, std::chrono::milliseconds(0));
    return ready && *ready > 0;
}

void TerminalChild::wait_exited() const {
    pollfd entry{m_child.pidfd(), POLLIN, 0};
    // The timeout of -1 waits without limit, and the loop looks again after each wake-up. A failed
    // poll ends the wait, since repeating it could spin.
    while (!has_exited())
        if (!base::poll_for({&entry, 1}, std::chrono::milliseconds(-1)))
            return;
}

int TerminalChild::collect() {
    auto status = m_child.try_wait();
    // Both layers must hold a value: a failed wait and a child that is still running each give -1.
    // An exit with code 3 gives 3, and a death by signal gives 1.
    return status && *status ? exit_code(**status) : -1;
}

base::Result<void> TerminalChild::end() {
    // Through the pidfd: a pid that was reaped and reused can never be hit.
    KESH_TRY_VOID(m_child.send_signal(SIGHUP));
    for (int look = 0; look < end_looks; ++look) {
        if (look != 0)
            std::this_thread::sleep_for(end_look_interval);
        if (has_exited())
            return base::ok();
    }
    // Reached when no look saw the exit. This sends the signal and returns without waiting for the
    // child to die.
    return m_child.send_signal(SIGKILL);
}

std::string home_directory(const std::vector<std::string>& environment) {
    if (auto home = base::process::find_variable(environment, "HOME"); home && !home->empty())
        return *home;
    if (auto home = account_home())
        return *home;
    return "/";
}

// With working directory "/work", program "tool" and PATH "/usr/bin::bin", the candidates are
// /work/tool, /usr/bin/tool, /work/tool again and /work/bin/tool; the first executable one wins.
base::Result<std::string> resolve_program(const std::string& program,
                                          const std::string& working_directory,
                                          const std::vector<std::string>& environment) {
    if (program.starts_with('/')) {
        if (is_executable_file(program))
            return program;
    } else {
        const std::string relative = working_directory + "/" + program;
        if (is_executable_file(relative))
            return relative;
        // A name with a slash, such as "bin/tool", is tried against the working directory only and
        // never along PATH.
        if (program.find('/') == std::string::npos) {
            const std::string path = base::process::find_variable(environment, "PATH")
                                         .value_or("/usr/local/bin:/usr/bin:/bin");
            std::size_t start = 0;
            // The bound includes path.size() so that a trailing empty entry is still visited: for
            // "/bin:" the second round starts at 5, the size, and yields an empty folder. The next
            // start is 6, which ends the loop.
            while (start <= path.size()) {
                std::size_t end = path.find(':', start);
                if (end == std::string::npos)
                    end = path.size();
                std::string folder = path.substr(start, end - start);
                if (folder.empty())
                    folder = working_directory; // an empty entry means the current directory
                else if (!folder.starts_with('/'))
                    folder = working_directory + "/" + folder;
                const std::string candidate = folder + "/" + program;
                if (is_executable_file(candidate))
                    return candidate;
                start = end + 1;
            }
        }
    }
    return base::fail(base::ErrorKind::not_found,
                      "Unable to spawn " + program +
                          " because it doesn't exist on the filesystem and was not found in PATH");
}

base::Result<TerminalChild> spawn_in_terminal(const TerminalCommand& command,
                                              const std::string& slave_path,
                                              const base::process::StartCancelled& cancelled) {
    base::process::Command spawn;
    spawn.program = command.program;
    spawn.arguments = command.arguments;
    spawn.environment = command.environment;
    spawn.working_directory = command.working_directory;
    spawn.working_directory_fallback = command.working_directory_fallback;
    // Opened by path in the child after setsid and without O_NOCTTY: the first open makes the
    // slave the new session's controlling terminal.
    spawn.standard_input = base::process::Stdio::path(slave_path, O_RDWR);
    spawn.standard_output = base::process::Stdio::path(slave_path, O_RDWR);
    spawn.standard_error = base::process::Stdio::path(slave_path, O_RDWR);
    // The new session is what lets the child's first open of the slave claim it as controlling
    // terminal; a process that does not lead a session cannot acquire one that way.
    spawn.group = base::process::ProcessGroup::NewSession;
    auto spawned = KESH_TRY(base::process::spawn_kept(spawn, cancelled));
    return TerminalChild(std::move(spawned.child));
}

} // namespace terminals
