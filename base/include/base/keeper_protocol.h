#pragma once
// What the program and its keeper say to each other over their socket. The keeper speaks first:
// a greeting that names this protocol, so the program knows that what it started is its keeper.
// Requests go to the keeper as a header (kind, request number, body length, pid), the descriptors
// of a start attached to it, and for a start a body of length-prefixed fields; every answer is one
// record, a started program's pidfd attached. A start is answered once: started or failed, after
// a record that says it was received. The keeper tells a program's exit only after its start.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/spawn.h"

namespace base::process::keeper_protocol {

enum class Request : std::int32_t {
    start = 1,   // body: a StartRequest
    release = 2, // the owner collected `pid`'s status; answered once the keeper reaped it
    cancel = 3,  // give up start `request` (killing it); its start answer follows
    abandon = 4, // kill started program `pid` and its group and reap it unseen; no answer
};

enum class Answer : std::int32_t {
    started = 1,
    failed = 2,
    exited = 3,
    released = 4,
    // The start was refused: `code` starts that were given up are still stuck in the kernel.
    refused = 5,
    // The keeper's first record: `code` is the protocol it speaks, `pid` its own id.
    greeting = 6,
    // Start `request` was read whole; its started or failed answer follows. Until then the keeper
    // has done nothing of it.
    received = 7,
};

// Told in the greeting; a keeper of another build speaks another.
inline constexpr std::int32_t protocol_version = 0x6b700003;

// Starts that were given up but whose process cannot end (a file system that ignores the kernel's
// interrupts keeps it waiting after SIGKILL) hold the keeper's descriptors for as long; past this
// many, new starts are refused rather than running the keeper out of descriptors.
inline constexpr int stuck_start_limit = 8;

struct Header {
    std::int32_t kind = 0;
    std::uint32_t request = 0;
    std::int32_t length = 0;
    std::int32_t pid = 0;
};

struct Record {
    std::int32_t kind = 0;
    std::uint32_t request = 0; // the start or release it answers; 0 for an exit
    std::int32_t pid = 0;
    std::int32_t code = 0;   // the exit code
    std::int32_t signal = 0; // the signal that ended it
    std::int32_t error = 0;  // why a start failed (an error number)
};

// One resource limit as it is in the program.
struct Limit {
    std::int32_t resource = 0;
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// A start: the command as the program gave it, with its standard streams' descriptors and the
// program's working folder attached, and what else a direct child would inherit.
struct StartRequest {
    Command command;
    mode_t umask = 022;
    std::vector<Limit> limits;
    // The scheduling and memory settings a direct child would inherit; nullopt where they could
    // not be read (the child then keeps the keeper's).
    std::optional<std::int32_t> nice;
    std::string cpu_affinity; // the bytes of a cpu_set_t; empty when unknown
    std::optional<std::int32_t> oom_score_adjustment;
    // The index, among the attached descriptors, of the program's working folder; -1 for none.
    std::int32_t working_folder = -1;
};

// Encodes `request` with `working_folder` (a descriptor of ours, or -1 for none); the descriptors
// to attach are appended to `descriptors` (a descriptor stream becomes an index into them).
std::string encode_start(const StartRequest& request, int working_folder,
                         std::vector<int>& descriptors);
// Decodes a start; descriptor streams name entries of `descriptors`. A malformed body gives a
// command with an empty program, which fails to start.
StartRequest decode_start(std::string_view bytes, const std::vector<OwnedFd>& descriptors);

// Sends `bytes` whole. False when the socket failed, as it does once the other end is gone: never
// a SIGPIPE, whatever this process does with that signal.
bool send_all(int socket, std::string_view bytes);

// Sends `bytes` with `descriptors` attached to them. False when the socket failed.
bool send_with_descriptors(int socket, const void* bytes, std::size_t size,
                           const std::vector<int>& descriptors);

enum class Received { whole, ended, descriptors_lost };
// Reads exactly `size` bytes; the descriptors that came with them are added to `descriptors`.
// `ended` at the end of the stream or on an error; `descriptors_lost` when the bytes arrived but
// descriptors sent with them could not be taken (this process is at its descriptor limit).
Received receive_with_descriptors(int socket, void* bytes, std::size_t size,
                                  std::vector<OwnedFd>& descriptors);

} // namespace base::process::keeper_protocol
