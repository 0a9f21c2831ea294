#include "deep_link/deep_link_adapter.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "shell/main_thread.h"

namespace deep_link {
namespace {

const base::log::Target crate_log("");

constexpr std::string_view main_label = "main";

// Runs `work` here on the main thread, or hands it to the event loop and waits. A loop that is
// already gone answers `otherwise`.
template <class T> T on_main_thread(std::function<T()> work, T otherwise) {
    if (shell::is_main_thread())
        return work();
    return shell::run_on_main<T>(std::move(work)).value_or(std::move(otherwise));
}

std::shared_ptr<shell::WebView> live_main_view(shell::App& app) {
    auto view = app.webview(main_label);
    return view && view->alive() ? view : nullptr;
}

} // namespace

bool ShellMainWindow::exists() {
    return on_main_thread<bool>([this] { return live_main_view(m_app) != nullptr; }, false);
}

base::Result<void> ShellMainWindow::navigate(const base::Url& url) {
    return on_main_thread<base::Result<void>>(
        [this, href = url.href()]() -> base::Result<void> {
            auto view = live_main_view(m_app);
            if (!view)
                return base::fail("window main is gone");
            return view->load_url(href);
        },
        base::fail("the event loop has ended"));
}

void ShellMainWindow::focus() {
    on_main_thread<bool>(
        [this] {
            if (auto view = live_main_view(m_app))
                view->focus_window();
            return true;
        },
        false);
}

void answer_prepare_desktop_auth_state(PendingDesktopAuthStates& states,
                                       const shell::InvocationPtr& invocation) {
    invocation->resolve(prepare_desktop_auth_state(states));
}

shell::plugins::SingleInstanceCallback
second_launch_callback(std::shared_ptr<PendingDesktopAuthStates> states) {
    return [states = std::move(states)](shell::App& app, std::vector<std::string> arguments,
                                        std::string) {
        ShellMainWindow main_window(app);
        handle_second_launch(arguments, states.get(), main_window);
    };
}

void register_desktop_schemes(shell::App& app) {
    auto* service = shell::plugins::deep_link_service(app);
    if (service == nullptr) {
        crate_log.info("Deep links registered successfully");
        return;
    }
    // The desktop's tools are shell scripts that may take a while (or hang on a broken desktop);
    // the window is up already and must not freeze meanwhile. The service lives as long as the
    // process.
    base::runtime::spawn_blocking([service] {
        for (const auto& scheme : service->desktop_schemes()) {
            if (auto registered = service->register_scheme(scheme); !registered) {
                crate_log.warn("Failed to register deep links: {}", registered.error());
                return;
            }
        }
        crate_log.info("Deep links registered successfully");
    });
}

void install_deep_link_listener(shell::App& app, std::shared_ptr<PendingDesktopAuthStates> states) {
    auto* service = shell::plugins::deep_link_service(app);
    if (service == nullptr)
        return;
    service->on_open_url(
        [states = std::move(states)](shell::App& app, const std::vector<std::string>& urls) {
            ShellMainWindow main_window(app);
            handle_opened_urls(urls, states.get(), main_window);
        });
}

} // namespace deep_link
