#pragma once
// The update flow behind "Check for Updates…": check, offer, download and verify, ask again,
// check the service once more, pass the update gate, record the versions, verify once more,
// install and restart. Nothing is installed without two confirmations, without a fresh check
// right before, or while local work holds the gate. Every way out ends in exactly one dialog.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/update_safety.h"
#include "update/updater.h"

namespace update {

inline constexpr std::chrono::seconds check_timeout{30};
inline constexpr std::chrono::seconds download_timeout{900};
inline constexpr std::string_view pending_update_file = "pending-desktop-update.json";

enum class DialogKind { info, warning, error };

// One message dialog: its buttons in the order shown (none: one OK button).
struct UpdateDialog {
    std::string title;
    DialogKind kind = DialogKind::info;
    std::string message;
    std::vector<std::string> buttons;
};

struct UpdateStopReason {
    enum class Kind {
        check_failed,
        no_longer_available,
        download_failed,
        not_prepared,
        not_finished
    };
    Kind kind;
    std::string text; // the error of check_failed, the message of not_finished
};

// The final dialog of a flow that stops.
UpdateDialog stop_dialog(const UpdateStopReason& reason);

class UpdatePrompts {
public:
    virtual ~UpdatePrompts() = default;
    // Shows `dialog` and waits for the user: true for its first button, false for its second
    // button or when it was closed.
    virtual bool show(const UpdateDialog& dialog) = 0;
    void stop(const UpdateStopReason& reason) { show(stop_dialog(reason)); }
};

// What the flow asks of the update service and the shell.
class UpdateService {
public:
    virtual ~UpdateService() = default;
    virtual base::Result<std::optional<Update>> check() = 0;
    // The package in memory, its signature verified.
    virtual base::Result<std::string> download(const Update& update) = 0;
    virtual base::Result<void> verify(const Update& update, std::string_view package) = 0;
    // Installs `package`; answers the executable the restart starts.
    virtual base::Result<std::filesystem::path> install(const Update& update,
                                                        std::string_view package) = 0;
    // Asks the shell to end the program and start `executable` once its exit work is done.
    virtual void restart(const std::filesystem::path& executable) = 0;
};

// The program's service: a fresh updater from the settings for every check, with the check's
// "cache-control: no-cache" header and 30 s limit; a found update is downloaded without that
// header and within 900 s.
class UpdaterService final : public UpdateService {
public:
    using Restart = std::function<void(const std::filesystem::path&)>;
    UpdaterService(UpdaterSettings settings, UpdaterEnvironment environment, Restart restart);

    base::Result<std::optional<Update>> check() override;
    base::Result<std::string> download(const Update& update) override;
    base::Result<void> verify(const Update& update, std::string_view package) override;
    base::Result<std::filesystem::path> install(const Update& update,
                                                std::string_view package) override;
    void restart(const std::filesystem::path& executable) override;

    // For tests: a smaller cap than the 1 GiB a download may reach.
    void set_download_limit(std::size_t limit) { m_download_limit = limit; }

private:
    base::Result<Updater> build_updater() const;

    UpdaterSettings m_settings;
    UpdaterEnvironment m_environment;
    Restart m_restart;
    std::size_t m_download_limit = default_download_limit;
};

class UpdateFlow {
public:
    UpdateFlow(std::optional<std::filesystem::path> data_dir, std::string current_version,
               UpdatePrompts& prompts, UpdateGate& gate, UpdateService& service);

    // The whole flow, blocking the calling worker while dialogs are open.
    void run();

private:
    struct Held {
        Update update;
        std::string package;
    };
    // Steps 6 and 7 of one attempt: the message to offer another attempt with, or nothing when
    // the flow has ended (stopped, or the restart was asked for).
    std::optional<std::string> prepare_and_install(const Update& update, const Held& held);

    std::optional<std::filesystem::path> m_data_dir;
    std::string m_current_version;
    UpdatePrompts& m_prompts;
    UpdateGate& m_gate;
    UpdateService& m_service;
};

// Claims the one running flow (CHECK_RUNNING) and gives it up when dropped.
class CheckRunningClaim {
public:
    // Empty when a flow already runs.
    static std::optional<CheckRunningClaim> try_claim();
    CheckRunningClaim(CheckRunningClaim&& other) noexcept : m_owned(other.m_owned) {
        other.m_owned = false;
    }
    CheckRunningClaim(const CheckRunningClaim&) = delete;
    CheckRunningClaim& operator=(const CheckRunningClaim&) = delete;
    CheckRunningClaim& operator=(CheckRunningClaim&&) = delete;
    ~CheckRunningClaim();

private:
    CheckRunningClaim() = default;
    bool m_owned = true;
};

} // namespace update
