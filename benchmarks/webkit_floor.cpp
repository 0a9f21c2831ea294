// The web engine's own floor for the command bridge and page channels, measured in the same
// environment as the program. The pages:
//
//  bare   a bare script message handler with reply in the page's own world that answers a
//         constant, and a bare evaluate-javascript push (page/floor.js runs the measurements).
//  relay  the program's own page API (page_api/core.js) and its relay in a private script
//         world (shell/src/core/bridge_scripts.h), with a native side that answers every call at
//         once (parsing only event requests) and delivers events through batched evaluate calls
//         as the program's channels do, but without the program's checks (page/program.js, the
//         program's measurements).
//
//  extension  the bare page, but its calls go through a web-process extension
//         (floor_extension.cpp) that gives only the main frame's main world a call function and
//         sends each call with reply to the view: no hop between worlds, the caller's frame URL
//         taken in the web process. Measured by the same page code as the bare page.
//  startup  one window of the program's size with a web view on a local page of the loader
//         page's look and weight (page/startup.html), nothing measured inside: the start-up
//         suite times its first paint and its memory from outside and ends it.
//
// The bare page also answers large texts, the two ways a page can get a large answer: as the
// reply to a message ({op: "reply", size}: a reply text of that many characters) and as the
// response body of a request to the floor's own URI scheme ("floor-answer:", fetched by the
// page). Both texts have the shape of a command's answer carrying Base64 (page/answer.js times
// them, including the page's parse).
//
// The bare page also takes a stream of command output ({op: "stream", total, chunk, window,
// pattern}): stdout records as the program sends them, then an exit record, pushed into
// window.__floorStream (page/stream.js counts them). The relay page takes the same stream as the
// command "floor:stream" with a page-API channel ({handler, total, chunk, window, pattern}): the
// records reach the channel through the relay as the program's do.
//
// The gap between bare and relay is what the page-side design costs; the gap between relay and
// the program is what the program's native bridge costs. On their own, the pages run every
// measurement and the figures are printed as one JSON object on standard output.
//
// usage: webkit_floor [--page bare|relay|extension|startup] [--calls N] [--group N] [--concurrent
// N]
//                     [--messages N,N,...] [--size BYTES] [--timeout SECONDS] [--automation]
//
// With --automation the floor runs as the program does under WebDriver: automation is allowed,
// the driver gets the one web view and shows the page (the same scripts, served by the runner);
// the driver then collects the figures from the page and closes the view, which ends the program.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/bridge_scripts.h"
#include "floor_page_scripts.h"

namespace {

constexpr const char* bare_handler_name = "floor";
constexpr const char* channel_prefix = "__KESH_CHANNEL__:";
// As in the program: one evaluate call carries at most this much message text.
constexpr std::size_t batch_limit = 1 << 20;
// One-message-per-call pushes are issued this many per main-loop turn, so input and replies
// still get their turn.
constexpr std::size_t single_per_turn = 1000;

enum class PageKind { bare, relay, extension, startup };

struct Options {
    PageKind page = PageKind::bare;
    long calls = 4000;
    long group = 50;
    long concurrent = 10000;
    std::string messages = "10000,100000";
    long size = 256;
    long timeout_seconds = 300;
    bool automation = false;
};

enum class Batching { batched, single };

// Messages waiting for the main thread to deliver them into one page function, as the
// program's channel queue does: `prefix` opens the call, the messages follow as an array and
// `suffix` closes it. The relay page's deliveries go to the relay in its world as the program's
// do: the batch's text is an argument of the relay's delivery function, for `document`.
struct PushQueue {
    WebKitWebView* view = nullptr;
    std::string prefix;
    std::string suffix = "]);";
    std::string document; // empty: a script in the page's world
    Batching batching = Batching::batched;
    std::deque<std::string> messages;
    bool scheduled = false;
};

// A command's output as the program streams it to a page: `left` bytes of stdout records of
// `chunk` bytes each, then the exit record, built batch by batch (at most 1 MiB of record text
// per evaluate call, as the program's channels do) into window.__floorStream. With a window, at
// most that many bytes of records are handed to the page and not yet run, as the program's
// back-pressure allows; without one, a batch goes out on every main-loop turn. On the relay page
// the batches go to the relay in its world, for `document`'s page-API channel `channel`, as the
// program's channel deliveries do.
struct StreamPush {
    WebKitWebView* view = nullptr;
    std::string document; // empty: the bare page's window.__floorStream
    std::string channel;
    std::string pattern; // the output's text repeats this
    std::string record;  // one full stdout record
    std::uint64_t left = 0;
    std::size_t chunk = 0;
    std::size_t window = 0; // 0: no limit
    std::size_t in_flight = 0;
    bool exit_sent = false;
    bool scheduled = false;
};

struct Listener {
    std::string event;
    std::uint64_t id = 0;
    std::string queue_key;
};

struct Floor {
    Options options;
    WebKitWebView* view = nullptr;
    std::map<std::string, PushQueue> queues;
    std::vector<Listener> listeners;
    // Never removed while the program runs: pending evaluate calls point at their stream.
    std::deque<StreamPush> streams;
    std::uint64_t next_listener = 1;
    std::uint64_t next_echo = 1;
    int exit_status = 1;
    bool finished = false;
};

void finish(Floor& floor, int status) {
    if (floor.finished)
        return;
    floor.finished = true;
    floor.exit_status = status;
    gtk_main_quit();
}

void evaluate(WebKitWebView* view, const std::string& script, const char* world = nullptr) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        world, nullptr, nullptr, nullptr, nullptr);
}

// As the program hands a batch to its relay (shell/src/gtk/webview_window_gtk.cpp): trusted, since
// the floor's texts are ASCII without a NUL.
void deliver_to_relay(WebKitWebView* view, const std::string& document, std::string batch,
                      GAsyncReadyCallback done = nullptr, gpointer done_data = nullptr) {
    auto* text = new std::string(std::move(batch));
    GVariant* batch_value = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, text);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "id", g_variant_new_string(document.c_str()));
    g_variant_dict_insert_value(&arguments, "batch", batch_value);
    GVariant* values = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(view, shell::bridge_delivery_body, -1, values,
                                                   shell::bridge_world_name, nullptr, nullptr, done,
                                                   done_data);
    g_variant_unref(values);
}

void push(PushQueue& queue, std::string text) {
    if (queue.document.empty())
        evaluate(queue.view, text);
    else
        deliver_to_relay(queue.view, queue.document, std::move(text));
}

gboolean flush_queue(gpointer data) {
    auto& queue = *static_cast<PushQueue*>(data);
    if (queue.batching == Batching::single) {
        for (std::size_t sent = 0; sent < single_per_turn && !queue.messages.empty(); ++sent) {
            push(queue, queue.prefix + queue.messages.front() + queue.suffix);
            queue.messages.pop_front();
        }
    } else {
        std::string script = queue.prefix;
        std::size_t bytes = 0;
        bool first = true;
        while (!queue.messages.empty() && (first || bytes < batch_limit)) {
            if (!first)
                script += ',';
            script += queue.messages.front();
            bytes += queue.messages.front().size();
            queue.messages.pop_front();
            first = false;
        }
        script += queue.suffix;
        push(queue, std::move(script));
    }
    if (!queue.messages.empty())
        return G_SOURCE_CONTINUE;
    queue.scheduled = false;
    return G_SOURCE_REMOVE;
}

PushQueue& queue_for(Floor& floor, const std::string& prefix, Batching batching) {
    const std::string key = prefix + (batching == Batching::single ? "single" : "batched");
    auto& queue = floor.queues[key];
    if (!queue.view) {
        queue.view = floor.view;
        queue.prefix = prefix;
        queue.batching = batching;
    }
    return queue;
}

void enqueue(PushQueue& queue, std::string message) {
    queue.messages.push_back(std::move(message));
    if (!queue.scheduled) {
        queue.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, flush_queue, &queue, nullptr);
    }
}

// The program's event message: {"event":NAME,"id":N,"payload":PAYLOAD}, both as JSON text.
std::string event_message(const std::string& event_json, std::uint64_t id,
                          const std::string& payload_json) {
    return "{\"event\":" + event_json + ",\"id\":" + std::to_string(id) +
           ",\"payload\":" + payload_json + "}";
}

std::string property_string(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value && jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    if (value)
        g_object_unref(value);
    return text;
}

std::string property_json(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text = "null";
    if (value) {
        if (char* raw = jsc_value_to_json(value, 0)) {
            text = raw;
            g_free(raw);
        }
        g_object_unref(value);
    }
    return text;
}

double property_number(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    double number = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
    if (value)
        g_object_unref(value);
    return number;
}

void print_figures(Floor& floor, const std::string& json) {
    std::printf("%s\n", json.c_str());
    std::fflush(stdout);
    // Under a driver the driver collects the figures and closes the view.
    if (!floor.options.automation)
        finish(floor, 0);
}

// A stdout record whose text is `pattern` repeated over `bytes` characters, escaped as JSON.
std::string stdout_record(const std::string& pattern, std::size_t bytes) {
    std::string record = "{\"type\":\"stdout\",\"data\":\"";
    for (std::size_t index = 0; index < bytes; ++index) {
        const auto c = static_cast<unsigned char>(pattern[index % pattern.size()]);
        if (c == '"' || c == '\\')
            record += {'\\', static_cast<char>(c)};
        else if (c == '\n')
            record += "\\n";
        else if (c < 0x20) {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            record += escaped;
        } else
            record += static_cast<char>(c);
    }
    return record + "\"}";
}

void schedule_stream(StreamPush& stream);

gboolean flush_stream(gpointer data) {
    auto& stream = *static_cast<StreamPush*>(data);
    if (stream.exit_sent || (stream.window != 0 && stream.in_flight >= stream.window)) {
        stream.scheduled = false; // a finished evaluate call schedules the next batch
        return G_SOURCE_REMOVE;
    }
    const bool relay = !stream.document.empty();
    std::string script = relay ? "[[" + stream.channel + ",[" : "window.__floorStream([";
    std::size_t bytes = 0;
    bool first = true;
    while (stream.left > 0 && (first || bytes < batch_limit)) {
        const std::string partial =
            stream.left < stream.chunk
                ? stdout_record(stream.pattern, static_cast<std::size_t>(stream.left))
                : "";
        const std::string& record = partial.empty() ? stream.record : partial;
        if (!first)
            script += ',';
        script += record;
        bytes += record.size();
        stream.left -= std::min<std::uint64_t>(stream.left, stream.chunk);
        first = false;
    }
    if (stream.left == 0 && (first || bytes < batch_limit)) {
        const std::string exit_record = "{\"type\":\"exit\",\"exitCode\":0}";
        if (!first)
            script += ',';
        script += exit_record;
        bytes += exit_record.size();
        stream.exit_sent = true;
    }
    script += relay ? "]]]" : "]);";
    stream.in_flight += bytes;
    struct Done {
        StreamPush* stream;
        std::size_t bytes;
        bool relay;
    };
    auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        auto* view = WEBKIT_WEB_VIEW(source);
        if (JSCValue* value =
                done->relay
                    ? webkit_web_view_call_async_javascript_function_finish(view, result, &error)
                    : webkit_web_view_evaluate_javascript_finish(view, result, &error))
            g_object_unref(value);
        g_clear_error(&error);
        done->stream->in_flight -= std::min(done->bytes, done->stream->in_flight);
        schedule_stream(*done->stream);
    };
    if (relay)
        deliver_to_relay(stream.view, stream.document, std::move(script), finished,
                         new Done{&stream, bytes, true});
    else
        webkit_web_view_evaluate_javascript(stream.view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, finished, new Done{&stream, bytes, false});
    if (stream.exit_sent) {
        stream.scheduled = false;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void schedule_stream(StreamPush& stream) {
    if (stream.scheduled || stream.exit_sent)
        return;
    stream.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, flush_stream, &stream, nullptr);
}

// ---- large answers -----------------------------------------------------------------------------

// The JSON text of an answer of `size` characters carrying a Base64 value, as a command's answer
// record is: {"call":1,"ok":true,"value":{"base64":"AAAA…"}}.
std::string answer_text(std::size_t size) {
    static constexpr std::string_view head = "{\"call\":1,\"ok\":true,\"value\":{\"base64\":\"";
    static constexpr std::string_view tail = "\"}}";
    std::string text(head);
    const std::size_t fill =
        size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    text.append(fill, 'A');
    text += tail;
    return text;
}

// floor-answer://answer/SIZE: the answer text of SIZE characters as a response body, handed to
// the engine without a copy. Any origin may read it (the page is on a loopback origin).
void serve_answer(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    long size = 0;
    const char* number = path ? std::strrchr(path, '/') : nullptr;
    char* end = nullptr;
    if (number)
        size = std::strtol(number + 1, &end, 10);
    if (!number || end == number + 1 || size <= 0) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* text = new std::string(answer_text(static_cast<std::size_t>(size)));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- the bare page ------------------------------------------------------------------------------

// Starts a stream of the parameters {total, chunk, window, pattern} in `parameters`.
void start_stream(Floor& floor, JSCValue* parameters, std::string document, std::string channel) {
    auto& stream = floor.streams.emplace_back();
    stream.view = floor.view;
    stream.document = std::move(document);
    stream.channel = std::move(channel);
    stream.chunk =
        std::max<std::size_t>(1, static_cast<std::size_t>(property_number(parameters, "chunk")));
    stream.pattern = property_string(parameters, "pattern");
    if (stream.pattern.empty())
        stream.pattern = "a";
    stream.record = stdout_record(stream.pattern, stream.chunk);
    stream.left = static_cast<std::uint64_t>(property_number(parameters, "total"));
    stream.window = static_cast<std::size_t>(property_number(parameters, "window"));
    schedule_stream(stream);
}

void answer_number(WebKitScriptMessageReply* reply, JSCContext* context) {
    JSCValue* value = jsc_value_new_number(context, 0);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// Runs on the main thread; every message is answered before this returns.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto& floor = *static_cast<Floor*>(data);
    JSCContext* context = jsc_value_get_context(message);
    if (!jsc_value_is_object(message)) {
        answer_number(reply, context); // the bare call: a constant, nothing else
        return TRUE;
    }
    const std::string op = property_string(message, "op");
    if (op == "echo") {
        enqueue(queue_for(floor, "window.__floorDeliver([", Batching::batched),
                event_message(property_json(message, "event"), floor.next_echo++,
                              property_json(message, "payload")));
    } else if (op == "push") {
        const std::string event = property_json(message, "event");
        const auto batching =
            property_string(message, "mode") == "single" ? Batching::single : Batching::batched;
        auto& queue = queue_for(floor, "window.__floorDeliver([", batching);
        const auto count = static_cast<std::uint64_t>(property_number(message, "count"));
        const std::string payload =
            "\"" + std::string(static_cast<std::size_t>(property_number(message, "size")), 'x') +
            "\"";
        for (std::uint64_t id = 1; id <= count; ++id)
            enqueue(queue, event_message(event, id, payload));
    } else if (op == "stream") {
        start_stream(floor, message, std::string(), std::string());
    } else if (op == "reply") {
        const std::string text =
            answer_text(static_cast<std::size_t>(property_number(message, "size")));
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        return TRUE;
    } else if (op == "result") {
        print_figures(floor, property_string(message, "json"));
    } else if (op == "error") {
        std::fprintf(stderr, "webkit_floor: the page failed: %s\n",
                     property_string(message, "message").c_str());
        finish(floor, 1);
    }
    answer_number(reply, context);
    return TRUE;
}

// ---- the relay page -----------------------------------------------------------------------------

bool all_of_set(const std::string& text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// One call of a batch as the page API writes it ("{call}\t{command as JSON}\t{arguments as
// JSON}"), answered at once with only what the page API needs to work: events are listened to
// and delivered, every other command answers 0 without its arguments being read, so this stays
// a floor for the program's native side. Answers the answer text ({"call":N,"ok":true,...}).
std::string relay_call(Floor& floor, JSCContext* context, std::string_view line,
                       const std::string& document) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first == std::string_view::npos ? line.size() : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return std::string();
    const std::string call(line.substr(0, first));
    std::string command;
    if (JSCValue* name = jsc_value_new_from_json(
            context, std::string(line.substr(first + 1, second - first - 1)).c_str())) {
        if (jsc_value_is_string(name)) {
            char* raw = jsc_value_to_string(name);
            command = raw;
            g_free(raw);
        }
        g_object_unref(name);
    }
    auto answer = [&call](const std::string& value) {
        return "{\"call\":" + call + ",\"ok\":true,\"value\":" + value + "}";
    };
    if (command.rfind("plugin:event|", 0) != 0 && command.rfind("floor:", 0) != 0)
        return answer("0");
    JSCValue* args = jsc_value_new_from_json(context, std::string(line.substr(second + 1)).c_str());
    std::string value = "0";
    const std::string handler = args ? property_string(args, "handler") : std::string();
    const std::string channel =
        handler.substr(std::min(handler.size(), std::strlen(channel_prefix)));
    // Both go into a delivery's text: only the shapes the page API and relay make are taken.
    const bool channel_valid = handler.rfind(channel_prefix, 0) == 0 &&
                               all_of_set(channel, "0123456789") &&
                               all_of_set(document, "0123456789abcdef");
    if ((command == "plugin:event|listen" || command == "floor:stream") && !channel_valid) {
        if (args)
            g_object_unref(args);
        return answer("null");
    }
    if (command == "plugin:event|listen") {
        const std::string prefix = document + "[[" + channel + ",[";
        auto& queue = queue_for(floor, prefix, Batching::batched);
        queue.prefix = "[[" + channel + ",[";
        queue.suffix = "]]]";
        queue.document = document;
        Listener listener{property_json(args, "event"), floor.next_listener++, prefix + "batched"};
        value = std::to_string(listener.id);
        floor.listeners.push_back(std::move(listener));
    } else if (command == "plugin:event|unlisten") {
        const auto id = static_cast<std::uint64_t>(property_number(args, "eventId"));
        std::erase_if(floor.listeners, [&](const Listener& listener) { return listener.id == id; });
        value = "null";
    } else if (command == "plugin:event|emit") {
        const std::string event = property_json(args, "event");
        const std::string payload = property_json(args, "payload");
        for (const auto& listener : floor.listeners)
            if (listener.event == event)
                enqueue(floor.queues[listener.queue_key],
                        event_message(event, listener.id, payload));
        value = "null";
    } else if (command == "floor:stream") {
        // The program's stream command: its records on the page's channel, answered at once.
        start_stream(floor, args, document, channel);
    } else if (command == "floor:result") {
        print_figures(floor, property_string(args, "json"));
    } else if (command == "floor:error") {
        std::fprintf(stderr, "webkit_floor: the page failed: %s\n",
                     property_string(args, "message").c_str());
        finish(floor, 1);
    }
    if (args)
        g_object_unref(args);
    return answer(value);
}

// The program's message as its relay sends it: "{location}\n{document id}\n{kind}\n{body}",
// the body one call per line. Every call is answered in the reply, as the program answers
// calls that finish inside the message.
gboolean on_relay_message(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto& floor = *static_cast<Floor*>(data);
    JSCContext* context = jsc_value_get_context(message);
    std::string envelope;
    if (jsc_value_is_string(message)) {
        char* raw = jsc_value_to_string(message);
        envelope = raw;
        g_free(raw);
    }
    // Split as the program splits it, though nothing here checks the location or the document.
    std::string_view rest(envelope);
    std::string_view fields[3];
    bool whole = true;
    for (auto& field : fields) {
        const auto line_feed = rest.find('\n');
        if (line_feed == std::string_view::npos) {
            whole = false;
            break;
        }
        field = rest.substr(0, line_feed);
        rest.remove_prefix(line_feed + 1);
    }
    const std::string document(whole ? fields[1] : std::string_view());
    std::string answers;
    if (whole && fields[2] == "calls") {
        while (!rest.empty()) {
            const auto line_feed = rest.find('\n');
            const std::string_view line = rest.substr(0, line_feed);
            rest.remove_prefix(line_feed == std::string_view::npos ? rest.size() : line_feed + 1);
            std::string answer = relay_call(floor, context, line, document);
            if (answer.empty())
                continue;
            if (!answers.empty())
                answers += ',';
            answers += answer;
        }
    }
    const std::string reply_text = "[" + answers + "]";
    JSCValue* value = jsc_value_new_string(context, reply_text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

// ---- the extension page
// --------------------------------------------------------------------------

// A call's caller as the extension names it: "scheme://host[:port]" of its frame's URL.
std::string_view origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    const auto path = url.find_first_of("/?#", scheme_end + 3);
    return url.substr(0, path);
}

// The extension's call: ("frame URL", "message as JSON"). Answered at once with a constant, as
// the bare handler answers, after the one check the extension path keeps from the program's
// bridge: the calling frame's origin is the one the view shows.
gboolean on_extension_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
    if (std::strcmp(webkit_user_message_get_name(message), "floor-call") != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    const char* url = nullptr;
    const char* json = nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        g_variant_get(parameters, "(&s&s)", &url, &json);
    const char* shown = webkit_web_view_get_uri(view);
    const bool admitted =
        url && shown && !origin_of(url).empty() && origin_of(url) == origin_of(shown);
    webkit_user_message_send_reply(
        message,
        webkit_user_message_new("floor-answer", g_variant_new_string(admitted ? "0" : "null")));
    return TRUE;
}

// The extension is built beside this program, in extension/.
std::string extension_directory() {
    std::string directory;
    if (char* self = g_file_read_link("/proc/self/exe", nullptr)) {
        char* folder = g_path_get_dirname(self);
        directory = std::string(folder) + "/extension";
        g_free(folder);
        g_free(self);
    }
    return directory;
}

// ---- start
// ---------------------------------------------------------------------------------------

bool parse_number(const char* text, long& number) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value <= 0)
        return false;
    number = value;
    return true;
}

bool valid_message_list(const std::string& text) {
    if (text.empty() || text.front() == ',' || text.back() == ',')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',' ? text[i + 1] == ',' : (c < '0' || c > '9'))
            return false;
    }
    return true;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (std::strcmp(name, "--automation") == 0) {
            options.automation = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "webkit_floor: %s needs a value\n", name);
            return false;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (std::strcmp(name, "--page") == 0) {
            static constexpr std::pair<const char*, PageKind> pages[] = {
                {"bare", PageKind::bare},
                {"relay", PageKind::relay},
                {"extension", PageKind::extension},
                {"startup", PageKind::startup}};
            ok = false;
            for (const auto& [page_name, kind] : pages)
                if (std::strcmp(value, page_name) == 0) {
                    options.page = kind;
                    ok = true;
                }
        } else if (std::strcmp(name, "--calls") == 0)
            ok = parse_number(value, options.calls);
        else if (std::strcmp(name, "--group") == 0)
            ok = parse_number(value, options.group);
        else if (std::strcmp(name, "--concurrent") == 0)
            ok = parse_number(value, options.concurrent);
        else if (std::strcmp(name, "--size") == 0)
            ok = parse_number(value, options.size);
        else if (std::strcmp(name, "--timeout") == 0)
            ok = parse_number(value, options.timeout_seconds);
        else if (std::strcmp(name, "--messages") == 0)
            ok = valid_message_list(options.messages = value);
        else {
            std::fprintf(stderr, "webkit_floor: unknown option %s\n", name);
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "webkit_floor: invalid value for %s: %s\n", name, value);
            return false;
        }
    }
    return true;
}

std::string page_html(const Options& options) {
    if (options.page == PageKind::startup)
        return floor_page::startup_page;
    const std::string config =
        "{\"calls\":" + std::to_string(options.calls) +
        ",\"group\":" + std::to_string(options.group) +
        ",\"concurrent\":" + std::to_string(options.concurrent) + ",\"messages\":[" +
        options.messages + "],\"size\":" + std::to_string(options.size) +
        (options.page == PageKind::extension ? ",\"call\":\"extension\"" : "") + "}";
    std::string html = "<!doctype html><meta charset=utf-8><title>floor</title>\n<script>"
                       "window.KESH_FLOOR_CONFIG = " +
                       config + ";</script>\n<script>" + floor_page::measure_script + "</script>\n";
    if (options.page == PageKind::bare || options.page == PageKind::extension)
        return html + "<script>" + floor_page::floor_script + "</script>\n";
    return html + "<script>" + floor_page::program_script + "</script>\n<script>" +
           floor_page::floor_relay_script + "</script>\n";
}

void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

bool register_handler(WebKitUserContentManager* content, Floor& floor) {
    if (floor.options.page == PageKind::startup)
        return true;
    // The extension page still reports its figures through the bare handler.
    const bool bare = floor.options.page != PageKind::relay;
    const char* name = bare ? bare_handler_name : shell::bridge_handler_name;
    const char* world = bare ? nullptr : shell::bridge_world_name;
    if (!bare) {
        add_script(content, floor_page::core_script, nullptr);
        add_script(content, shell::page_api_seal_script, nullptr);
        add_script(content, shell::bridge_relay_script, world);
    }
    // Connected before the handler is registered, or the first messages find no receiver.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + name).c_str(),
                     bare ? G_CALLBACK(on_bare_message) : G_CALLBACK(on_relay_message), &floor);
    return webkit_user_content_manager_register_script_message_handler_with_reply(content, name,
                                                                                  world);
}

} // namespace

int main(int argc, char** argv) {
    Floor floor;
    if (!parse_options(argc, argv, floor.options))
        return 2;
    gtk_init(nullptr, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (floor.options.page == PageKind::startup) {
        // As the program's main window opens.
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    } else {
        gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!register_handler(content, floor)) {
        std::fprintf(stderr, "webkit_floor: the message handler could not be registered\n");
        return 1;
    }

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "floor-answer", serve_answer, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor-answer");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor-answer");
    if (floor.options.page == PageKind::extension) {
        const std::string directory = extension_directory();
        if (directory.empty()) {
            std::fprintf(stderr, "webkit_floor: the extension's folder is unknown\n");
            return 1;
        }
        webkit_web_context_set_web_extensions_directory(context, directory.c_str());
    }
    if (floor.options.automation) {
        // As the program does under WebDriver: the driver gets this one view and loads the page.
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(
            context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "webkit_floor");
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                     return static_cast<Floor*>(data)->view;
                                 }),
                                 data);
            }),
            &floor);
    }
    floor.view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
        "is-controlled-by-automation", floor.options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    if (floor.options.page == PageKind::extension)
        g_signal_connect(floor.view, "user-message-received", G_CALLBACK(on_extension_message),
                         nullptr);

    g_signal_connect(floor.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         finish(*static_cast<Floor*>(data), 0);
                     }),
                     &floor);
    g_signal_connect(
        floor.view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
            std::fprintf(stderr, "webkit_floor: the web process ended\n");
            finish(*static_cast<Floor*>(data), 1);
        }),
        &floor);
    g_timeout_add_seconds(
        static_cast<guint>(floor.options.timeout_seconds),
        +[](gpointer data) -> gboolean {
            std::fprintf(stderr, "webkit_floor: no figures within the time limit\n");
            finish(*static_cast<Floor*>(data), 1);
            return G_SOURCE_REMOVE;
        },
        &floor);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
    gtk_widget_show_all(window);
    // A localhost page is a secure context, as the program's pages are.
    if (!floor.options.automation)
        webkit_web_view_load_html(floor.view, page_html(floor.options).c_str(),
                                  "http://localhost/");

    gtk_main();
    gtk_widget_destroy(window);
    return floor.exit_status;
}
