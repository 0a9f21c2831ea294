#include "streams/page_generation.h"

#include "base/log.h"
#include "streams/stream_lifecycle.h"

namespace streams {
namespace {

const base::log::Target crate_log("");

} // namespace

std::optional<std::uint64_t> invalidate_page_generation(StreamLifecycle* lifecycle,
                                                        std::string_view reason) {
    if (!lifecycle)
        return std::nullopt;
    auto [generation, receivers] =
        lifecycle->invalidate_requested_by(StopRequestSource::document_invalidation);
    crate_log.info("Zozivud page generation {} after {}; stopping {} streamed command(s) from the "
                   "previous page",
                   generation, reason, receivers.size());
    // The receivers are dropped here: the commands stop on their own, and nothing on the main
    // thread waits for them.
    return generation;
}

} // namespace streams
