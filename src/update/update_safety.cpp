/*
 * Keeps the count of live local work and the two update flags behind one mutex, so admission and
 * counting cannot interleave. take_operation hands out an Operation, whose release brings the
 * count back down through release_operation. The version text check stands apart from the gate.
 */
#include "update/update_safety.h"

namespace update {

constinit std::atomic<bool> CHECK_RUNNING{false};

base::Result<Operation> UpdateGate::take_operation() {
    std::lock_guard lock(m_mutex);
    if (m_installing)
        return base::fail(std::string(installing_refusal));
    ++m_active;
    return Operation(*this);
}

GateState UpdateGate::state() const {
    std::lock_guard lock(m_mutex);
    return GateState{m_active, m_installing, m_blocked};
}

// Test and set share one lock, so no Operation can start between seeing zero and setting the flag.
InstallAdmission UpdateGate::begin_installing() {
    std::lock_guard lock(m_mutex);
    if (m_installing)
        return InstallAdmission::already_installing;
    if (m_blocked)
        return InstallAdmission::blocked;
    if (m_active > 0)
        return InstallAdmission::active_work;
    m_installing = true;
    return InstallAdmission::admitted;
}

void UpdateGate::abandon_installing() {
    std::lock_guard lock(m_mutex);
    m_installing = false;
}

void UpdateGate::set_blocked() {
    std::lock_guard lock(m_mutex);
    m_blocked = true;
}

void UpdateGate::release_operation() {
    std::lock_guard lock(m_mutex);
    --m_active;
}

Operation& Operation::operator=(Operation&& other) noexcept {
    if (this != &other) {
        // The count already held goes back first; overwriting the pointer would leave it counted
        // for good.
        release();
        m_gate = other.m_gate;
        other.m_gate = nullptr;
    }
    return *this;
}

void Operation::release() {
    if (m_gate != nullptr)
        m_gate->release_operation();
    m_gate = nullptr;
}

bool valid_version(std::string_view text) {
    if (text.empty() || text.size() > 80)
        return false;
    // "1.2.0-rc.1" passes, while "v1.2.0" fails here on its first character.
    if (text.front() < '0' || text.front() > '9')
        return false;
    for (char character : text) {
        bool letter =
            (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
        bool digit = character >= '0' && character <= '9';
        if (!letter && !digit && character != '+' && character != '-' && character != '.')
            return false;
    }
    return true;
}

} // namespace update
