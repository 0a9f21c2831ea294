#pragma once
// The composition root: the program's long-lived parts, built once and handed out by reference.
// Commands, hooks and the exit work take their parts from here; nothing looks a part up by type.

#include <filesystem>
#include <memory>
#include <optional>

#include "deep_link/auth_hand_off.h"
#include "diagnostics/lifecycle_diagnostics.h"
#include "keep_awake/keep_awake.h"
#include "local_files/local_files.h"
#include "local_files/picked_file_work.h"
#include "notifications/agent_notifications.h"
#include "program/shutdown.h"
#include "streams/stream_lifecycle.h"
#include "terminals/pty_manager.h"
#include "update/update_safety.h"

namespace program {

class Composition {
public:
    // Builds what exists from the first instant: the stream lifecycle over `gate`.
    explicit Composition(update::UpdateGate& gate);
    Composition(const Composition&) = delete;
    Composition& operator=(const Composition&) = delete;

    // Main thread, once the shell knows this process is the running instance (a second launch
    // never gets here, so it neither replaces the lifecycle receipt nor starts an inhibitor).
    // Reads and replaces the receipt, then starts keep-awake from the saved preference. Both
    // parts exist afterwards even when their files or worker are unavailable.
    void start(std::optional<std::filesystem::path> settings_dir);
    bool started() const { return m_keep_awake != nullptr; }

    update::UpdateGate& update_gate() const { return m_streams->gate(); }
    const std::shared_ptr<streams::StreamLifecycle>& streams() const { return m_streams; }
    // The login states the page asked for; exists from the first instant, like the streams.
    const std::shared_ptr<deep_link::PendingDesktopAuthStates>& auth_states() const {
        return m_auth_states;
    }
    // Only after start(): a command reaching them earlier is a broken start-up order.
    const std::shared_ptr<keep_awake::KeepAwake>& keep_awake() const;
    diagnostics::LifecycleDiagnostics& diagnostics() const;
    // Exists from the first instant; ready only once setup connected the notification service.
    notifications::AgentNotifications& agent_notifications() { return m_agent_notifications; }
    // The terminal sessions, empty from the first instant to the end of the run.
    const std::shared_ptr<terminals::PtyManager>& terminals() const { return m_terminals; }
    // The files the user picked in this run; empty at start, only grows.
    local_files::SelectedLocalFiles& selected_local_files() const {
        return *m_selected_local_files;
    }
    // The pool and the read turns of work on picked files, for the whole run.
    local_files::PickedFileWork& picked_file_work() const { return *m_picked_file_work; }

    // The exit work's participants: the stream stop and the terminal sessions always; keep-awake
    // and the clean-exit record only when start() ran.
    ExitParticipants exit_participants() const;

private:
    std::shared_ptr<streams::StreamLifecycle> m_streams;
    std::shared_ptr<diagnostics::LifecycleDiagnostics> m_diagnostics;
    std::shared_ptr<keep_awake::KeepAwake> m_keep_awake;
    std::shared_ptr<deep_link::PendingDesktopAuthStates> m_auth_states =
        std::make_shared<deep_link::PendingDesktopAuthStates>();
    notifications::AgentNotifications m_agent_notifications;
    std::shared_ptr<terminals::PtyManager> m_terminals;
    std::unique_ptr<TerminalSessions> m_terminal_exit;
    std::shared_ptr<local_files::SelectedLocalFiles> m_selected_local_files =
        std::make_shared<local_files::SelectedLocalFiles>();
    // Its jobs share the set and the work itself with this record, so one still queued or waiting
    // on a share when the record goes touches nothing freed.
    std::shared_ptr<local_files::PickedFileWork> m_picked_file_work =
        local_files::PickedFileWork::create(m_selected_local_files);
};

} // namespace program
