#pragma once
// What the command bridge and the channel hub need of a page: its current URL and a way to hand
// a batch of channel messages to the bridge's private world. The WebKit web view is the real one;
// the shell's unit tests put a fake in its place, so the admission and delivery rules run without a
// display. The page's lifecycle (loads, documents, a lost web process) reaches the hub through its
// own calls, made by whoever watches the page.

#include <functional>
#include <string>

namespace shell {

class PageConnection {
public:
    virtual ~PageConnection() = default;
    // The URL the page shows now; empty when it has none or is gone. Main thread only.
    virtual std::string current_url() const = 0;
    // Hands `batch` (the JSON text of [[channel, [message, ...]], ...]) to the relay in the
    // bridge's private world of the top frame, which passes it on to the page only if the page
    // is still the document `document_id`. `finished` runs once on the main thread when the
    // engine is done with it, whether it ran, failed or the page is gone. The batch is valid
    // UTF-8 without a NUL (the hub admits no other message), so it needs no second check.
    virtual void deliver_in_bridge_world(const std::string& document_id, std::string batch,
                                         std::function<void()> finished) = 0;
};

} // namespace shell
