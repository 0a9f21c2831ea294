#pragma once
// One command call from a page, as the command router and plugins receive it: the name, the
// arguments (a JSON object with lowerCamelCase keys), the calling web view and window, the
// grants that admitted the call, and the resolver that answers it exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/result.h"
#include "config/grants.h"
#include "shell/channel.h"

namespace shell {

class WebView;
class ChannelHub;
class App;

class Invocation {
public:
    // `hold` is what the answer keeps until the page has it (see `hold_with_answer`); empty for
    // most answers.
    using Responder =
        std::function<void(bool ok, std::string json_text, std::shared_ptr<void> hold)>;

    Invocation(std::string command, std::unique_ptr<nlohmann::json> arguments,
               std::shared_ptr<WebView> webview, std::vector<config::CommandGrant> grants,
               Responder responder);
    // An invocation dropped unanswered is answered with an error, so no page call hangs.
    ~Invocation();
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;

    const std::string& command() const { return m_command; }
    const nlohmann::json& arguments() const { return *m_arguments; }
    const std::shared_ptr<WebView>& webview() const { return m_webview; }
    const std::string& window_label() const;
    const std::string& webview_label() const;
    const std::vector<config::CommandGrant>& grants() const { return m_grants; }
    // The URL of the document that made the call, as the bridge verified it (same origin as the
    // web view's page, a live document of it); empty for the program's own pages' callers that
    // were never bound. Commands judge the caller by this, never by asking the view again.
    const std::string& caller_url() const { return m_caller_url; }

    // Answers with a value (null for none) or with an error value, once; later answers are
    // ignored. Any thread.
    void resolve(const nlohmann::json& value);
    void reject(const nlohmann::json& error);
    void reject(const std::string& message);
    // Answers with JSON text as it stands, for records whose key order the answer must keep.
    void resolve_json_text(std::string json_text) { answer(true, std::move(json_text)); }
    bool answered() const { return m_answered.load(); }
    // Keeps `hold` with the answer until the page has it: until the answer is handed on, or, for
    // a large answer that the page fetches in pieces, until its last piece is taken, it expires
    // or its page goes. A command that must not run too many times at once keeps its turn so.
    // Before answering, on the answering thread.
    void hold_with_answer(std::shared_ptr<void> hold) { m_answer_hold = std::move(hold); }

    // Answers from a command's result, the one way every command does: success resolves with
    // null (no value), with ready-made JSON text as it stands (base::JsonText, or a record that
    // has its own `to_json_text` writer, so its members keep their order) or with the value
    // written as JSON; failure rejects with the error's text (base::Error) or with the JSON value
    // the error carries for the page (an error type with a `value` member).
    template <class T, class E> void settle(base::Result<T, E> result) {
        if (!result.ok()) {
            if constexpr (std::is_same_v<E, base::Error>)
                reject(result.failure().message);
            else
                reject(result.failure().value);
        } else if constexpr (std::is_void_v<T>) {
            resolve(nullptr);
        } else if constexpr (std::is_same_v<T, base::JsonText>) {
            resolve_json_text(std::move(result).value().text);
        } else if constexpr (requires(const T& value) { to_json_text(value); }) {
            resolve_json_text(to_json_text(result.value()));
        } else {
            resolve(std::move(result).value());
        }
    }

    // Argument extraction with the shell's texts: a missing key fails with "invalid args `{key}`
    // for command `{command}`: command {command} missing required key {key}"; a value of the
    // wrong type with "invalid args `{key}` for command `{command}`: invalid type: {found},
    // expected {expected}".
    base::Result<std::string> string_argument(const char* key) const;
    base::Result<bool> bool_argument(const char* key) const;
    base::Result<nlohmann::json> value_argument(const char* key) const;
    base::Result<std::uint64_t> unsigned_argument(const char* key) const;
    base::Result<Channel> channel_argument(const char* key) const;
    // Optional forms: absent or null gives nullopt; a present value of the wrong type fails.
    base::Result<std::optional<std::string>> optional_string_argument(const char* key) const;
    base::Result<std::optional<bool>> optional_bool_argument(const char* key) const;
    base::Result<std::optional<Channel>> optional_channel_argument(const char* key) const;

    std::string argument_error(const char* key, const std::string& cause) const;
    // The two argument errors above, for extractors of shapes this class does not cover.
    base::Error missing_argument(const char* key) const;
    base::Error wrong_argument_type(const char* key, const nlohmann::json& found,
                                    const char* expected) const;

    // Whether the document that made the call is still the one its view shows (no load started
    // since); true for a call that was never tied to a page. Any thread.
    bool document_current() const;
    // Whether the page that made the call is still open (while a load runs it is held, and may
    // yet come back if the load ends without replacing it); true for a call that was never tied
    // to a page. Any thread.
    bool page_alive() const;

    // The bridge ties the call to its page, whose channels its channel references name.
    void bind_channels(std::shared_ptr<ChannelHub> hub, std::uint64_t page);
    void bind_app(App* app) { m_app = app; }
    void bind_caller_url(std::string url) { m_caller_url = std::move(url); }
    // The running application the call arrived in.
    App& app() const { return *m_app; }

private:
    void answer(bool ok, std::string json_text);

    std::string m_command;
    std::unique_ptr<nlohmann::json> m_arguments;
    std::shared_ptr<WebView> m_webview;
    std::vector<config::CommandGrant> m_grants;
    Responder m_responder;
    std::shared_ptr<ChannelHub> m_channel_hub;
    std::uint64_t m_channel_page = 0;
    App* m_app = nullptr;
    std::string m_caller_url;
    std::atomic<bool> m_answered{false};
    std::shared_ptr<void> m_answer_hold;
};

using InvocationPtr = std::shared_ptr<Invocation>;

// The program's handler of page commands: true when it took the invocation over (it or a task
// it started answers), false to let the shell answer "Command {} not found".
using InvokeHandler = std::function<bool(const InvocationPtr&)>;

} // namespace shell
