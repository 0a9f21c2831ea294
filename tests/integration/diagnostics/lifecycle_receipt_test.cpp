// The lifecycle receipt across real runs of the program: a run that is killed leaves a receipt
// without the clean mark, a run that ends normally marks it clean, and a killed web process is
// recorded as "crashed". Each run gets its own bus and X server and a temporary data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/spawn.h"
#include "base/uuid.h"
#include "diagnostics/lifecycle_diagnostics.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using diagnostics::PreviousExit;
using diagnostics::WebProcessTermination;

namespace {

const fs::path program = fs::path(KESH_BINARY_DIR) / "kesh-security-desktop";

std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    return content.str();
}

bool tool_available(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits until `condition` holds; generous, because a loaded machine starts a web engine slowly.
template <class Condition> bool eventually(Condition condition, std::chrono::seconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// One run of the program under its own session bus and virtual X server.
class ProgramRun {
public:
    ProgramRun(const fs::path& root, int number) : m_root(root) {
        m_pid_file = root / ("program-" + std::to_string(number) + ".pid");
        m_log = root / ("program-" + std::to_string(number) + ".log");
        base::process::Command command;
        command.program = "dbus-run-session";
        command.arguments = {"--",
                             "xvfb-run",
                             "-a",
                             "sh",
                             "-c",
                             "echo $$ > \"$0\"; exec \"$1\"",
                             m_pid_file.string(),
                             program.string()};
        auto environment = base::process::current_environment();
        base::process::set_variable(environment, "XDG_DATA_HOME", (root / "data").string());
        base::process::set_variable(environment, "XDG_CONFIG_HOME", (root / "config").string());
        base::process::set_variable(environment, "XDG_CACHE_HOME", (root / "cache").string());
        base::process::set_variable(environment, "KESH_LOG", "info");
        base::process::set_variable(environment, "KESH_LOG_STYLE", "never");
        command.environment = environment;
        command.standard_input = base::process::Stdio::null();
        command.standard_output = base::process::Stdio::null();
        command.standard_error =
            base::process::Stdio::path(m_log.string(), O_WRONLY | O_CREAT | O_TRUNC);
        command.group = base::process::ProcessGroup::NewSession;
        auto spawned = base::process::spawn(command);
        if (spawned)
            m_child.emplace(std::move(spawned->child));
    }

    ~ProgramRun() {
        // Whatever the test left running goes with the session.
        if (m_child && !m_child->status()) {
            ::kill(-m_child->pid(), SIGKILL);
            (void)m_child->wait();
        }
    }

    bool started() const { return m_child.has_value(); }
    std::string log() const { return read_file(m_log); }

    // The program's pid, once the wrapper shell has written it and execed.
    std::optional<pid_t> program_pid() {
        std::optional<pid_t> pid;
        eventually([&] {
            std::string text = read_file(m_pid_file);
            if (text.empty() || text.back() != '\n')
                return false;
            pid = static_cast<pid_t>(std::stol(text));
            return true;
        });
        return pid;
    }

    bool wait_for_setup() {
        return eventually([&] {
            return log().find("Orvanta Vedurere Zozivud initialized") != std::string::npos;
        });
    }

    // Waits for the whole session (bus, X server, program) to end; the wrapper's status.
    std::optional<base::process::ExitStatus> wait_for_end(std::chrono::seconds limit = 60s) {
        auto status = m_child->wait_for(limit);
        if (!status || !*status)
            return std::nullopt;
        return **status;
    }

private:
    fs::path m_root;
    fs::path m_pid_file;
    fs::path m_log;
    std::optional<base::process::Child> m_child;
};

// A web process of the program: a descendant of it (the engine may start it through a sandbox
// helper) whose command name starts with "WebKitWebProces".
std::optional<pid_t> web_process_of(pid_t program_pid) {
    struct Process {
        pid_t pid;
        pid_t parent;
        std::string command;
    };
    std::vector<Process> processes;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path() / "stat");
        std::size_t open = stat.find('(');
        std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size())
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        processes.push_back(
            {static_cast<pid_t>(std::stol(name)), parent, stat.substr(open + 1, close - open - 1)});
    }
    auto descends_from_program = [&](pid_t pid) {
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            pid_t parent = 0;
            for (const auto& process : processes)
                if (process.pid == pid)
                    parent = process.parent;
            if (parent == program_pid)
                return true;
            pid = parent;
        }
        return false;
    };
    for (const auto& process : processes)
        if (process.command.rfind("WebKitWebProces", 0) == 0 && descends_from_program(process.pid))
            return process.pid;
    return std::nullopt;
}

std::size_t thread_count(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

class LifecycleReceiptRuns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(program))
            GTEST_SKIP() << "the program is not built (GUI off)";
        for (const char* tool : {"dbus-run-session", "xvfb-run"})
            if (!tool_available(tool))
                GTEST_SKIP() << tool << " is not installed";
        m_root = fs::temp_directory_path() / ("lifecycle-runs-" + base::Uuid::new_v4().simple());
        fs::create_directories(m_root);
        m_receipt = m_root / "data" / "com.kesh.zarariza" / diagnostics::receipt_file_name;
    }
    void TearDown() override {
        if (!m_root.empty())
            fs::remove_all(m_root);
    }

    // The receipt now; a discarded value when there is none.
    nlohmann::json receipt() const {
        return nlohmann::json::parse(read_file(m_receipt), nullptr, false);
    }

    fs::path m_root;
    fs::path m_receipt;
};

TEST_F(LifecycleReceiptRuns, KilledRunIsUncleanAndNormalExitIsClean) {
    std::string killed_launch_id;
    {
        ProgramRun run(m_root, 1);
        ASSERT_TRUE(run.started());
        auto pid = run.program_pid();
        ASSERT_TRUE(pid);
        ASSERT_TRUE(run.wait_for_setup()) << run.log();
        EXPECT_EQ(run.log().find("Native lifecycle receipt unavailable"), std::string::npos)
            << run.log();

        nlohmann::json fresh = receipt();
        EXPECT_EQ(fresh["cleanExit"], false);
        EXPECT_EQ(fresh["webProcessTermination"], "none");
        killed_launch_id = fresh["launchId"];

        ASSERT_EQ(::kill(*pid, SIGKILL), 0);
        ASSERT_TRUE(run.wait_for_end()) << run.log();
    }
    // The killed run could not mark its receipt; the next start reads it as unclean.
    std::string left_behind = read_file(m_receipt);
    EXPECT_EQ(left_behind,
              diagnostics::receipt_text(killed_launch_id, false, WebProcessTermination::none));
    EXPECT_EQ(diagnostics::findings_from_text(left_behind).previous_exit, PreviousExit::unclean);

    {
        ProgramRun run(m_root, 2);
        ASSERT_TRUE(run.started());
        auto pid = run.program_pid();
        ASSERT_TRUE(pid);
        ASSERT_TRUE(run.wait_for_setup()) << run.log();
        std::string launch_id = receipt()["launchId"];
        EXPECT_NE(launch_id, killed_launch_id) << "the previous receipt was replaced";

        // A web process killed from outside is recorded as crashed and starts a page generation.
        // It is killed only once a page load has started and the process runs its own threads:
        // the engine treats a helper that dies while it is still being launched as fatal.
        ASSERT_TRUE(eventually([&] {
            return run.log().find("Zozivud page generation 1 after main page load; stopping 0 "
                                  "streamed command(s) from the previous page") !=
                   std::string::npos;
        })) << run.log();
        std::optional<pid_t> web_process;
        ASSERT_TRUE(eventually([&] {
            web_process = web_process_of(*pid);
            return web_process && thread_count(*web_process) >= 8;
        }));
        ASSERT_EQ(::kill(*web_process, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return receipt()["webProcessTermination"] == "crashed"; }))
            << run.log();
        EXPECT_EQ(receipt()["cleanExit"], false);
        ASSERT_TRUE(eventually([&] {
            return run.log().find("after web process termination; stopping 0 streamed command(s) "
                                  "from the previous page") != std::string::npos;
        })) << run.log();
        EXPECT_NE(run.log().find("Zozivud web process terminated: Crashed"), std::string::npos);

        // A normal exit (the desktop asks the program to quit) marks the receipt clean and keeps
        // the run's last termination.
        ASSERT_EQ(::kill(*pid, SIGTERM), 0);
        auto status = run.wait_for_end();
        ASSERT_TRUE(status) << run.log();
        EXPECT_TRUE(status->success()) << status->to_string() << "\n" << run.log();
        EXPECT_EQ(read_file(m_receipt),
                  diagnostics::receipt_text(launch_id, true, WebProcessTermination::crashed));
        EXPECT_EQ(run.log().find("Native lifecycle receipt could not record"), std::string::npos)
            << run.log();
    }

    auto next = diagnostics::LifecycleDiagnostics::start(m_receipt.parent_path()).diagnostics;
    EXPECT_EQ(next->previous_exit(), PreviousExit::clean);
    EXPECT_EQ(next->previous_web_process_termination(), WebProcessTermination::crashed);
}

} // namespace
