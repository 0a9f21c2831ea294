// The update flow over scripted checks and scripted answers to its dialogs: what it shows, what
// it downloads, what it records and when it asks for the restart.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/update_flow.h"

namespace fs = std::filesystem;
using update::DialogKind;
using update::Update;
using update::UpdateDialog;

namespace {

// Runs the real update flow against a scripted service and scripted dialogs, with a real gate and
// a real data folder. A full run checks for an update, offers it, checks again, downloads, asks to
// install, checks a third time, then records the pending update, verifies, installs and restarts.
// Each test queues the check results and button answers in that order, runs the flow, and looks at
// the dialogs shown, the packages installed, the record on disk and the gate. A queue that runs
// dry or is left with entries fails the test, so the number of checks and questions is tested as
// well.
const std::string suffix =
    "Your current app has not been changed. Choose Help > Check for Updates to try again.";
const std::string active_work_message =
    "Zozivud will not install while commands, terminal sessions, or file operations are active. "
    "Your current work has not been stopped. To finish it first, choose Later, then Help > Check "
    "for Updates.\n\nChoose Install now to try again. Zozivud will close.";

// The signature can be varied on its own, so a test can offer the same version with a different
// package behind it.
Update offered(std::string version = "0.5.0", std::string signature = "signature-a") {
    Update update;
    update.version = std::move(version);
    update.download_url = "https://updates.example/app.AppImage";
    update.signature = std::move(signature);
    return update;
}

using CheckResult = base::Result<std::optional<Update>>;
// Together with the next two helpers this covers the three outcomes of a check: an update, no
// update, and a failure with its text.
CheckResult found(Update update) {
    return std::optional<Update>(std::move(update));
}
CheckResult nothing() {
    return std::optional<Update>();
}
CheckResult broken(std::string text) {
    return base::fail(std::move(text));
}

// Stands in for the network and the installer. Results are set before the run; what the flow asked
// for is recorded for the assertions afterwards.
class ScriptedService final : public update::UpdateService {
public:
    std::deque<CheckResult> checks;
    base::Result<void> download_result = base::ok();
    base::Result<void> verify_result = base::ok();
    base::Result<fs::path> install_result = fs::path("/opt/new.AppImage");
    std::vector<std::string> downloaded; // versions
    std::vector<std::string> installed;  // packages
    std::optional<fs::path> restarted;

    CheckResult check() override {
        // Taking the front of an empty deque is undefined, so an extra check is reported as a
        // failure and answered with "no update", which lets the flow come to an end.
        if (checks.empty()) {
            ADD_FAILURE() << "an unexpected check";
            return nothing();
        }
        CheckResult next = checks.front();
        checks.pop_front();
        return next;
    }
    base::Result<std::string> download(const Update& update) override {
        // Recorded before the scripted result is looked at, so a failed download still counts as
        // an attempt.
        downloaded.push_back(update.version);
        KESH_TRY_VOID(download_result);
        // The number is the count of attempts so far. A second download of 0.5.0 returns "package
        // of 0.5.0 #2", which lets a test tell which of two downloads was installed.
        return "package of " + update.version + " #" + std::to_string(downloaded.size());
    }
    base::Result<void> verify(const Update&, std::string_view) override { return verify_result; }
    base::Result<fs::path> install(const Update&, std::string_view package) override {
        // Noted even when the result is an error, so an empty list means that installation was
        // never attempted.
        installed.emplace_back(package);
        return install_result;
    }
    // Only notes the path and returns, so the test goes on and can look at the state the flow
    // leaves behind.
    void restart(const fs::path& executable) override { restarted = executable; }
};

// Answers dialogs from a queue and keeps a copy of each one shown, in order.
class ScriptedPrompts final : public update::UpdatePrompts {
public:
    std::deque<bool> answers; // for the dialogs with two buttons, in order
    std::function<void(const UpdateDialog&)> on_show;
    std::vector<UpdateDialog> shown;

    bool show(const UpdateDialog& dialog) override {
        shown.push_back(dialog);
        // Runs before the answer is taken, so a test can change the surroundings while the dialog
        // is, in effect, still open.
        if (on_show)
            on_show(dialog);
        // A dialog without buttons of its own only informs: it uses up no answer, and none must be
        // queued for it.
        if (dialog.buttons.empty())
            return false;
        EXPECT_EQ(dialog.buttons.size(), 2u);
        if (answers.empty()) {
            ADD_FAILURE() << "no answer scripted for " << dialog.title;
            return false;
        }
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> result;
        for (const auto& dialog : shown)
            result.push_back(dialog.title);
        return result;
    }
};

class UpdateFlowTest : public ::testing::Test {
protected:
    // The process id and test name keep tests that run at the same time in separate processes out
    // of each other's folders.
    fs::path data_dir = fs::temp_directory_path() /
                        ("update-flow-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    update::UpdateGate gate;
    ScriptedService service;
    ScriptedPrompts prompts;

    // The folder is removed but not created, so a run that leaves a record has also had to create
    // the folder itself.
    void SetUp() override { fs::remove_all(data_dir); }
    void TearDown() override { fs::remove_all(data_dir); }

    void run(std::optional<fs::path> folder, update::UpdateGate& on_gate) {
        update::UpdateFlow flow(std::move(folder), "0.4.0", prompts, on_gate, service);
        flow.run();
        // Leftovers mean that the flow stopped earlier than the script expected, which the dialogs
        // alone might not show.
        EXPECT_TRUE(service.checks.empty()) << "scripted checks left unused";
        EXPECT_TRUE(prompts.answers.empty()) << "scripted answers left unused";
    }
    void run(std::optional<fs::path> folder) { run(std::move(folder), gate); }
    void run() { run(data_dir); }

    std::vector<std::string> leftover_temporaries() const {
        std::vector<std::string> names;
        // A flow that ends early may never have created the folder, and iterating over a missing
        // one throws.
        if (fs::exists(data_dir))
            for (const auto& entry : fs::directory_iterator(data_dir))
                if (entry.path().filename().string().starts_with(".update-"))
                    names.push_back(entry.path().filename().string());
        return names;
    }
    // A missing file reads as an empty string, so comparing with the expected text also proves
    // that the record exists.
    std::string pending_record() const {
        std::ifstream file(data_dir / "pending-desktop-update.json");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
};

} // namespace

// Each case stops at a later point than a failed first check or, at the latest, at "Later" in the
// install question. None may leave a record, an installation or a gate marked as installing.
TEST_F(UpdateFlowTest, EndsWithOneDialogWhenNothingIsInstalled) {
    struct Case {
        const char* name;
        std::vector<CheckResult> checks;
        std::deque<bool> answers;
        bool download_fails;
        std::vector<std::string> titles;
        std::string last_message;
        std::size_t downloads;
    };
    const std::vector<Case> cases = {
        {"first check fails",
         {broken("no endpoints")},
         {},
         false,
         {"Update Error"},
         "Failed to check for updates: no endpoints",
         0},
        {"no update",
         {nothing()},
         {},
         false,
         {"No Updates"},
         "You're running the latest version.",
         0},
        {"not now",
         {found(offered())},
         {false},
         false,
         {"Update Available"},
         "Version 0.5.0 is available. Download the update? You will be asked before anything is "
         "installed.",
         0},
        {"recheck fails",
         {found(offered()), broken("timed out")},
         {true},
         false,
         {"Update Available", "Update Error"},
         "Failed to check for updates: timed out\n\n" + suffix,
         0},
        {"no longer available",
         {found(offered()), nothing()},
         {true},
         false,
         {"Update Available", "No Updates"},
         "The update is no longer available. " + suffix,
         0},
        {"download or signature fails",
         {found(offered()), found(offered())},
         {true},
         true,
         {"Update Available", "Update download failed"},
         "The update could not be downloaded or verified. " + suffix,
         1},
        {"later",
         {found(offered()), found(offered())},
         {true, false},
         false,
         {"Update Available", "Ready to install"},
         "Install version 0.5.0? Zozivud will close. Save your work and close terminal sessions "
         "first. It will not install while local commands or file operations are active. If "
         "Zozivud does not reopen, open it yourself to confirm the version.",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh doubles drop the previous case's queues and records. The gate is deliberately not
        // replaced, and the last check in the loop shows that each case leaves it open.
        service = ScriptedService();
        prompts = ScriptedPrompts();
        service.checks.assign(c.checks.begin(), c.checks.end());
        prompts.answers = c.answers;
        if (c.download_fails)
            service.download_result = base::fail("signature does not verify");
        run();
        EXPECT_EQ(prompts.titles(), c.titles);
        EXPECT_EQ(prompts.shown.back().message, c.last_message);
        // The expected kind follows from the last title: finding no update is information, even
        // after the user accepted the download, while a failed check or download is an error.
        EXPECT_EQ(prompts.shown.back().kind,
                  c.titles.back() == "Update Error" || c.titles.back() == "Update download failed"
                      ? DialogKind::error
                      : DialogKind::info);
        EXPECT_EQ(service.downloaded.size(), c.downloads);
        EXPECT_TRUE(service.installed.empty());
        EXPECT_FALSE(service.restarted);
        EXPECT_FALSE(fs::exists(data_dir / "pending-desktop-update.json"));
        EXPECT_EQ(gate.state().installing, false);
    }
    // The prompts still hold the last case, "later", whose first dialog is the offer.
    EXPECT_EQ(prompts.shown.front().buttons, (std::vector<std::string>{"Download", "Not now"}));
}

TEST_F(UpdateFlowTest, InstallsAfterTwoConfirmationsAndAFreshCheck) {
    // One check precedes the offer, one the download and one the installation.
    service.checks = {found(offered()), found(offered()), found(offered())};
    prompts.answers = {true, true};
    run();
    EXPECT_EQ(prompts.titles(), (std::vector<std::string>{"Update Available", "Ready to install"}));
    EXPECT_EQ(prompts.shown.back().buttons, (std::vector<std::string>{"Install now", "Later"}));
    EXPECT_EQ(service.installed, (std::vector<std::string>{"package of 0.5.0 #1"}));
    EXPECT_EQ(service.restarted, fs::path("/opt/new.AppImage"));
    EXPECT_TRUE(gate.state().installing) << "stays set until the process ends in the restart";

    EXPECT_EQ(pending_record(), R"({"from":"0.4.0","target":"0.5.0"})");
    struct stat status {};
    ASSERT_EQ(::stat((data_dir / "pending-desktop-update.json").c_str(), &status), 0);
    // The record may be read and written by its owner only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Temporary files beginning with ".update-" must not outlive the writing of the record.
    EXPECT_TRUE(leftover_temporaries().empty());
}

TEST_F(UpdateFlowTest, GateRefusalOffersAnotherAttemptWithoutDownloadingAgain) {
    // Holding an operation makes the gate refuse to install. It sits in an optional so that the
    // dialog hook can end it early by destroying it.
    std::optional<update::Operation> work(gate.take_operation().value());
    service.checks = {found(offered()), found(offered()), found(offered()), found(offered())};
    prompts.answers = {true, true, true};
    prompts.on_show = [&](const UpdateDialog& dialog) {
        if (dialog.title == "Update not started") {
            // The refusal must come before anything is recorded, or a record would announce an
            // update that never started.
            EXPECT_FALSE(fs::exists(data_dir / "pending-desktop-update.json"));
            work.reset(); // the user finished the work before choosing "Install now" again
        }
    };
    run();
    EXPECT_EQ(prompts.titles(), (std::vector<std::string>{"Update Available", "Ready to install",
                                                          "Update not started"}));
    EXPECT_EQ(prompts.shown[2].message, active_work_message);
    EXPECT_EQ(prompts.shown[2].kind, DialogKind::info);
    // The second attempt makes a fourth check but reuses the first package, as the update offered
    // is unchanged.
    EXPECT_EQ(service.downloaded.size(), 1u);
    EXPECT_EQ(service.installed, (std::vector<std::string>{"package of 0.5.0 #1"}));
    EXPECT_TRUE(service.restarted);
}

// Covers refusals by the gate and failures in preparing the record. Both end in the same dialog
// with the reason in front, and the user may try again.
TEST_F(UpdateFlowTest, GateRefusalsAndFailedPreparationsLeaveTheGateOpen) {
    const std::string again = "\n\nChoose Install now to try again. Zozivud will close.";
    struct Case {
        const char* name;
        std::function<void(update::UpdateGate&, const fs::path&)> arrange;
        std::string offered_version;
        std::string message;
        // True only where the case itself had already begun installing: the refused flow must not
        // clear a mark that it did not set. In the other cases a mark the flow may have set has to
        // be gone again.
        bool installing_after;
    };
    const std::vector<Case> cases = {
        {"already installing",
         [](auto& gate, auto&) {
             ASSERT_EQ(gate.begin_installing(), update::InstallAdmission::admitted);
         },
         "0.5.0", "An update is already being installed.", true},
        {"blocked", [](auto& gate, auto&) { gate.set_blocked(); }, "0.5.0",
         "Zozivud could not confirm a command stopped. Updates are blocked for this session. "
         "Finish or close any remaining commands, then close and reopen Zozivud before updating.",
         false},
        {"invalid version", [](auto&, auto&) {}, "0.5.0_beta", "Invalid update version", false},
        {"data folder is a file",
         [](auto&, const fs::path& folder) { std::ofstream(folder.string()) << "x"; }, "0.5.0",
         "Could not prepare update verification", false},
        {"record cannot be renamed into place",
         [](auto&, const fs::path& folder) {
             // A file cannot be renamed over a directory, so the record fails at its very last
             // step, when the temporary file has already been written.
             fs::create_directories(folder / "pending-desktop-update.json" / "occupied");
         },
         "0.5.0", "Could not save update verification. The update was not started.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases leave a plain file or a folder at this path, which would disturb the next one, so
        // clearing has to come before arranging.
        fs::remove_all(data_dir);
        // A gate left installing or blocked by one case would refuse the following ones for the
        // wrong reason.
        update::UpdateGate fresh_gate;
        service = ScriptedService();
        prompts = ScriptedPrompts();
        c.arrange(fresh_gate, data_dir);
        service.checks = {found(offered(c.offered_version)), found(offered(c.offered_version)),
                          found(offered(c.offered_version))};
        // Accepts the download and the installation, then declines the new attempt, which ends the
        // flow at the third dialog.
        prompts.answers = {true, true, false};
        run(data_dir, fresh_gate);
        // Stops the test if there are fewer dialogs, because the lines below index the third.
        ASSERT_EQ(prompts.shown.size(), 3u);
        EXPECT_EQ(prompts.shown[2].title, "Update not started");
        EXPECT_EQ(prompts.shown[2].message, c.message + again);
        EXPECT_TRUE(service.installed.empty());
        EXPECT_FALSE(service.restarted);
        EXPECT_EQ(fresh_gate.state().installing, c.installing_after);
        // In one case the path is a regular file, which cannot be listed as a directory.
        if (fs::is_directory(data_dir)) {
            EXPECT_TRUE(leftover_temporaries().empty());
        }
    }
}

TEST_F(UpdateFlowTest, ChangedUpdateAtTheRecheckIsDownloadedAnew) {
    // The third check returns the same version with another signature. The first package is then
    // dropped, a second is downloaded and the install question is asked again; the fourth check
    // matches it and installation goes ahead. Comparing versions alone would have installed
    // package #1.
    service.checks = {found(offered()), found(offered()), found(offered("0.5.0", "signature-b")),
                      found(offered("0.5.0", "signature-b"))};
    prompts.answers = {true, true, true};
    run();
    EXPECT_EQ(prompts.titles(), (std::vector<std::string>{"Update Available", "Ready to install",
                                                          "Ready to install"}));
    EXPECT_EQ(service.downloaded.size(), 2u);
    EXPECT_EQ(service.installed, (std::vector<std::string>{"package of 0.5.0 #2"}));
}

// Once installing has begun, an error leaves it unclear what changed, so the record stays for a
// later start to compare, yet the gate opens again for other work.
TEST_F(UpdateFlowTest, FailedInstallationKeepsTheRecordAndReopensTheGate) {
    for (bool verification_fails : {true, false}) {
        SCOPED_TRACE(verification_fails ? "verification" : "installation");
        fs::remove_all(data_dir);
        service = ScriptedService();
        prompts = ScriptedPrompts();
        if (verification_fails)
            service.verify_result = base::fail("the signature does not match the file");
        else
            service.install_result = base::fail("this build cannot install a package of kind deb");
        service.checks = {found(offered()), found(offered()), found(offered())};
        prompts.answers = {true, true};
        run();
        EXPECT_EQ(prompts.shown.back().title, "Update did not finish");
        EXPECT_EQ(prompts.shown.back().kind, DialogKind::error);
        EXPECT_EQ(prompts.shown.back().message,
                  "The installer reported an error, and Zozivud cannot confirm what changed. "
                  "Close and reopen Orvanta Vedurere Zozivud to check its version before trying "
                  "again.");
        // Verification comes before installation, so when it fails the installer is never called;
        // when the installer itself fails, the one attempt is recorded.
        EXPECT_EQ(service.installed.size(), verification_fails ? 0u : 1u);
        EXPECT_FALSE(service.restarted);
        EXPECT_FALSE(gate.state().installing);
        EXPECT_EQ(pending_record(), R"({"from":"0.4.0","target":"0.5.0"})");
    }
}

TEST_F(UpdateFlowTest, WithoutADataFolderNothingIsPrepared) {
    service.checks = {found(offered()), found(offered()), found(offered())};
    prompts.answers = {true, true};
    // With no folder the record has nowhere to go. Only two answers are queued and both are used
    // by then, so the closing dialog must be one without a choice: no new attempt is offered.
    run(std::nullopt);
    EXPECT_EQ(prompts.shown.back().title, "Update not started");
    EXPECT_EQ(prompts.shown.back().kind, DialogKind::error);
    EXPECT_EQ(prompts.shown.back().message,
              "The update could not be prepared. No installation was started.");
    EXPECT_FALSE(gate.state().installing);
    EXPECT_TRUE(service.installed.empty());
}

// The claim lasts as long as the object that holds it. A second attempt inside the block gets
// nothing, and leaving the block releases the first, so the attempt after it succeeds.
TEST(CheckRunningClaim, OneFlowAtATime) {
    {
        auto first = update::CheckRunningClaim::try_claim();
        ASSERT_TRUE(first);
        EXPECT_FALSE(update::CheckRunningClaim::try_claim());
    }
    EXPECT_TRUE(update::CheckRunningClaim::try_claim());
}
