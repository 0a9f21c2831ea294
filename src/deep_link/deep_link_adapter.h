#pragma once
// The login hand-off as the shell sees it: the page command that issues a login state, the
// single-instance callback and the deep-link listener that bring links in, and the registration
// of the program's schemes with the desktop at setup.

#include <memory>

#include "deep_link/auth_hand_off.h"
#include "shell/invocation.h"
#include "shell/plugins.h"
#include "shell/shell.h"

namespace deep_link {

// Window "main" of the running application. Usable from any thread: off the main thread every
// question and request is handed to the shell's event loop and waited for.
class ShellMainWindow final : public MainWindow {
public:
    explicit ShellMainWindow(shell::App& app) : m_app(app) {}
    bool exists() override;
    base::Result<void> navigate(const base::Url& url) override;
    void focus() override;

private:
    shell::App& m_app;
};

// "prepare_desktop_auth_state": answers a new state that `states` remembers. Main thread, in
// the call.
void answer_prepare_desktop_auth_state(PendingDesktopAuthStates& states,
                                       const shell::InvocationPtr& invocation);

// The single-instance callback: hands the second launch's links off, then focuses "main".
shell::plugins::SingleInstanceCallback
second_launch_callback(std::shared_ptr<PendingDesktopAuthStates> states);

// Setup: registers every desktop scheme of the deep-link settings with the desktop, in order,
// stopping at the first error, and logs the outcome. Returns at once: the desktop's tools run
// on the blocking pool.
void register_desktop_schemes(shell::App& app);

// Setup: hands the links of every later open-URL notification of the deep-link service off.
void install_deep_link_listener(shell::App& app, std::shared_ptr<PendingDesktopAuthStates> states);

} // namespace deep_link
