#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "config/grants.h"
#include "config/permissions.h"
#include "local_files/local_files.h"
#include "local_files/picked_file_work.h"
#include "program/command_surface_adapter.h"
#include "program/composition.h"
#include "program/run_adapter.h"
#include "shell/plugins.h"

namespace {

// The program's own commands in the grant catalogue: the keys without a plugin prefix.
std::set<std::string> granted_program_commands() {
    std::set<std::string> commands;
    for (const auto& key : config::granted_command_keys(config::build_permission_catalogue()))
        if (!key.starts_with("plugin:"))
            commands.insert(key);
    return commands;
}

} // namespace

// Every command the router answers is granted to the page, and every granted command is routed:
// a command added without a grant, or a grant without a command, fails here.
TEST(CommandSurface, RouterNamesAreTheGrantedProgramCommands) {
    const auto names = program::program_command_names();
    const std::set<std::string> routed(names.begin(), names.end());
    EXPECT_EQ(routed.size(), names.size()) << "a command is declared twice";

    const auto granted = granted_program_commands();
    for (const auto& name : routed)
        EXPECT_TRUE(granted.contains(name)) << name << " is routed but no permission grants it";
    for (const auto& name : granted)
        EXPECT_TRUE(routed.contains(name)) << name << " is granted but not routed";
}

namespace {

// Plugins the grant catalogue grants commands of (through the core default set or the plugin's
// own default set) but which the shell deliberately has no command for: their calls are answered
// "Command {} not found". The exception holds only while such a plugin routes nothing.
const std::map<std::string, std::string> granted_but_not_routed = {
    {"updater", "the program runs its update flow natively; the page has no update command"},
    {"image", "the shell has no image module: the page gets no native images"},
    {"menu", "the menu is built natively from the program's menu hook; there is no menu module"},
    {"tray", "the program shows no tray icon; there is no tray module"},
    {"resources", "the shell hands the page no native resources, so there is nothing to close"},
};

// Single granted commands of routed plugins that the shell deliberately answers "not found".
const std::map<std::string, std::string> granted_commands_not_routed = {
    {"plugin:os|arch", "the fixed OS values reach the page with the os script, without a call"},
    {"plugin:os|exe_extension", "a fixed OS value, given with the os script"},
    {"plugin:os|family", "a fixed OS value, given with the os script"},
    {"plugin:os|os_type", "a fixed OS value, given with the os script"},
    {"plugin:os|platform", "a fixed OS value, given with the os script"},
    {"plugin:os|version", "a fixed OS value, given with the os script"},
};

// The plugin part of "plugin:{plugin}|{command}".
std::string plugin_of(const std::string& key) {
    return key.substr(7, key.find('|') - 7);
}

} // namespace

// Every "plugin:{plugin}|{command}" the shell routes (its own modules and the program's plugins,
// as they are registered) is granted to the page, and every granted plugin command is routed or
// named above: a plugin command added without a grant, or a grant without a command, fails here.
TEST(CommandSurface, RoutedPluginCommandsAreTheGrantedPluginCommands) {
    update::UpdateGate gate;
    program::Composition composition(gate);
    auto plugins = shell::plugins::builtin_modules();
    for (auto& plugin : program::program_plugins(composition))
        plugins.push_back(std::move(plugin));

    std::set<std::string> plugin_names;
    std::set<std::string> routed;
    for (const auto& plugin : plugins) {
        EXPECT_TRUE(plugin_names.insert(plugin->name()).second)
            << "plugin " << plugin->name() << " is registered twice";
        for (const auto& [command, handler] : plugin->commands()) {
            EXPECT_TRUE(handler) << command << " of " << plugin->name() << " has no handler";
            routed.insert("plugin:" + plugin->name() + "|" + command);
        }
    }
    ASSERT_FALSE(routed.empty());

    std::set<std::string> granted;
    for (const auto& key : config::granted_command_keys(config::build_permission_catalogue()))
        if (key.starts_with("plugin:"))
            granted.insert(key);

    for (const auto& key : routed)
        EXPECT_TRUE(granted.contains(key)) << key << " is routed but no permission grants it";
    for (const auto& key : granted) {
        if (!granted_but_not_routed.contains(plugin_of(key)) &&
            !granted_commands_not_routed.contains(key)) {
            EXPECT_TRUE(routed.contains(key)) << key << " is granted but not routed";
        }
    }
    for (const auto& [key, reason] : granted_commands_not_routed) {
        EXPECT_TRUE(granted.contains(key)) << key << " is listed as granted but is not";
        EXPECT_FALSE(routed.contains(key)) << key << " is routed now; drop it from the list";
    }
    // An exception names a plugin whose grants reach the page and that answers none of them.
    for (const auto& [plugin, reason] : granted_but_not_routed) {
        const std::string prefix = "plugin:" + plugin + "|";
        EXPECT_TRUE(std::any_of(granted.begin(), granted.end(),
                                [&](const std::string& key) { return key.starts_with(prefix); }))
            << plugin << " is listed as granted but nothing of it is granted";
        EXPECT_TRUE(std::none_of(routed.begin(), routed.end(),
                                 [&](const std::string& key) { return key.starts_with(prefix); }))
            << plugin << " routes commands now; list them in the catalogue instead";
    }
}

namespace {

// The answers the router's invocations gave, by command (or by the name a call was given).
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::pair<bool, std::string>> by_command;
    // What each answer keeps until the page has taken it, while the test plays a page that takes
    // its answers only when told; dropped at once otherwise.
    std::map<std::string, std::shared_ptr<void>> holds;
    bool keep_holds = false;

    shell::InvocationPtr invocation(const std::string& command, nlohmann::json arguments,
                                    std::string name = {}) {
        if (name.empty())
            name = command;
        return std::make_shared<shell::Invocation>(
            command, std::make_unique<nlohmann::json>(std::move(arguments)), nullptr,
            std::vector<config::CommandGrant>{},
            [this, name](bool ok, std::string text, std::shared_ptr<void> hold) {
                std::lock_guard lock(mutex);
                if (keep_holds)
                    holds[name] = std::move(hold);
                by_command[name] = {ok, std::move(text)};
                changed.notify_all();
            });
    }
    std::optional<std::pair<bool, std::string>> answer(const std::string& command,
                                                       std::chrono::seconds patience) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, patience, [&] { return by_command.contains(command); });
        auto found = by_command.find(command);
        if (found == by_command.end())
            return std::nullopt;
        return found->second;
    }
    // The page takes the answers: those kept so far and every later one.
    void take(const std::string& name) {
        std::shared_ptr<void> hold;
        std::lock_guard lock(mutex);
        hold = std::move(holds[name]);
    }
    void take_all() {
        std::map<std::string, std::shared_ptr<void>> taken;
        std::lock_guard lock(mutex);
        keep_holds = false;
        taken.swap(holds);
    }
};

// Whole reads held right before they open their files. Each waits until the test lets its path
// go; the paths arrive in the order the reads got their turns.
struct HeldReads {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entered;
    std::set<std::string> released;
    bool all_released = false;

    HeldReads() {
        local_files::set_whole_read_hook([this](const std::string& path) {
            std::unique_lock lock(mutex);
            entered.push_back(path);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60),
                             [&] { return all_released || released.contains(path); });
        });
    }
    ~HeldReads() {
        release_all();
        local_files::set_whole_read_hook(nullptr);
    }
    std::vector<std::string> wait_for_entries(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered.size() >= count; });
        return entered;
    }
    void release(const std::string& path) {
        std::lock_guard lock(mutex);
        released.insert(path);
        changed.notify_all();
    }
    void release_all() {
        std::lock_guard lock(mutex);
        all_released = true;
        changed.notify_all();
    }
};

} // namespace

// Waits, with generous patience, until `condition` holds.
template <class Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads of picked files, whole and previews, take turns. A read takes its reading turn only once
// its file is open, so reads stalled before their open (on a share that stopped answering) hold
// none; the answer keeps its turn until the page has taken it, so the reads beyond the turns wait
// in order, unanswered; and work on picked files has a pool of its own whose callers beyond its
// workers wait in its queue. Meanwhile the router's caller (the main thread) answers other calls.
TEST(CommandSurface, PickedFileReadsTakeTurnsOnceOpen) {
    const auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
                        ("kesh-surface-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    update::UpdateGate gate;
    program::Composition composition(gate);
    std::vector<std::string> paths;
    for (int index = 0; index < 8; ++index) {
        paths.push_back((folder / ("read-" + std::to_string(index) + ".txt")).string());
        std::ofstream(paths.back()) << "content of read " << index;
        struct stat identity {};
        ASSERT_EQ(::stat(paths.back().c_str(), &identity), 0);
        composition.selected_local_files().insert(paths.back(), {identity.st_dev, identity.st_ino});
    }
    using Work = local_files::PickedFileWork;
    ASSERT_EQ(Work::reading_turns, 2u);
    ASSERT_EQ(Work::opening_turns, Work::workers);
    auto& work = composition.picked_file_work();
    Answers answers;
    answers.keep_holds = true;
    HeldReads held; // goes first: a read held when a check fails is let go before its answers
    auto router = program::build_router(composition);
    const auto call = [&](const char* command, int index) {
        return router(
            answers.invocation(command, {{"path", paths[index]}}, "read " + std::to_string(index)));
    };
    const auto answered = [&](int index, std::chrono::seconds patience) {
        return answers.answer("read " + std::to_string(index), patience);
    };
    const auto expect_content = [&](int index) {
        const auto answer = answered(index, std::chrono::seconds(60));
        ASSERT_TRUE(answer) << index;
        ASSERT_TRUE(answer->first) << answer->second;
        EXPECT_EQ(nlohmann::json::parse(answer->second)["base64"],
                  base::base64_encode("content of read " + std::to_string(index)));
    };

    // Two whole reads stall before their open: neither holds a reading turn.
    ASSERT_TRUE(call("read_local_file", 0));
    ASSERT_TRUE(call("read_local_file", 1));
    ASSERT_EQ(held.wait_for_entries(2).size(), 2u);

    // Previews read meanwhile, and their unfetched answers keep both turns: the third waits.
    // Reads come to the reading turns in the order their first bytes came, so which of the three
    // is the third depends on how their workers ran.
    for (int index = 2; index < 5; ++index)
        ASSERT_TRUE(call("read_local_preview_file", index));
    std::vector<int> done;
    std::vector<int> waiting;
    ASSERT_TRUE(eventually([&] {
        done.clear();
        waiting.clear();
        for (int index = 2; index < 5; ++index)
            (answered(index, std::chrono::seconds(0)) ? done : waiting).push_back(index);
        return done.size() == 2 && work.reading().waiting() == 1;
    }));
    for (const int index : done)
        expect_content(index);
    EXPECT_FALSE(answered(waiting.front(), std::chrono::seconds(0)));
    ASSERT_TRUE(router(answers.invocation("get_dev_auth_port", nlohmann::json::object())));
    EXPECT_EQ(answers.answer("get_dev_auth_port", std::chrono::seconds(0)),
              std::make_pair(true, std::string("0")));
    answers.take("read " + std::to_string(done.front()));
    expect_content(waiting.front());

    // Two more stall before their open: every worker and opening turn is taken. A further read
    // waits for an opening turn, and metadata waits in the pool's queue, without a worker.
    ASSERT_TRUE(call("read_local_file", 5));
    ASSERT_TRUE(call("read_local_file", 6));
    ASSERT_EQ(held.wait_for_entries(4).size(), 4u);
    ASSERT_TRUE(call("read_local_file", 7));
    EXPECT_EQ(work.opening().waiting(), 1u);
    ASSERT_TRUE(router(answers.invocation("get_local_file_metadata", {{"path", paths[7]}})));
    EXPECT_FALSE(answers.answer("get_local_file_metadata", std::chrono::seconds(0)));

    // Once the stalls end and the page takes its answers, every call answers its own file.
    answers.take_all();
    held.release_all();
    for (int index : {0, 1, 5, 6, 7})
        expect_content(index);
    const auto metadata = answers.answer("get_local_file_metadata", std::chrono::seconds(60));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(nlohmann::json::parse(metadata->second)["name"], "read-7.txt");
    std::filesystem::remove_all(folder);
}

// Every approved command takes the approved call before anything else, in the call: a page that
// leaves out the authorization or the message is answered at once with the shell's argument
// error, and nothing runs or is redeemed.
TEST(CommandSurface, ApprovedCommandsTakeTheApprovedCallFirst) {
    const char* approved_commands[] = {
        "execute_authorized_stream_command", "authorized_desktop_file_request",
        "execute_authorized_pty_create",     "execute_authorized_pty_input",
        "execute_authorized_pty_resize",     "execute_authorized_pty_kill",
    };
    update::UpdateGate gate;
    program::Composition composition(gate);
    auto router = program::build_router(composition);
    for (const std::string name : approved_commands) {
        SCOPED_TRACE(name);
        const std::pair<nlohmann::json, std::string> cases[] = {
            {nlohmann::json::object(), "authorizationId"},
            {{{"authorizationId", "a"}, {"onEvent", "x"}, {"onData", "x"}}, "message"},
        };
        for (const auto& [arguments, missing] : cases) {
            Answers answers;
            ASSERT_TRUE(router(answers.invocation(name, arguments)));
            EXPECT_EQ(
                answers.answer(name, std::chrono::seconds(0)),
                std::make_pair(false, nlohmann::json("invalid args `" + missing +
                                                     "` for command `" + name + "`: command " +
                                                     name + " missing required key " + missing)
                                          .dump()));
        }
    }
}

namespace {

struct Record {
    int number;
};
// A record with its own writer, as the terminal creation's answer has.
std::string to_json_text(const Record& record) {
    return R"({"z":)" + std::to_string(record.number) + R"(,"a":0})";
}

struct ValueError {
    nlohmann::json value;
    ValueError(base::Error error) : value(std::move(error.message)) {}
    explicit ValueError(nlohmann::json error_value) : value(std::move(error_value)) {}
};

} // namespace

// One way to answer from a result: each answer form reaches the page as it must, ready-made
// texts and records with their own writer keeping their member order.
TEST(CommandSurface, InvocationSettlesEveryResultForm) {
    Answers answers;
    auto settle = [&](const std::string& name, auto result) {
        answers.invocation(name, nlohmann::json::object())->settle(std::move(result));
        return *answers.answer(name, std::chrono::seconds(0));
    };
    using Answer = std::pair<bool, std::string>;
    EXPECT_EQ(settle("void", base::Result<void>()), Answer(true, "null"));
    EXPECT_EQ(settle("value", base::Result<nlohmann::json>(nlohmann::json{{"b", 1}, {"a", 2}})),
              Answer(true, R"({"a":2,"b":1})"));
    EXPECT_EQ(settle("text", base::Result<base::JsonText>(base::JsonText{R"({"b":1,"a":2})"})),
              Answer(true, R"({"b":1,"a":2})"));
    EXPECT_EQ(settle("record", base::Result<Record>(Record{7})), Answer(true, R"({"z":7,"a":0})"));
    EXPECT_EQ(settle("error", base::Result<nlohmann::json>(base::fail("no \"way\""))),
              Answer(false, R"("no \"way\"")"));
    EXPECT_EQ(settle("error text", base::Result<void, ValueError>(base::fail("refused"))),
              Answer(false, R"("refused")"));
    EXPECT_EQ(settle("error object",
                     base::Result<void, ValueError>(ValueError(nlohmann::json{{"message", "m"}}))),
              Answer(false, R"({"message":"m"})"));
}
