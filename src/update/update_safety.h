#pragma once
// The update gate keeps an update installation and local work apart. Every piece of local work
// that an installation could cut short holds an Operation while it runs; the update flow installs
// only when none is live, no installation is under way and no command stop went unconfirmed.
//
// The gate's lock is a leaf: it is held only for a few field accesses, never while waiting and
// never while another lock is taken.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/result.h"

namespace update {

inline constexpr std::string_view installing_refusal =
    "Zozivud is installing an update. Reopen the app before retrying.";

class Operation;

// A consistent view of the gate's fields, read under its lock.
struct GateState {
    std::size_t active = 0; // live Operation guards
    bool installing = false;
    bool blocked = false;
};

// The update flow's gate step, in the order it checks.
enum class InstallAdmission {
    admitted,           // `installing` is now set; no Operation is handed out until it is cleared
    already_installing, // another installation is under way
    blocked,            // a command stop could not be confirmed in this run
    active_work,        // local work holds the gate
};

class UpdateGate {
public:
    // Constant-initialised, so a gate that lives as long as the program needs no construction
    // step.
    constexpr UpdateGate() = default;
    UpdateGate(const UpdateGate&) = delete;
    UpdateGate& operator=(const UpdateGate&) = delete;

    // Takes an Operation on this gate: refused with `installing_refusal` while an installation
    // is under way (the count then stays as it was). `blocked` is not consulted.
    base::Result<Operation> take_operation();

    // Direct access for the update flow.
    GateState state() const;
    // Sets `installing` when no Operation is live, no installation is under way and `blocked`
    // is clear; otherwise reports the first reason it refuses and changes nothing.
    InstallAdmission begin_installing();
    // Clears `installing` when the flow abandons an installation it was admitted for.
    void abandon_installing();

    // Records that a command stop could not be confirmed; never cleared while the program runs.
    void set_blocked();

private:
    friend class Operation;
    void release_operation();

    mutable std::mutex m_mutex;
    std::size_t m_active = 0;
    bool m_installing = false;
    bool m_blocked = false;
};

// Proof that one piece of local work is counted by the gate. Releasing it (wherever it goes out
// of scope, including when the work fails or is dropped half-way) takes exactly one count off.
class Operation {
public:
    Operation(Operation&& other) noexcept : m_gate(other.m_gate) { other.m_gate = nullptr; }
    Operation& operator=(Operation&& other) noexcept;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation() { release(); }

    // The gate that counts this operation (null once it was moved from), for work that must
    // also block updates when it cannot confirm its own end.
    UpdateGate* gate() const { return m_gate; }

private:
    friend class UpdateGate;
    explicit Operation(UpdateGate& gate) : m_gate(&gate) {}
    void release();

    UpdateGate* m_gate;
};

// True while an update flow runs: at most one runs at a time.
extern constinit std::atomic<bool> CHECK_RUNNING;

// True for an update version text the flow may install: 1 to 80 bytes, an ASCII digit first,
// and nothing but ASCII letters, digits, "+", "-" and ".".
bool valid_version(std::string_view text);

} // namespace update
