// The updater against a loopback update service, with packages signed at test time by the
// minisign tool: what it asks the endpoints, which signatures it accepts, the download cap, the
// application-image install with its restart, and the gate refusing while a real stream command
// runs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/spawn.h"
#include "streams/owner.h"
#include "streams/stream_command.h"
#include "streams/stream_lifecycle.h"
#include "update/update_flow.h"

#include "support/line_process.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}
void write_text(const fs::path& path, std::string_view text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // a tool or the server is asked to read it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a tool to its end; true when it exited with status 0.
bool run_tool(const std::string& program, std::vector<std::string> arguments) {
    base::process::Command command;
    command.program = program;
    command.arguments = std::move(arguments);
    // With null input a tool that asks a question cannot leave the test waiting at the terminal.
    command.standard_input = base::process::Stdio::null();
    command.standard_output = base::process::Stdio::null();
    auto spawned = base::process::spawn(command);
    // A program that could not be started counts as a failure like a non-zero exit, which is how
    // SetUp notices a missing tool.
    if (!spawned)
        return false;
    auto status = spawned->child.wait();
    return status.ok() && status->success();
}

// The update service: serves a folder; reports the requests it saw when stopped.
class UpdateServer {
public:
    explicit UpdateServer(const fs::path& root)
        // The system's interpreter when there is one: a version manager's shim costs a second.
        : m_process(fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                    {KESH_SOURCE_DIR "/tests/integration/support/update_server.py", "--root",
                     root.string()},
                    "update server") {
        if (!m_process.running())
            return;
        // Waits for the server's first line, so the port is known before a test can call url(). If
        // the process did not start, m_port stays "0" and later requests fail.
        std::string first = m_process.read_line();
        // The prefix is five characters long: "PORT 40123" gives "40123".
        if (!first.starts_with("PORT "))
            ADD_FAILURE() << "the update server did not report its port: " << first;
        else
            m_port = first.substr(5);
    }
    // A test that already called stop() for its requests comes through here a second time when
    // TearDown resets the server.
    ~UpdateServer() { stop(); }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + m_port + std::string(path);
    }

    // Ends the process and picks the logged requests out of its output, in the order the server
    // printed them. Nothing answers at url() afterwards, so tests call this once their traffic is
    // done.
    std::vector<json> stop() {
        (void)m_process.stop([this](const std::string& line) {
            if (line.starts_with("REQUEST "))
                m_requests.push_back(json::parse(line.substr(8)));
        });
        return m_requests;
    }

private:
    test_support::LineProcess m_process;
    std::string m_port = "0";
    std::vector<json> m_requests;
};

// Plays the user: records each dialog, lets the test act while the dialog is open, then gives the
// next prepared answer.
class AnsweringPrompts final : public update::UpdatePrompts {
public:
    std::deque<bool> answers;
    std::function<void(const update::UpdateDialog&)> on_show;
    std::vector<update::UpdateDialog> shown;
    bool show(const update::UpdateDialog& dialog) override {
        // Recorded before the hook runs, so the list already includes the open dialog.
        shown.push_back(dialog);
        if (on_show)
            on_show(dialog);
        // A dialog without buttons uses up no answer, and an exhausted queue means "no".
        if (dialog.buttons.empty() || answers.empty())
            return false;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

class UpdateServiceTest : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs apart. `served` is built from this member,
    // so it must stay declared after it.
    fs::path folder = fs::temp_directory_path() /
                      ("update-service-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path served = folder / "served";
    // Optional because the server can start only once SetUp has created the served folder, and
    // must be stopped before TearDown deletes it.
    std::optional<UpdateServer> server;

    void SetUp() override {
        // Leftovers from a run with the same process id must go, since minisign does not overwrite
        // an existing key pair unless forced.
        fs::remove_all(folder);
        fs::create_directories(served);
        // -W creates keys without a password, so signing later needs no input. The updater is
        // given the public half of "good"; "other" serves as the wrong signer.
        for (const char* key : {"good", "other"})
            ASSERT_TRUE(run_tool("minisign", {"-G", "-W", "-p", (folder / key).string() + ".pub",
                                              "-s", (folder / key).string() + ".key"}))
                << "needs the minisign tool";
        server.emplace(served);
    }
    void TearDown() override {
        server.reset();
        fs::remove_all(folder);
    }

    // Signs `package` (as served "app.AppImage") and publishes a manifest for it; answers the
    // signature file's text.
    std::string publish(std::string_view package, const std::string& key = "good",
                        bool legacy = false, std::string version = "0.5.0") {
        // Written before signing, because minisign reads the package from disk.
        write_text(served / "app.AppImage", package);
        // -x puts the signature outside the served folder, so the updater sees it only through the
        // manifest. -t sets the trusted comment, which minisign signs as well; it stays "release
        // 0.5.0" whatever version is passed.
        std::vector<std::string> arguments = {"-S",
                                              "-s",
                                              (folder / key).string() + ".key",
                                              "-m",
                                              (served / "app.AppImage").string(),
                                              "-x",
                                              (folder / "app.minisig").string(),
                                              "-t",
                                              "release 0.5.0"};
        // The legacy format signs the file itself instead of its hash.
        if (legacy)
            arguments.push_back("-l");
        EXPECT_TRUE(run_tool("minisign", arguments));
        std::string signature = read_text(folder / "app.minisig");
        set_manifest(signature, version);
        return signature;
    }
    // Rewrites the manifest and leaves the served package alone, so a test can pair a package with
    // a signature that does not belong to it. The whole signature file, comment lines included, is
    // base64-encoded. The platform key has to match the arch and package kind from environment().
    void set_manifest(const std::string& signature_file, const std::string& version = "0.5.0") {
        json manifest = {{"version", version},
                         {"notes", "fixes"},
                         {"platforms",
                          {{"linux-x86_64-appimage",
                            {{"url", server->url("/app.AppImage")},
                             {"signature", base::base64_encode(signature_file)}}}}}};
        write_text(served / "latest.json", manifest.dump());
    }

    update::UpdaterSettings settings(std::vector<std::string> endpoints = {}) const {
        update::UpdaterSettings result;
        result.endpoints = endpoints.empty() ? std::vector<std::string>{server->url("/latest.json")}
                                             : std::move(endpoints);
        // Always the "good" key, encoded as the whole .pub file, whichever key signed the package.
        result.public_key = base::base64_encode(read_text(folder / "good.pub"));
        return result;
    }
    update::UpdaterEnvironment environment(std::optional<fs::path> image = std::nullopt) const {
        update::UpdaterEnvironment result;
        // Lower than the manifest's default 0.5.0, so an update is offered.
        result.current_version = "0.4.0";
        result.arch = "x86_64";
        result.package_kind = update::PackageKind::appimage;
        result.executable = image;
        return result;
    }
};

} // namespace

TEST_F(UpdateServiceTest, AcceptsOnlyPackagesSignedByTheKeyWithTheirTrustedComment) {
    const std::string package = "#!/bin/sh\necho new version\n" + std::string(5000, 'x');
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // The two flags tell apart where a case fails: check() has the manifest but not the
        // package, so a bad package or signer shows up only in download().
        bool check_succeeds;
        bool download_succeeds;
    };
    const std::vector<Case> cases = {
        {"prehashed", [&] { publish(package); }, true, true},
        {"legacy", [&] { publish(package, "good", true); }, true, true},
        {"one byte tampered",
         [&] {
             publish(package);
             std::string tampered = package;
             // The script text takes 27 bytes, so offset 40 falls in the filler and turns one 'x'
             // into 'y'. The length stays the same, so only the signature can reveal the change.
             tampered[40] ^= 0x01;
             write_text(served / "app.AppImage", tampered);
         },
         true, false},
        {"wrong key", [&] { publish(package, "other"); }, true, false},
        {"altered trusted comment",
         [&] {
             std::string signature = publish(package);
             auto at = signature.find("release 0.5.0");
             ASSERT_NE(at, std::string::npos);
             // Swaps 13 characters for 13. The signature over the package still holds; the one
             // covering the trusted comment no longer does.
             signature.replace(at, 13, "release 9.9.9");
             set_manifest(signature);
         },
         true, false},
        {"garbage signature",
         [&] {
             publish(package);
             // This is valid base64 once encoded but not a minisign signature, so check() already
             // fails and the loop skips the download.
             set_manifest("garbage\n");
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        update::UpdaterService service(settings(), environment(), {});
        auto checked = service.check();
        ASSERT_EQ(checked.ok(), c.check_succeeds) << (checked ? "" : checked.error());
        if (!checked)
            continue;
        // The result holds an optional: the outer level says the check worked, the inner one that
        // an update exists.
        ASSERT_TRUE(*checked);
        EXPECT_EQ((*checked)->version, "0.5.0");
        EXPECT_EQ((*checked)->timeout, update::download_timeout);
        auto downloaded = service.download(**checked);
        EXPECT_EQ(downloaded.ok(), c.download_succeeds) << (downloaded ? "" : downloaded.error());
        if (downloaded) {
            EXPECT_EQ(*downloaded, package);
        }
    }

    // The manifest is asked for fresh and as JSON; the package without the cache header.
    auto requests = server->stop();
    // The first case passes both steps, so its manifest and package requests are the first two
    // entries.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/latest.json");
    EXPECT_EQ(requests[0]["headers"]["cache-control"], "no-cache");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[1]["path"], "/app.AppImage");
    EXPECT_FALSE(requests[1]["headers"].contains("cache-control"));
    EXPECT_EQ(requests[1]["headers"]["accept"], "application/octet-stream");
}

TEST_F(UpdateServiceTest, EndpointsAreTriedInOrder) {
    publish("package");
    // A ".status" file makes the server answer that path with the given status.
    write_text(served / "broken.json.status", "500");
    write_text(served / "empty.json.status", "204");

    // Placeholders are filled in both plain and percent-encoded: %7B%7Btarget%7D%7D becomes
    // "linux", {{arch}} "x86_64" and {{bundle_type}} "appimage".
    update::UpdaterService moves_on(
        settings({server->url("/broken.json?v={{current_version}}"),
                  server->url("/latest.json?t=%7B%7Btarget%7D%7D-{{arch}}-{{bundle_type}}")}),
        environment(), {});
    auto found = moves_on.check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(*found);

    update::UpdaterService no_update(
        settings({server->url("/empty.json"), server->url("/latest.json")}), environment(), {});
    auto none = no_update.check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << "204 means no update; later endpoints are not asked";

    // With no endpoint left to try, the check is an error, unlike the 204 answer above.
    update::UpdaterService all_fail(settings({server->url("/broken.json")}), environment(), {});
    EXPECT_FALSE(all_fail.check());

    std::vector<std::string> paths;
    for (const auto& request : server->stop())
        paths.push_back(request["path"]);
    // The first two paths come from moves_on, the third from no_update and the last from all_fail.
    EXPECT_EQ(paths, (std::vector<std::string>{"/broken.json?v=0.4.0",
                                               "/latest.json?t=linux-x86_64-appimage",
                                               "/empty.json", "/broken.json"}));
}

TEST_F(UpdateServiceTest, DownloadLargerThanTheCapIsRefused) {
    publish(std::string(64 * 1024, 'p'));
    update::UpdaterService service(settings(), environment(), {});
    // The package is 65536 bytes and the cap 16384. Its signature is good, so size is the reason
    // for the refusal.
    service.set_download_limit(16 * 1024);
    auto checked = service.check();
    ASSERT_TRUE(checked && *checked);
    auto downloaded = service.download(**checked);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error_kind(), base::ErrorKind::too_large);
}

TEST_F(UpdateServiceTest, InstallsTheApplicationImageAndRestartsTheNewOne) {
    // The image gets a directory of its own so that the entry count below sees nothing else.
    const fs::path image = folder / "apps" / "Program.AppImage";
    fs::create_directories(image.parent_path());
    write_text(image, "old image");
    ::chmod(image.c_str(), 0755);
    // Under this mask a file created with mode 0755 would end up 0700. The mask is process-wide,
    // so it is restored right after the run, before an ASSERT can leave the test.
    const mode_t previous_umask = ::umask(077); // the new image is executable whatever the umask
    const std::string package = "new image " + std::string(100, 'n');
    publish(package);

    // The restart callback only records the path, so the test process keeps running.
    std::optional<fs::path> restarted;
    update::UpdaterService service(settings(), environment(image),
                                   [&](const fs::path& executable) { restarted = executable; });
    AnsweringPrompts prompts;
    prompts.answers = {true, true};
    update::UpdateGate gate;
    update::UpdateFlow(folder / "data", "0.4.0", prompts, gate, service).run();
    ::umask(previous_umask);

    ASSERT_EQ(restarted, image) << (prompts.shown.empty() ? "" : prompts.shown.back().message);
    EXPECT_EQ(read_text(image), package);
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(image.parent_path()), fs::directory_iterator()),
              1)
        << "no temporary file is left beside the image";
    // Compared as exact text, so key order and the absence of spaces matter.
    EXPECT_EQ(read_text(folder / "data" / "pending-desktop-update.json"),
              R"({"from":"0.4.0","target":"0.5.0"})");

    // A package kind this build cannot install: the running files stay as they are.
    update::UpdaterEnvironment packaged = environment();
    packaged.package_kind = update::PackageKind::deb;
    update::UpdaterService unsupported(settings(), packaged, {});
    // The empty update is enough here because the package kind is refused.
    auto installed = unsupported.install({}, package);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "this build cannot install a package of kind deb");
}

TEST_F(UpdateServiceTest, GateRefusesWhileAStreamCommandRuns) {
    const fs::path image = folder / "Program.AppImage";
    write_text(image, "old image");
    publish("new image");
    // The lifecycle and the update flow share this one gate, which is how a running command can
    // block the install.
    update::UpdateGate gate;
    auto lifecycle = streams::StreamLifecycle::create(gate);

    // Discards the output and reports nothing undelivered, so the command is not held back by a
    // slow reader.
    class Sink final : public streams::StreamSink {
    public:
        base::Result<void> send(std::string) override { return base::ok(); }
        std::size_t undelivered_bytes() const override { return 0; }
    } sink;
    auto message = streams::read_command_message(
        json{{"type", "command"}, {"commandId", "job"}, {"command", "sleep 100"}});
    ASSERT_TRUE(message) << message.error();
    // The call lasts as long as the command, so it gets its own thread. The lambda captures by
    // reference; `running` is declared after what it uses, and its destructor waits for the thread
    // before those objects go away.
    auto running = std::async(std::launch::async, [&] {
        return streams::execute_stream_command(lifecycle, lifecycle->page_generation(), *message,
                                               sink, streams::default_undelivered_limit);
    });
    // The thread starts at its own pace; without this wait the flow could reach the gate before
    // the command is registered.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!lifecycle->is_running("job") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(lifecycle->is_running("job"));

    std::optional<fs::path> restarted;
    update::UpdaterService service(settings(), environment(image),
                                   [&](const fs::path& executable) { restarted = executable; });
    AnsweringPrompts prompts;
    // Two answers lead up to the refusal and the third asks for the retry.
    prompts.answers = {true, true, true};
    // Runs inside show(), before the answer is returned, so the command has ended by the time the
    // flow tries again.
    prompts.on_show = [&](const update::UpdateDialog& dialog) {
        if (dialog.title != "Update not started")
            return;
        EXPECT_TRUE(dialog.message.starts_with(
            "Zozivud will not install while commands, terminal sessions, or file operations are "
            "active."));
        EXPECT_EQ(read_text(image), "old image");
        // The user ends the command before choosing "Install now" again.
        EXPECT_TRUE(streams::cancel_stream_command(lifecycle, "job"));
        // Waits until the cancelled command has really finished. A future gives its result once,
        // so this relies on a single refusal dialog.
        EXPECT_TRUE(running.get().ok());
    };
    update::UpdateFlow(folder / "data", "0.4.0", prompts, gate, service).run();

    ASSERT_EQ(prompts.shown.size(), 3u);
    EXPECT_EQ(prompts.shown[2].title, "Update not started");
    EXPECT_EQ(restarted, image);
    EXPECT_EQ(read_text(image), "new image");
    auto requests = server->stop();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const json& r) { return r["path"] == "/app.AppImage"; }),
              1)
        << "the held download is installed without a second download";
}
