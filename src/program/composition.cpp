#include "program/composition.h"

#include <cstdlib>

#include "base/log.h"
#include "update/updater.h"

namespace program {
namespace {

[[noreturn]] void used_before_start() {
    // A part asked for before setup built it: the start-up order is broken.
    std::abort();
}

// The terminal sessions as the exit work sees them.
class TerminalExit final : public TerminalSessions {
public:
    explicit TerminalExit(std::shared_ptr<terminals::PtyManager> manager)
        : m_manager(std::move(manager)) {}
    std::unique_lock<std::mutex> lock_manager() override { return m_manager->lock(); }
    std::vector<std::string> session_ids() override { return m_manager->session_ids(); }
    void kill(const std::string& id) override { m_manager->kill(id); }
    std::size_t session_count() override { return m_manager->session_count(); }

private:
    std::shared_ptr<terminals::PtyManager> m_manager;
};

} // namespace

Composition::Composition(update::UpdateGate& gate)
    : m_streams(streams::StreamLifecycle::create(gate)),
      m_terminals(std::make_shared<terminals::PtyManager>()),
      m_terminal_exit(std::make_unique<TerminalExit>(m_terminals)) {}

void Composition::start(std::optional<std::filesystem::path> settings_dir) {
    // The receipt first: it records how the previous run ended before anything else can fail.
    m_diagnostics = diagnostics::start_and_report(settings_dir);
    m_keep_awake = keep_awake::KeepAwake::start(std::move(settings_dir));
}

const std::shared_ptr<keep_awake::KeepAwake>& Composition::keep_awake() const {
    if (!m_keep_awake)
        used_before_start();
    return m_keep_awake;
}

diagnostics::LifecycleDiagnostics& Composition::diagnostics() const {
    if (!m_diagnostics)
        used_before_start();
    return *m_diagnostics;
}

ExitParticipants Composition::exit_participants() const {
    ExitParticipants participants;
    // Every running stream command belongs to an older generation once the exit starts one.
    participants.request_stream_stop = [streams = m_streams] {
        return streams->invalidate_requested_by(streams::StopRequestSource::application_exit)
            .second;
    };
    participants.terminals = m_terminal_exit.get();
    if (m_keep_awake)
        participants.stop_keep_awake = [keep_awake = m_keep_awake] {
            keep_awake->shutdown(std::chrono::seconds(1));
        };
    participants.abandon_update_installation = [] {
        if (update::abandon_installation(installation_deadline))
            base::log::Target("").warn(
                "Zozivud update installation did not finish before exit; its partial file was "
                "removed");
    };
    if (m_diagnostics)
        participants.record_clean_exit = [diagnostics = m_diagnostics] {
            return diagnostics->record_clean_exit();
        };
    return participants;
}

} // namespace program
