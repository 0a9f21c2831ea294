/*
 * Leads the user from a check for updates to an installed version and a restart. `UpdateFlow::run`
 * asks for consent, downloads the package and keeps it together with the update it belongs to,
 * then checks again before it calls `prepare_and_install`. That method takes the update gate,
 * saves a record of the two versions and runs the installer. `UpdaterService` does the network and
 * installer work through `Updater`, and `CheckRunningClaim` keeps a second flow from starting
 * while one holds the flag.
 */
#include "update/update_flow.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"

namespace update {

namespace {

const base::log::Target crate_log("");

constexpr std::string_view suffix =
    "Your current app has not been changed. Choose Help > Check for Updates to try again.";

// Decides whether a downloaded package may still be used. The signature counts too: a package
// republished under the same version and address but signed anew is downloaded again.
bool same_update(const Update& held, const Update& fresh) {
    return held.version == fresh.version && held.download_url == fresh.download_url &&
           held.signature == fresh.signature;
}

} // namespace

// `reason.text` is shown only for `check_failed` and `not_finished`; the other kinds have fixed
// wording, so details passed with them would not reach the user.
UpdateDialog stop_dialog(const UpdateStopReason& reason) {
    using Kind = UpdateStopReason::Kind;
    switch (reason.kind) {
    case Kind::check_failed:
        return {"Update Error",
                DialogKind::error,
                "Failed to check for updates: " + reason.text + "\n\n" + std::string(suffix),
                {}};
    case Kind::no_longer_available:
        return {"No Updates",
                DialogKind::info,
                "The update is no longer available. " + std::string(suffix),
                {}};
    case Kind::download_failed:
        return {"Update download failed",
                DialogKind::error,
                "The update could not be downloaded or verified. " + std::string(suffix),
                {}};
    case Kind::not_prepared:
        return {"Update not started",
                DialogKind::error,
                "The update could not be prepared. No installation was started.",
                {}};
    // Leaves the switch for the return below, which also serves as the result for a value outside
    // the enumeration.
    case Kind::not_finished:
        break;
    }
    return {"Update did not finish", DialogKind::error, reason.text, {}};
}

// ---- The program's service ------------------------------------------------------------------

UpdaterService::UpdaterService(UpdaterSettings settings, UpdaterEnvironment environment,
                               Restart restart)
    : m_settings(std::move(settings)), m_environment(std::move(environment)),
      m_restart(std::move(restart)) {}

// Each service call builds its own updater, so headers and timeouts set for one call do not leak
// into the next. The download limit is set here so that it holds for every one of them.
base::Result<Updater> UpdaterService::build_updater() const {
    Updater updater = KESH_TRY(Updater::build(m_settings, m_environment));
    updater.set_download_limit(m_download_limit);
    return updater;
}

base::Result<std::optional<Update>> UpdaterService::check() {
    Updater updater = KESH_TRY(build_updater());
    KESH_TRY_VOID(updater.add_header("cache-control", "no-cache"));
    // This timeout is for the manifest request; the update that was found gets the longer-lived
    // setting `download_timeout` below.
    updater.set_timeout(check_timeout);
    auto found = KESH_TRY(updater.check());
    if (found) {
        // The package itself may come from a cache; only the manifest must be fresh.
        found->headers.erase("cache-control");
        found->timeout = download_timeout;
    }
    return found;
}

base::Result<std::string> UpdaterService::download(const Update& update) {
    Updater updater = KESH_TRY(build_updater());
    return updater.download(update);
}

base::Result<void> UpdaterService::verify(const Update& update, std::string_view package) {
    Updater updater = KESH_TRY(build_updater());
    return updater.verify(update, package);
}

// The update itself is not used here, so this step does no matching of package to update;
// `prepare_and_install` calls `verify` with both first.
base::Result<std::filesystem::path> UpdaterService::install(const Update&,
                                                            std::string_view package) {
    Updater updater = KESH_TRY(build_updater());
    return updater.install(package);
}

void UpdaterService::restart(const std::filesystem::path& executable) {
    // An empty `m_restart` makes this a no-op, since calling an empty `std::function` would throw.
    if (m_restart)
        m_restart(executable);
}

// ---- The flow -------------------------------------------------------------------------------

UpdateFlow::UpdateFlow(std::optional<std::filesystem::path> data_dir, std::string current_version,
                       UpdatePrompts& prompts, UpdateGate& gate, UpdateService& service)
    : m_data_dir(std::move(data_dir)), m_current_version(std::move(current_version)),
      m_prompts(prompts), m_gate(gate), m_service(service) {}

// Blocks on each dialog in turn and returns when the user declines, a step fails or the restart
// has been requested. With one unchanged update the order is: check, "Download", recheck,
// download, "Install now", recheck, install. That makes three checks before the installer runs.
void UpdateFlow::run() {
    auto first = m_service.check();
    if (!first) {
        crate_log.error("Failed to check for updates: {}", first.error());
        m_prompts.show({"Update Error",
                        DialogKind::error,
                        "Failed to check for updates: " + first.error(),
                        {}});
        return;
    }
    // The outer result says whether the check worked, the inner optional whether it found an
    // update; both must be tested before `**` is used.
    if (!*first) {
        crate_log.info("No updates available");
        m_prompts.show({"No Updates", DialogKind::info, "You're running the latest version.", {}});
        return;
    }
    crate_log.info("Update available: {}", (*first)->version);
    if (!m_prompts.show({"Update Available",
                         DialogKind::info,
                         "Version " + (*first)->version +
                             " is available. Download the update? You will be asked before "
                             "anything is installed.",
                         {"Download", "Not now"}}))
        return;

    // The downloaded package with the update it was fetched for. It survives a refused
    // installation, so trying again needs a new check but no new download.
    std::optional<Held> held;
    while (true) {
        // Every installation follows a fresh check: the service may have withdrawn or replaced
        // the update while the user thought about it.
        auto recheck = m_service.check();
        if (!recheck) {
            crate_log.warn("Zozivud update recheck failed: {}", recheck.error());
            m_prompts.stop({UpdateStopReason::Kind::check_failed, recheck.error()});
            return;
        }
        if (!*recheck) {
            m_prompts.stop({UpdateStopReason::Kind::no_longer_available, {}});
            return;
        }
        const Update& update = **recheck;
        // If version 1.3 replaces a held 1.2 here, the package for 1.2 is dropped, and the user is
        // asked again after 1.3 has been downloaded.
        if (held && !same_update(held->update, update)) {
            crate_log.info("Zozivud update changed from {} to {} before installation",
                           held->update.version, update.version);
            held.reset();
        }
        if (!held) {
            auto package = m_service.download(update);
            if (!package) {
                crate_log.warn("Zozivud update download or signature verification failed: {}",
                               package.error());
                m_prompts.stop({UpdateStopReason::Kind::download_failed, {}});
                return;
            }
            // Consent is given for this version only, and the package becomes `held` only after
            // it.
            if (!m_prompts.show({"Ready to install",
                                 DialogKind::info,
                                 "Install version " + update.version +
                                     "? Zozivud will close. Save your work and close terminal "
                                     "sessions first. It will not install while local commands "
                                     "or file operations are active. If Zozivud does not reopen, "
                                     "open it yourself to confirm the version.",
                                 {"Install now", "Later"}}))
                return;
            held = Held{update, std::move(package).value()};
            // Goes back to the recheck instead of installing at once, because the dialog may have
            // stayed open for a long time.
            continue;
        }

        // A returned message means that the user may try again; nothing returned means that the
        // flow is over and any closing dialog was already shown.
        auto message = prepare_and_install(update, *held);
        if (!message)
            return;
        if (!m_prompts.show({"Update not started",
                             DialogKind::info,
                             *message + "\n\nChoose Install now to try again. Zozivud will close.",
                             {"Install now", "Later"}}))
            return;
    }
}

// Refusals that a retry may get past come back as text, while final outcomes show their own dialog
// and return nothing. The steps run from harmless to irreversible: gate, version checks, saved
// record, verification, installer, restart.
std::optional<std::string> UpdateFlow::prepare_and_install(const Update& update, const Held& held) {
    if (!m_data_dir) {
        m_prompts.stop({UpdateStopReason::Kind::not_prepared, {}});
        return std::nullopt;
    }
    // Only `admitted` goes on. The other answers return without `abandon_installing`, since this
    // call did not start an installation; clearing the flag after `already_installing` would end
    // the hold of the one in progress.
    switch (m_gate.begin_installing()) {
    case InstallAdmission::already_installing:
        return "An update is already being installed.";
    case InstallAdmission::blocked:
        return "Zozivud could not confirm a command stopped. Updates are blocked for this "
               "session. Finish or close any remaining commands, then close and reopen Zozivud "
               "before updating.";
    case InstallAdmission::active_work:
        return "Zozivud will not install while commands, terminal sessions, or file operations "
               "are active. Your current work has not been stopped. To finish it first, choose "
               "Later, then Help > Check for Updates.";
    case InstallAdmission::admitted:
        break;
    }

    // From here `installing` is set: every way back to the user clears it first.
    auto abandon = [&](std::string message) -> std::optional<std::string> {
        m_gate.abandon_installing();
        return message;
    };
    // Equal versions are refused as well, because a record from 1.2 to 1.2 could not tell an
    // installed update from one that never happened.
    if (!valid_version(m_current_version) || !valid_version(update.version) ||
        m_current_version == update.version)
        return abandon("Invalid update version");
    std::error_code error;
    std::filesystem::create_directories(*m_data_dir, error);
    if (error)
        return abandon("Could not prepare update verification");
    // Both versions passed valid_version, so they need no JSON escaping.
    std::string record =
        "{\"from\":\"" + m_current_version + "\",\"target\":\"" + update.version + "\"}";
    // Written before the installer runs, because the process is expected to end in the restart and
    // could not save it afterwards. If it cannot be saved, nothing is installed.
    if (!base::atomic_file::replace(*m_data_dir / pending_update_file, record,
                                    {".update-", ".tmp", std::nullopt}, 0600))
        return abandon("Could not save update verification. The update was not started.");

    auto installed = [&]() -> base::Result<std::filesystem::path> {
        // The held package is checked against the update from the latest check right before use; a
        // failure here skips the installer and takes the same error branch as a failed
        // installation.
        KESH_TRY_VOID(m_service.verify(update, held.package));
        return m_service.install(update, held.package);
    }();
    if (!installed) {
        crate_log.error("Zozivud update installation failed: {}", installed.error());
        // The gate is released before the dialog opens, so other work is not held up while the
        // user reads it. The saved record stays in place.
        m_gate.abandon_installing();
        m_prompts.stop({UpdateStopReason::Kind::not_finished,
                        "The installer reported an error, and Zozivud cannot confirm what "
                        "changed. Close and reopen Orvanta Vedurere Zozivud to check its version "
                        "before trying again."});
        return std::nullopt;
    }
    // The process ends in the restart; `installing` stays set until then.
    m_service.restart(*installed);
    return std::nullopt;
}

// ---- One flow at a time ----------------------------------------------------------------------

std::optional<CheckRunningClaim> CheckRunningClaim::try_claim() {
    // Test and set are one atomic step, so of two simultaneous callers only one sees false and
    // gets the claim.
    bool expected = false;
    if (!CHECK_RUNNING.compare_exchange_strong(expected, true))
        return std::nullopt;
    return CheckRunningClaim();
}

CheckRunningClaim::~CheckRunningClaim() {
    // A claim that does not own the flag leaves it alone, so destroying it cannot free the slot
    // while another claim holds it.
    if (m_owned)
        CHECK_RUNNING.store(false);
}

} // namespace update
