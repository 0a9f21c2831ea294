#include "core/command_bridge.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/canonical_json.h"
#include "base/json_text.h"
#include "base/large_text.h"
#include "base/url.h"
#include "core/answer_store.h"
#include "core/bridge_scripts.h"
#include "core/channel_hub.h"
#include "core/page_origin.h"
#include "shell/shell.h"

namespace shell {

namespace {

bool valid_document_id(std::string_view id) {
    return id.size() == bridge_document_id_length && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The relay's message: "{location}\n{document id}\n{kind}\n{body}".
struct RelayMessage {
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

std::optional<CallLine> split_call_line(std::string_view line) {
    CallLine parts;
    const auto first = line.find('\t');
    if (first == std::string_view::npos)
        return std::nullopt;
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

// Whether the caller is still the page the web view shows. The web view's URI changes only with
// navigation, so its parse is kept until it does.
bool same_origin_as_current(const base::Url& caller, const std::string& current) {
    static thread_local std::string cached_text;
    static thread_local std::optional<base::Url> cached;
    if (current != cached_text || !cached) {
        auto parsed = base::Url::parse(current);
        if (!parsed)
            return false;
        cached_text = current;
        cached = std::move(*parsed);
    }
    return same_origin(caller, *cached);
}

// The answers of one batch: those given while the batch is handled travel in its reply; later
// ones (tasks) go to the page on its reserved channel 0.
struct BatchAnswers {
    std::mutex mutex;
    bool open = true;
    std::string answers; // JSON array elements, comma-separated
};

std::string answer_text(std::uint64_t call, bool ok, const std::string& json_text) {
    return base::JsonRecord()
        .unsigned_integer("call", call)
        .boolean("ok", ok)
        .json("value", json_text)
        .finish();
}

// In place of a large answer: the token its text is kept under.
std::string fetch_notice_text(std::uint64_t call, bool ok, const std::string& token) {
    return base::JsonRecord()
        .unsigned_integer("call", call)
        .boolean("ok", ok)
        .text("fetch", token)
        .finish();
}

void append_answer(BatchAnswers& batch, const std::string& text) {
    if (!batch.answers.empty())
        batch.answers += ',';
    batch.answers += text;
}

} // namespace

CommandBridge::CommandBridge(const config::CommandGrantTable& grants,
                             std::shared_ptr<ChannelHub> hub, App* app, Dispatch dispatch,
                             std::shared_ptr<AnswerStore> answers)
    : m_grants(grants), m_hub(std::move(hub)), m_app(app), m_dispatch(std::move(dispatch)),
      m_answers(std::move(answers)) {}

std::string CommandBridge::on_message(const std::shared_ptr<WebView>& view, PageConnection& page,
                                      std::string_view envelope) {
    const auto relayed = split_relay_message(envelope);
    const std::string document(relayed ? relayed->document : std::string_view());

    auto batch = std::make_shared<BatchAnswers>();
    auto answer_now = [&](std::uint64_t call, bool ok, const std::string& json_text) {
        std::lock_guard lock(batch->mutex);
        append_answer(*batch, answer_text(call, ok, json_text));
    };

    if (view && relayed && relayed->kind == "hello" && valid_document_id(document)) {
        m_hub->document_started(&page, document);
    } else if (view && relayed && relayed->kind == "answer") {
        // The next piece of a kept answer, after a mark: "+" when more follows, "." for the
        // last; nothing when the token names no answer kept for this view.
        auto piece = m_answers ? m_answers->take(&page, relayed->body) : std::nullopt;
        if (!piece)
            return std::string();
        std::string reply;
        reply.reserve(1 + piece->text.size());
        reply += piece->last ? '.' : '+';
        reply += piece->text;
        return reply;
    } else if (view && relayed && relayed->kind == "calls") {
        // A call from a document the view no longer shows (a load started since, or a call
        // racing a navigation) reaches nothing.
        auto caller_url = base::Url::parse(relayed->href);
        const bool same_page = caller_url &&
                               same_origin_as_current(*caller_url, page.current_url()) &&
                               valid_document_id(document) && m_hub->admits(&page, document);
        const std::string href(relayed->href);
        config::CallerOrigin caller = config::CallerAppPages{};
        if (same_page && !is_app_page(*caller_url))
            caller = config::CallerRemote{href, std::make_shared<const base::Url>(*caller_url)};
        std::uint64_t channel_page = 0; // created for the first call the grant check admits

        std::string_view body = relayed->body;
        while (!body.empty()) {
            const auto line_feed = body.find('\n');
            const std::string_view line = body.substr(0, line_feed);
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
            auto grants = config::check_command_grant(m_grants, command, view->window_label(),
                                                      view->label(), caller);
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
                answer_now(call, false,
                           nlohmann::json("invalid args for command `" + command +
                                          "`: " + arguments.error())
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                continue;
            }
            if (channel_page == 0)
                channel_page = m_hub->page_for(&page, document);
            auto responder = [batch, hub = m_hub, answers = m_answers, view = &page, channel_page,
                              call](bool ok, std::string json_text, std::shared_ptr<void> hold) {
                // The text of a large answer is moved into the store, never copied, with what it
                // holds until the page has taken it; a page that is gone takes nothing, so its
                // answer and hold go at once. Any other answer lets its hold go once handed on.
                std::string text;
                if (answers && json_text.size() >= AnswerStore::fetch_threshold) {
                    if (!hub->page_alive(channel_page)) {
                        const base::LargeText gone(std::move(json_text)); // its memory back too
                        return;
                    }
                    auto token =
                        answers->keep(view, channel_page, std::move(json_text), std::move(hold));
                    text = token ? fetch_notice_text(call, ok, *token)
                                 : answer_text(call, false, base::json_string(token.error()));
                } else {
                    text = answer_text(call, ok, json_text);
                }
                {
                    std::lock_guard lock(batch->mutex);
                    if (batch->open) {
                        append_answer(*batch, text);
                        return;
                    }
                }
                (void)hub->send(channel_page, 0,
                                std::move(text)); // a page that is gone needs no answer
            };
            auto invocation = std::make_shared<Invocation>(
                command, std::make_unique<nlohmann::json>(std::move(*arguments)), view,
                std::move(*grants), std::move(responder));
            invocation->bind_app(m_app);
            invocation->bind_caller_url(href);
            invocation->bind_channels(m_hub, channel_page);
            m_dispatch(invocation);
        }
    }

    std::string answers;
    {
        std::lock_guard lock(batch->mutex);
        batch->open = false;
        answers = std::move(batch->answers);
    }
    return "[" + answers + "]";
}

} // namespace shell
