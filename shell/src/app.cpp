// The application: windows, web views, the bridge, the asset scheme, events and the run loop.
#include "shell/shell.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "base/canonical_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/url.h"
#include "bridge_scripts.h"
#include "channel_hub.h"
#include "config/startup_config.h"
#include "shell/main_thread.h"
#include "shell_internal.h"

namespace shell {

// Carries calls and events between web views and the program. A message from a page is split into
// calls, and each call is checked against the document now shown and the command grants, then
// routed to the event commands, a plugin or the program's invoke hook. Answers ready in time
// travel in the message's reply, later ones through the channel hub. Events go the other way, from
// emit through the listener table to the channels registered by listen. The listener table and
// each batch of answers have a mutex of their own, and pages and other assets come from the
// startup record.
static const base::log::Target log_target("shell");

// Ends the process on the spot: no exit hook runs, no destructor is called and control does not
// come back to the caller.
void StateStore::abort_registered_twice() {
    std::abort();
}

// Supplies the menu that build() keeps when the program has no menu hook. ShellApp::on_menu_item
// compares these ids as text, so an id changed here alone would miss its built-in action and go to
// the program's menu_event hook.
Menu default_application_menu() {
    Menu menu;
    menu.items.push_back({"__shell_file__", "File", true,
                          std::vector<MenuItem>{{"__shell_quit__", "Quit", true, {}}}});
    menu.items.push_back({"__shell_edit__", "Edit", true,
                          std::vector<MenuItem>{{"__shell_undo__", "Undo", true, {}},
                                                {"__shell_redo__", "Redo", true, {}},
                                                {"__shell_cut__", "Cut", true, {}},
                                                {"__shell_copy__", "Copy", true, {}},
                                                {"__shell_paste__", "Paste", true, {}},
                                                {"__shell_select_all__", "Select All", true, {}}}});
    menu.items.push_back({"__shell_window__", "Window", true,
                          std::vector<MenuItem>{{"__shell_minimize__", "Minimize", true, {}}}});
    // A submenu that is present but empty still counts as one in append_items, so Help gets an
    // empty menu and no activation handler.
    menu.items.push_back({std::string(help_submenu_id), "Help", true, std::vector<MenuItem>{}});
    return menu;
}

// ---- Web views ------------------------------------------------------------------------------

WebViewImpl::WebViewImpl(std::string label, std::string window_label, WebKitWebView* view,
                         GtkWindow* window)
    : m_label(std::move(label)), m_window_label(std::move(window_label)), m_view(view),
      m_window(window) {
    // No reference is taken on either widget. GObject writes null into the field when the widget
    // is disposed, and because it keeps the field's address, this object must stay at one place in
    // memory.
    g_object_add_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
    g_object_add_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
}

// Withdraws the registrations that still stand, or GObject would later write null into freed
// memory. A null field needs nothing, since its registration ended with the widget.
WebViewImpl::~WebViewImpl() {
    if (m_view)
        g_object_remove_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
    if (m_window)
        g_object_remove_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
}

// An empty string means either that the widget is gone or that it has no address yet. The text is
// copied because WebKit owns the returned pointer and may replace it on the next navigation.
std::string WebViewImpl::current_url() const {
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    return uri ? uri : "";
}

// The result owns only the wrapper: the widgets are watched through weak pointers, so something
// else must keep them in existence.
std::shared_ptr<WebViewImpl> make_webview(std::string label, std::string window_label,
                                          WebKitWebView* view, GtkWindow* window) {
    return std::make_shared<WebViewImpl>(std::move(label), std::move(window_label), view, window);
}

void register_webview(std::vector<std::shared_ptr<WebViewImpl>>& list,
                      std::shared_ptr<WebViewImpl> view) {
    list.push_back(std::move(view));
}

// ---- The application ------------------------------------------------------------------------

ShellApp::ShellApp(config::StartupConfigRecord record, std::shared_ptr<StateStore> state,
                   Hooks hooks, std::vector<std::string> arguments, bool automation)
    : m_record(std::make_unique<config::StartupConfigRecord>(std::move(record))),
      m_state(std::move(state)), m_hooks(std::move(hooks)), m_arguments(std::move(arguments)),
      m_automation(automation), m_hub(std::make_shared<ChannelHub>()) {}

ShellApp::~ShellApp() = default;

const config::StartupConfigRecord& ShellApp::config() const {
    return *m_record;
}

// Dead views stay in the list and are passed over, so a label works again once its earlier window
// is gone. If two living views share a label, the one registered first is returned.
std::shared_ptr<WebView> ShellApp::webview(std::string_view label) {
    for (const auto& view : m_webviews)
        if (view->label() == label && view->alive())
            return view;
    return nullptr;
}

std::vector<std::shared_ptr<WebView>> ShellApp::webviews() {
    std::vector<std::shared_ptr<WebView>> alive;
    for (const auto& view : m_webviews)
        if (view->alive())
            alive.push_back(view);
    return alive;
}

// Joins the user data directory and the configured identifier, so /home/me/.local/share and
// org.example.app give /home/me/.local/share/org.example.app. The path is only put together;
// nothing is created on disk.
base::Result<std::string> ShellApp::app_data_dir() const {
    const char* data = g_get_user_data_dir();
    if (!data || !*data)
        return base::fail("unknown path");
    return std::string(data) + "/" + m_record->config.identifier;
}

// Adds a plugin outside build(). If start-up has already set m_ready, the on_ready round in run()
// has begun without this plugin, so it is called here; otherwise run() calls it later.
base::Result<void> ShellApp::add_plugin(std::unique_ptr<Plugin> plugin) {
    KESH_TRY_VOID(plugin->initialize(*this));
    if (m_ready)
        plugin->on_ready(*this);
    // Storing comes last, so a plugin whose initialize fails is destroyed on return, and plugin()
    // cannot find this one by name while its own initialize runs.
    m_plugins.push_back(std::move(plugin));
    return base::ok();
}

// The pointer stays owned by m_plugins. The search follows the order of registration, so of two
// plugins with one name only the earlier receives commands.
Plugin* ShellApp::plugin(std::string_view name) {
    for (const auto& plugin : m_plugins)
        if (plugin->name() == name)
            return plugin.get();
    return nullptr;
}

// The work is posted because the loop has to be ended on the main thread. The first request to run
// fixes the exit code and tells the hook; one that runs after m_exiting is set changes nothing.
// gtk_main_quit then lets run() go on to the exit work.
void ShellApp::exit(int code) {
    post_to_main([this, code] {
        if (m_exiting)
            return;
        m_exit_code = code;
        if (m_hooks.run_event)
            m_hooks.run_event(*this, RunEvent::exit_requested); // never vetoed
        m_exiting = true;
        gtk_main_quit();
    });
}

// Raises the flag before asking for a normal exit. The new start happens in build_and_run() after
// run() has returned, so the exit hook has finished by then.
void ShellApp::restart() {
    m_restart = true;
    exit(0);
}

// ---- Events ---------------------------------------------------------------------------------

std::uint64_t ShellApp::listen(const std::string& webview_label, const std::string& event,
                               const Channel& channel) {
    // The lock covers the counter as well as the list, so two threads cannot receive the same id.
    // Numbers are not handed out again, so a late unlisten cannot hit a newer listener.
    std::lock_guard lock(m_listeners_mutex);
    std::uint64_t id = m_next_listener++;
    m_listeners.push_back({id, webview_label, event, channel});
    return id;
}

// An id that is not in the list is no error, so deliver_event may remove a listener that its page
// has already removed.
void ShellApp::unlisten(std::uint64_t id) {
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.erase(std::remove_if(m_listeners.begin(), m_listeners.end(),
                                     [&](const Listener& listener) { return listener.id == id; }),
                      m_listeners.end());
}

// Works in three steps: copy the matching listeners, send to the copies, then remove those whose
// channel refused. Without a target every view listening for the event is served; with one, only
// listeners registered under that exact label.
void ShellApp::deliver_event(const std::optional<std::string>& target, const std::string& event,
                             const nlohmann::json& payload) {
    std::vector<Listener> chosen;
    {
        // The lock ends before the first send, so sending does not hold up listen on other
        // threads, and unlisten() below can take the same mutex. A listener removed in between may
        // still get this one event.
        std::lock_guard lock(m_listeners_mutex);
        for (const auto& listener : m_listeners)
            if (listener.event == event && (!target || listener.webview_label == *target))
                chosen.push_back(listener);
    }
    std::vector<std::uint64_t> gone;
    for (const auto& listener : chosen) {
        nlohmann::json message = {{"event", event}, {"id", listener.id}, {"payload", payload}};
        if (!listener.channel.send(message))
            gone.push_back(listener.id);
    }
    for (auto id : gone)
        unlisten(id);
}

void ShellApp::emit(const std::string& event, const nlohmann::json& payload) {
    deliver_event(std::nullopt, event, payload);
}

void ShellApp::emit_to(const std::string& target_label, const std::string& event,
                       const nlohmann::json& payload) {
    deliver_event(target_label, event, payload);
}

// ---- The asset scheme -----------------------------------------------------------------------

void ShellApp::serve_asset(WebKitURISchemeRequest* request) {
    // WebKit may give no path at all; the empty string then goes through the same mapping to an
    // asset key.
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string key = config::asset_key_for_path(path ? path : "");
    auto text = m_record->assets.read(key);
    if (!text) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", text.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string body = std::move(*text);
    std::optional<std::string> policy;
    const auto& csp = m_record->config.zarariza.content_zarariza_policy;
    // The length test must come first: for a key shorter than five characters the subtraction
    // would wrap round and compare would throw. The match is case-sensitive, so page.HTML is
    // served as stored, with no policy header.
    if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0 && csp) {
        auto served = config::serve_app_page(body, *csp, m_record->assets.hash_sources(key));
        body = std::move(served.body);
        policy = std::move(served.policy);
    }
    // The bytes are copied here, so WebKit can go on reading the stream after this method has
    // returned and body is destroyed.
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(
        response, std::string(config::asset_content_type(key)).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (policy)
        soup_message_headers_append(headers, std::string(config::policy_header_name).c_str(),
                                    policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- The bridge -----------------------------------------------------------------------------

namespace {

// Only lower-case hexadecimal of the exact length passes, so an id has a single spelling. The
// empty id left by an unreadable message is stopped by the checks before it.
bool valid_document_id(std::string_view id) {
    return id.size() == bridge_document_id_length && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The relay's message: "{location}\n{document id}\n{kind}\n{body}".
struct RelayMessage {
    // These are views into the text handed to split_relay_message and are valid only while that
    // string lives; on_bridge_message keeps its envelope until the batch is done.
    std::string_view href;
    std::string_view document;
    std::string_view kind;
    std::string_view body;
};

std::optional<RelayMessage> split_relay_message(std::string_view text) {
    RelayMessage message;
    std::string_view* fields[] = {&message.href, &message.document, &message.kind};
    for (auto* field : fields) {
        const auto line_feed = text.find('\n');
        if (line_feed == std::string_view::npos)
            return std::nullopt;
        *field = text.substr(0, line_feed);
        text.remove_prefix(line_feed + 1);
    }
    message.body = text;
    return message;
}

// One call of a batch: "{call}\t{command as JSON}\t{arguments as JSON}". Each call is read on
// its own, so one the reader refuses (a lone surrogate, nesting beyond the reader's bound) is
// answered with its own error and the others still run.
struct CallLine {
    std::uint64_t call = 0;
    std::string_view command;
    std::string_view arguments;
};

// For 7, a tab, "save", a tab and {} the result is call 7, the command "save" still in its quotes,
// and the arguments {}. Without a second tab the rest of the line is the command and the arguments
// stay empty, which the caller takes as an empty object.
std::optional<CallLine> split_call_line(std::string_view line) {
    CallLine parts;
    const auto first = line.find('\t');
    if (first == std::string_view::npos)
        return std::nullopt;
    // from_chars accepts no sign or leading space for an unsigned number and reports overflow. The
    // end test refuses leftovers, so 12x is not read as 12.
    const auto [end, error] = std::from_chars(line.data(), line.data() + first, parts.call);
    if (first == 0 || error != std::errc() || end != line.data() + first)
        return std::nullopt; // no call number: nothing to answer
    line.remove_prefix(first + 1);
    const auto second = line.find('\t');
    parts.command = line.substr(0, second);
    parts.arguments =
        second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    return parts;
}

// Same scheme, host and port: the caller is still the page the web view shows. The web view's
// URI changes only with navigation, so its parse is kept until it does.
bool same_origin(const base::Url& caller, const std::string& current) {
    static thread_local std::string cached_text;
    static thread_local std::optional<base::Url> cached;
    // The second test matters on the first call, when cached_text is still empty and would equal
    // an empty address.
    if (current != cached_text || !cached) {
        auto parsed = base::Url::parse(current);
        if (!parsed)
            return false;
        cached_text = current;
        cached = std::move(*parsed);
    }
    // Path, query and fragment do not count, so moving about within one site keeps the origin.
    return caller.scheme() == cached->scheme() && caller.host() == cached->host() &&
           caller.port() == cached->port();
}

} // namespace

// The answers of one batch: those given while the batch is handled travel in its reply; later
// ones (tasks) go to the page on its reserved channel 0.
struct BatchAnswers {
    std::mutex mutex;
    // True until the reply is built. A responder must test this and append under one lock, or its
    // answer could land in a batch that has already been sent.
    bool open = true;
    std::string answers; // JSON array elements, comma-separated
};

namespace {

// The value goes in as raw JSON, so callers pass serialised text: an error message must go through
// dump() first to become a quoted string.
std::string answer_text(std::uint64_t call, bool ok, const std::string& json_text) {
    return base::JsonRecord()
        .unsigned_integer("call", call)
        .boolean("ok", ok)
        .json("value", json_text)
        .finish();
}

// The caller holds the batch mutex whenever other threads can reach the batch. The comma goes
// before each element but the first, so adding brackets gives a valid array, and [] when there are
// no answers.
void append_answer(BatchAnswers& batch, const std::string& text) {
    if (!batch.answers.empty())
        batch.answers += ',';
    batch.answers += text;
}

} // namespace

// Replies to a message with a JSON array of the answers ready by the end of the batch. A greeting,
// an unreadable message or a view that is gone gets an empty array.
bool ShellApp::on_bridge_message(WebViewImpl* source, JSCValue* message,
                                 WebKitScriptMessageReply* reply) {
    std::shared_ptr<WebView> view;
    // The signal hands over a bare pointer. Finding it in the list yields shared ownership, which
    // an invocation needs because it can outlast this call.
    for (const auto& candidate : m_webviews)
        if (candidate.get() == source)
            view = candidate;
    auto* native = view ? static_cast<WebKitWebView*>(view->native_webview()) : nullptr;

    std::string envelope;
    if (jsc_value_is_string(message)) {
        char* raw = jsc_value_to_string(message);
        envelope = raw;
        g_free(raw);
    }
    const auto relayed = split_relay_message(envelope);
    const std::string document(relayed ? relayed->document : std::string_view());

    auto batch = std::make_shared<BatchAnswers>();
    auto answer_now = [&](std::uint64_t call, bool ok, const std::string& json_text) {
        std::lock_guard lock(batch->mutex);
        append_answer(*batch, answer_text(call, ok, json_text));
    };

    if (native && relayed && relayed->kind == "hello" && valid_document_id(document)) {
        m_hub->document_started(native, document);
    } else if (native && relayed && relayed->kind == "calls") {
        // A call from a document the view no longer shows (a load started since, or a call
        // racing a navigation) reaches nothing.
        auto caller_url = base::Url::parse(relayed->href);
        // If any of these tests fails, the calls are still read one by one, and each with a valid
        // command name is answered with the refusal text for that name.
        const bool same_page = caller_url && same_origin(*caller_url, view->current_url()) &&
                               valid_document_id(document) && m_hub->admits(native, document);
        const std::string href(relayed->href);
        // The app-page value is only a starting point: when same_page is false the loop refuses
        // the call before the grant check reads it.
        config::CallerOrigin caller = config::CallerAppPages{};
        if (same_page && caller_url->scheme() != app_scheme)
            caller = config::CallerRemote{href, std::make_shared<const base::Url>(*caller_url)};
        std::uint64_t page = 0; // created for the first call the grant check admits

        std::string_view body = relayed->body;
        while (!body.empty()) {
            const auto line_feed = body.find('\n');
            const std::string_view line = body.substr(0, line_feed);
            // A last line without a line feed is taken whole. Each pass shortens the body, so the
            // loop ends.
            body.remove_prefix(line_feed == std::string_view::npos ? body.size() : line_feed + 1);
            const auto parts = split_call_line(line);
            if (!parts)
                continue;
            const std::uint64_t call = parts->call;
            auto command_value = base::parse_json(parts->command);
            if (!command_value || !command_value->is_string()) {
                answer_now(call, false, nlohmann::json("malformed command request").dump());
                continue;
            }
            const std::string command = command_value->get<std::string>();
            if (!same_page) {
                answer_now(call, false,
                           nlohmann::json(config::command_refusal_text(command)).dump());
                continue;
            }
            // Grants are checked before the arguments are parsed and before a page is created in
            // the hub, so a refused command gets the same answer whatever its arguments are.
            auto grants = config::check_command_grant(m_record->grant_table, command,
                                                      view->window_label(), view->label(), caller);
            if (!grants) {
                answer_now(call, false, nlohmann::json(grants.error()).dump());
                continue;
            }
            // Our own reader keeps numbers as the page wrote them (-0 stays a double), so a
            // message's digest matches the one the service computes; it also bounds nesting.
            auto arguments = parts->arguments.empty()
                                 ? base::Result<nlohmann::json>(nlohmann::json::object())
                                 : base::parse_json(parts->arguments);
            if (!arguments) {
                // The error text may carry bytes that are not valid UTF-8. The replace handler
                // substitutes them, where a plain dump() would throw.
                answer_now(call, false,
                           nlohmann::json("invalid args for command `" + command +
                                          "`: " + arguments.error())
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                continue;
            }
            if (page == 0)
                page = m_hub->page_for(native, document);
            // Holds its own shares of the batch and the hub, so it can still be called after this
            // method has returned, from another thread as well.
            auto responder = [batch, hub = m_hub, page, call](bool ok, std::string json_text) {
                std::string text = answer_text(call, ok, json_text);
                {
                    std::lock_guard lock(batch->mutex);
                    if (batch->open) {
                        append_answer(*batch, text);
                        return;
                    }
                }
                (void)hub->send(page, 0, std::move(text)); // a page that is gone needs no answer
            };
            auto invocation = std::make_shared<Invocation>(
                command, std::make_unique<nlohmann::json>(std::move(*arguments)), view,
                std::move(*grants), std::move(responder));
            invocation->bind_app(this);
            invocation->bind_caller_url(href);
            invocation->bind_channels(m_hub, page);
            dispatch(invocation);
        }
    }

    std::string answers;
    {
        // Closing the batch and taking its answers is one step under the lock: a responder either
        // got in before it or finds the batch closed and sends through the hub.
        std::lock_guard lock(batch->mutex);
        batch->open = false;
        answers = std::move(batch->answers);
    }
    const std::string text = "[" + answers + "]";
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return true;
}

// Routes by name: "plugin:path|join" goes to the plugin "path" with the action "join", and a name
// without the prefix goes to the invoke hook. "event" is tested before the plugin list, so a
// plugin of that name gets no commands. A prefixed name that finds no taker is rejected, not
// passed to the hook.
void ShellApp::dispatch(const InvocationPtr& invocation) {
    const std::string& command = invocation->command();
    bool handled = false;
    if (command.rfind("plugin:", 0) == 0) {
        auto bar = command.find('|');
        if (bar != std::string::npos) {
            // In "plugin:path|join" the bar is at 11, so four characters from position 7 give
            // "path". Only the first bar separates; later ones belong to the action.
            const std::string name = command.substr(7, bar - 7);
            const std::string action = command.substr(bar + 1);
            if (name == "event")
                handled = handle_event_command(action, invocation);
            else if (Plugin* plugin = this->plugin(name))
                handled = plugin->handle(*this, action, invocation);
        }
    } else if (m_hooks.invoke) {
        handled = m_hooks.invoke(invocation);
    }
    // A handler may answer and still return false, so answered() guards against a second answer.
    // One that returns true has taken over the duty to answer, now or later.
    if (!handled && !invocation->answered())
        invocation->reject("Command " + command + " not found");
}

// Each action runs in a lambda that returns a Result, so KESH_TRY leaves only the lambda and
// answer() turns the error into a rejection. False means the action is unknown and leaves the
// rejection to dispatch().
bool ShellApp::handle_event_command(const std::string& action, const InvocationPtr& invocation) {
    auto answer = [&](base::Result<nlohmann::json> result) {
        if (result)
            invocation->resolve(*result);
        else
            invocation->reject(result.error());
    };
    if (action == "listen") {
        answer([&]() -> base::Result<nlohmann::json> {
            auto event = KESH_TRY(invocation->string_argument("event"));
            auto channel = KESH_TRY(invocation->channel_argument("handler"));
            // The listener is filed under the calling view's own label, not one from the
            // arguments. The page gets the id back and passes it as eventId to stop listening.
            return nlohmann::json(listen(invocation->webview_label(), event, channel));
        }());
    } else if (action == "unlisten") {
        answer([&]() -> base::Result<nlohmann::json> {
            KESH_TRY(invocation->string_argument("event"));
            auto id = KESH_TRY(invocation->unsigned_argument("eventId"));
            unlisten(id);
            return nlohmann::json(nullptr);
        }());
    } else if (action == "emit") {
        answer([&]() -> base::Result<nlohmann::json> {
            auto event = KESH_TRY(invocation->string_argument("event"));
            emit(event, invocation->arguments().value("payload", nlohmann::json(nullptr)));
            return nlohmann::json(nullptr);
        }());
    } else if (action == "emit_to") {
        answer([&]() -> base::Result<nlohmann::json> {
            auto target = KESH_TRY(invocation->string_argument("target"));
            auto event = KESH_TRY(invocation->string_argument("event"));
            emit_to(target, event,
                    invocation->arguments().value("payload", nlohmann::json(nullptr)));
            return nlohmann::json(nullptr);
        }());
    } else {
        return false;
    }
    return true;
}

} // namespace shell
