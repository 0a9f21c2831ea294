#pragma once
// The command bridge: reads the relay's messages from a page's private world, admits a call
// only from the document the view shows now (same origin as its current URL, no load started
// since), classifies the caller, runs the grant check, hands admitted invocations on, and
// answers every call exactly once: in the batch's reply while the batch is handled, later on the
// page's reserved channel 0. A large answer is kept in the answer store instead, and its place
// in the reply or on channel 0 holds the token the calling document's relay asks for it with.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/grants.h"
#include "page_connection.h"
#include "shell/invocation.h"

namespace shell {

class AnswerStore;
class App;
class ChannelHub;
class WebView;

class CommandBridge {
public:
    using Dispatch = std::function<void(const InvocationPtr&)>;

    // `grants` and `hub` outlive the bridge; `app` is what invocations report as theirs.
    // Without `answers`, every answer travels in the reply or on channel 0.
    CommandBridge(const config::CommandGrantTable& grants, std::shared_ptr<ChannelHub> hub,
                  App* app, Dispatch dispatch, std::shared_ptr<AnswerStore> answers = nullptr);

    // Handles one relay message from `page`, the connection of `view`, and returns the reply:
    // the JSON text of an array of {"call", "ok", "value"} answers, or of {"call", "ok",
    // "fetch"} notices for large answers; for kind "answer", the next piece of the kept answer
    // the message's token names after "+" (more follows) or "." (the last), or nothing (main
    // thread).
    std::string on_message(const std::shared_ptr<WebView>& view, PageConnection& page,
                           std::string_view envelope);

private:
    const config::CommandGrantTable& m_grants;
    std::shared_ptr<ChannelHub> m_hub;
    App* m_app;
    Dispatch m_dispatch;
    std::shared_ptr<AnswerStore> m_answers;
};

} // namespace shell
