#pragma once
// What a Child holds, shared by the direct start (spawn.cpp) and the keeper's client
// (keeper_client.cpp). Not part of base's interface.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/process_group.h"
#include "base/spawn.h"

namespace base::process {

class KeeperConnection;

// The exit status of a child the keeper started, as the keeper tells it.
struct KeptExit {
    std::mutex mutex;
    std::condition_variable told;
    std::optional<ExitStatus> status;
    // The keeper went away before it told the status: the child ends with everything else the
    // keeper held (its guardian ends them; see KeeperConnection), and its pid names nothing of
    // ours any more.
    bool keeper_gone = false;
    // Set with keeper_gone once the keeper's guardian confirmed that everything the keeper held,
    // this child and whatever it started, has ended.
    bool ended_without_keeper = false;
    // Readable once the status is known (or the keeper is gone), for poll loops.
    OwnedFd ready;
    // The child's own pidfd, which keeps naming it whoever reaps it.
    OwnedFd pidfd;
    // The keeper that started it, told once its owner has collected the status.
    std::weak_ptr<KeeperConnection> keeper;

    // nullopt: the keeper is gone and nobody will tell the status any more.
    void tell(std::optional<ExitStatus> exit_status);
};

struct Child::State {
    pid_t pid = -1;
    OwnedFd pidfd;
    // Set for a child the keeper started: its status comes from there, not from waitid.
    std::shared_ptr<KeptExit> kept;
    // Guards `status` and every reaping call, so that a waiter that finds the child already
    // reaped by another thread always finds the status that thread stored.
    mutable std::mutex mutex;
    std::optional<ExitStatus> status;
};

struct SpawnAccess {
    static Child make(pid_t pid, OwnedFd pidfd) {
        auto state = std::make_unique<Child::State>();
        state->pid = pid;
        state->pidfd = std::move(pidfd);
        return Child(std::move(state));
    }
    static Child make_kept(pid_t pid, std::shared_ptr<KeptExit> kept) {
        Child child = make(pid, OwnedFd());
        child.m_state->kept = std::move(kept);
        return child;
    }
};

// Lets the keeper reap a child whose status its owner has collected (keeper_client.cpp).
void release_kept(pid_t pid, const KeptExit& kept);

// Pipes for the parent's side of the child's streams (spawn.cpp).
struct PipePair {
    OwnedFd parent;
    OwnedFd child;
};
Result<PipePair> make_pipe(bool parent_reads, PipeBlocking blocking);

} // namespace base::process
