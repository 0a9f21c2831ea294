/*
 * Runs the update flow with the shell's own parts. `check_for_updates` claims the single running
 * slot, then a runtime task collects the data folder, version and updater settings, builds the
 * service and prompts, and lets `UpdateFlow` drive them to its end. The claim travels with the
 * task, so the slot is freed when the task is released.
 */
#include "update/update_adapter.h"

#include <memory>

#include "base/runtime.h"
#include "config/startup_config.h"
#include "shell/main_thread.h"
#include "shell/plugins.h"
#include "update/update_flow.h"

namespace update {

namespace {

class NativeUpdatePrompts final : public UpdatePrompts {
public:
    explicit NativeUpdatePrompts(shell::App& app) : m_app(app) {}

    // Returns true only when the user picks the first button, so callers must list the consenting
    // choice first. A dialog without buttons shows "OK" and returns false, as does one that yields
    // no answer.
    bool show(const UpdateDialog& dialog) override {
        shell::plugins::MessageDialogOptions options;
        options.message = dialog.message;
        options.title = dialog.title;
        options.kind = dialog.kind == DialogKind::error     ? shell::plugins::MessageKind::error
                       : dialog.kind == DialogKind::warning ? shell::plugins::MessageKind::warning
                                                            : shell::plugins::MessageKind::info;
        options.buttons = dialog.buttons.empty() ? std::vector<std::string>{"OK"} : dialog.buttons;
        shell::App* app = &m_app;
        // Web views are looked up on the main thread; the dialog belongs to window "main" when
        // it still exists.
        options.parent = shell::run_on_main<std::shared_ptr<shell::WebView>>([app] {
                             // If the lookup gives no result, the dialog is shown without a
                             // parent.
                             return app->webview("main");
                         }).value_or(nullptr);
        auto answer = shell::plugins::run_message_dialog(std::move(options));
        return answer && !dialog.buttons.empty() && *answer == dialog.buttons.front();
    }

private:
    shell::App& m_app;
};

UpdaterSettings settings_of(shell::App& app) {
    UpdaterSettings settings;
    // Without a configured updater plugin the settings stay at their defaults.
    if (const auto* configured = shell::plugins::updater_settings(app)) {
        settings.endpoints = configured->endpoints;
        settings.public_key = configured->public_key;
        for (const auto& [name, value] : configured->headers)
            settings.headers.emplace(name, value);
    }
    return settings;
}

} // namespace

void check_for_updates(shell::App& app, UpdateGate& gate) {
    // Claimed before the task is spawned, so a second click cannot queue another flow in between.
    auto claim = CheckRunningClaim::try_claim();
    if (!claim)
        return;
    auto held_claim = std::make_shared<CheckRunningClaim>(std::move(*claim));
    // The task keeps plain pointers to `app` and `gate`, so both must outlive it.
    base::runtime::spawn([app = &app, gate = &gate, held_claim] {
        std::optional<std::filesystem::path> data_dir;
        // A missing folder does not stop the check or the download; the flow gives up later, in
        // `prepare_and_install`.
        if (auto folder = app->app_data_dir())
            data_dir = std::filesystem::path(*folder);
        std::string current_version = app->config().package.version.to_string();
        UpdaterService service(settings_of(*app), UpdaterEnvironment::detect(current_version),
                               [app](const std::filesystem::path& executable) {
                                   app->restart_into(executable.string());
                               });
        // `flow` is given `prompts` and `service` by reference, so both are declared before it and
        // outlive `run`.
        NativeUpdatePrompts prompts(*app);
        UpdateFlow flow(std::move(data_dir), current_version, prompts, *gate, service);
        flow.run();
        // held_claim goes with this task: the next "Check for Updates…" may start a flow.
    });
}

} // namespace update
