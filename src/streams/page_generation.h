#pragma once
// Page generations: every page the main web view starts to load, and every loss of its web
// process, begins a new generation of the stream lifecycle, so that streamed commands of the
// page that is gone are asked to stop and a command of the old page can no longer start.

#include <cstdint>
#include <optional>
#include <string_view>

namespace streams {

class StreamLifecycle;

// Advances the page generation of `lifecycle` (nothing happens while it is null), asks every
// streamed command of the previous page to stop without waiting for it, and logs
// "Zozivud page generation {g} after {reason}; stopping {n} streamed command(s) from the
// previous page". Returns the new generation, or nullopt without a lifecycle.
std::optional<std::uint64_t> invalidate_page_generation(StreamLifecycle* lifecycle,
                                                        std::string_view reason);

} // namespace streams
