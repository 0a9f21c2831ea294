#pragma once
// The task runtime: plain threads. Tasks may block (a stream command's task lives as long as its
// command), so the pools grow on demand instead of queueing behind a fixed number of workers,
// and idle workers leave after a while. Blocking file and dialog work has its own pool.

#include <functional>

namespace base::runtime {

// Starts `task` on a worker thread of the shared task pool and returns at once.
void spawn(std::function<void()> task);

// Starts `work` on a thread of the blocking pool and returns at once.
void spawn_blocking(std::function<void()> work);

} // namespace base::runtime
