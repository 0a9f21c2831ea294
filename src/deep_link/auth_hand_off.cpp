/*
 * Takes a login link from the browser to the main window's callback page. A state is first created
 * and remembered for a sign-in; the returning link must carry a well-formed token and that same
 * state, which is consumed before any navigation. Links arrive through a second launch's arguments
 * or an open-URL notification, and both paths end in the same handler. The pending states are
 * shared behind a mutex, and expiry is judged by the time the caller passes in.
 */
#include "deep_link/auth_hand_off.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "approval/origin_policy.h"
#include "base/log.h"
#include "base/uuid.h"
#include "config/build_settings.h"

namespace deep_link {
namespace {

const base::log::Target crate_log("");

constexpr std::string_view missing_state_line = "Auth deep link missing valid desktop auth state";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The first pair with exactly this key counts; later ones are ignored.
std::optional<std::string> first_value(const QueryPairs& pairs, std::string_view key) {
    for (const auto& [name, value] : pairs)
        if (name == key)
            return value;
    return std::nullopt;
}

void drop_expired(PendingDesktopAuthStates::Map& states,
                  PendingDesktopAuthStates::Clock::time_point now) {
    // The expiry moment itself counts as expired: a state remembered at second 1000 lives 300 s,
    // so it survives a check at 1299 and is dropped at 1300.
    std::erase_if(states, [now](const auto& entry) { return entry.second <= now; });
}

bool is_addressed_to_auth(const base::Url& url) {
    return url.host() == "auth" || url.path() == "/auth" || url.path() == "auth";
}

} // namespace

// Pruning comes before the insert, so the store never grows past its capacity. Remembering a state
// that is still stored renews its expiry instead of adding a second entry.
void PendingDesktopAuthStates::remember(std::string state, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    prune_expired_auth_states(m_states, now);
    m_states.insert_or_assign(std::move(state), now + lifetime);
}

bool PendingDesktopAuthStates::consume(std::string_view state, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    // Only expired states go here. Making room for an insert would push out the oldest pending
    // state even when a full store is asked for exactly that one, refusing a valid sign-in.
    drop_expired(m_states, now);
    auto found = m_states.find(state);
    if (found == m_states.end())
        return false;
    // Copied first, because the erase invalidates `found`.
    const auto expiry = found->second;
    m_states.erase(found);
    return expiry > now;
}

// Expired states still count here until the next remember or consume drops them.
std::size_t PendingDesktopAuthStates::size() const {
    std::lock_guard lock(m_mutex);
    return m_states.size();
}

bool PendingDesktopAuthStates::contains(std::string_view state) const {
    std::lock_guard lock(m_mutex);
    return m_states.find(state) != m_states.end();
}

// Takes no lock itself: `remember` calls it with the mutex held, and that mutex is not recursive,
// so calling `size` or `contains` from here would lock it twice.
void prune_expired_auth_states(PendingDesktopAuthStates::Map& states,
                               PendingDesktopAuthStates::Clock::time_point now) {
    drop_expired(states, now);
    // With 16 live states, one is erased and 15 remain, so the insert that follows brings the
    // store back to 16. The map cannot be empty inside the loop, so there is always an earliest
    // entry to erase.
    while (states.size() >= PendingDesktopAuthStates::capacity) {
        auto earliest =
            std::min_element(states.begin(), states.end(), [](const auto& left, const auto& right) {
                return left.second < right.second;
            });
        states.erase(earliest);
    }
}

// Two UUIDs of 32 digits each make the 64 that is_valid_token_format demands when the state comes
// back in a link.
std::string prepare_desktop_auth_state(PendingDesktopAuthStates& states) {
    std::string state = base::Uuid::new_v4().simple() + base::Uuid::new_v4().simple();
    // The clock is read before the lock is taken, so the lock covers only prune and insert.
    states.remember(state, states.now());
    return state;
}

bool is_valid_token_format(std::string_view text) {
    // Explicit ranges keep the test independent of the locale and well defined for bytes above
    // 127.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string deep_link_log_label(const base::Url& url) {
    std::string label = url.scheme() + ":";
    if (url.host())
        label += "//" + *url.host();
    return label + url.path();
}

void handle_auth_deep_link(const base::Url& url, PendingDesktopAuthStates* states,
                           MainWindow& main_window) {
    // Links with another scheme or address are ignored without a log line.
    if (url.scheme() != auth_scheme || !is_addressed_to_auth(url))
        return;

    const QueryPairs pairs = base::parse_form_urlencoded(url.query().value_or(""));
    const auto token = first_value(pairs, "token");
    if (!token) {
        // The error parameter matters only when there is no token; a link with both is handled as
        // a login. Its value is not logged, only that it was there.
        if (first_value(pairs, "error"))
            crate_log.error("Auth deep link received with an error");
        else
            crate_log.warn("Auth deep link received without token: {}", deep_link_log_label(url));
        return;
    }
    // Checked before the store is touched: a malformed link must not use up a good state.
    if (!is_valid_token_format(*token)) {
        crate_log.error("Invalid token format in deep link");
        return;
    }
    const auto state = first_value(pairs, "desktop_state");
    if (!state || !is_valid_token_format(*state)) {
        crate_log.error("{}", missing_state_line);
        return;
    }
    // Without a store no state can be confirmed, so the link is refused just like one with an
    // unknown state.
    if (states == nullptr) {
        crate_log.error("Zozivud auth state store is unavailable");
        crate_log.error("{}", missing_state_line);
        return;
    }
    // From here the state is used up, whatever happens next: a link works once.
    if (!states->consume(*state, states->now())) {
        crate_log.error("{}", missing_state_line);
        return;
    }

    // The state is already consumed here, so the same link cannot be tried again once a window
    // exists; the sign-in needs a new state.
    if (!main_window.exists())
        return;

    std::string origin;
    const auto requested_origin = first_value(pairs, "origin");
    // The host list is read from the environment at this moment, not when the state was created.
    if (requested_origin && approval::validate_origin(*requested_origin)) {
        // Used as the page wrote it: the web application matches its own origin text.
        origin = *requested_origin;
    } else {
        crate_log.warn("Deep link has missing or invalid origin, using production");
        origin = std::string(config::build_settings::production_origin());
    }

    const std::string callback =
        origin + "/desktop-callback?" +
        base::serialize_form_urlencoded({{"token", *token}, {"desktop_state", *state}});
    crate_log.info("Navigating to desktop callback");
    auto callback_url = base::Url::parse(callback);
    // The callback was joined as text, so it has to parse again before the window can be sent
    // there.
    if (!callback_url) {
        crate_log.error("Invalid callback URL format");
        return;
    }
    if (main_window.navigate(*callback_url))
        return;
    crate_log.error("Failed to navigate to callback URL");
    // One attempt at the login page of the same origin; if that fails too, the window is left as
    // it is.
    if (auto fallback = base::Url::parse(origin + "/login?error=navigation_failed"))
        (void)main_window.navigate(*fallback);
}

void handle_second_launch(const std::vector<std::string>& arguments,
                          PendingDesktopAuthStates* states, MainWindow& main_window) {
    crate_log.info("Single instance callback with {} argument(s)", arguments.size());
    // The first argument is the program's own path, never a link, whatever it looks like.
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        auto url = base::Url::parse(arguments[index]);
        if (!url || url->scheme() != auth_scheme)
            continue;
        crate_log.info("Processing deep link from CLI arg: {}", deep_link_log_label(*url));
        handle_auth_deep_link(*url, states, main_window);
    }
    // Runs even when no argument was a link, so a plain second launch still brings the focus to
    // the running program.
    if (main_window.exists())
        main_window.focus();
}

void handle_opened_urls(const std::vector<std::string>& urls, PendingDesktopAuthStates* states,
                        MainWindow& main_window) {
    // All texts are parsed before any link is handled; otherwise a bad text late in the list would
    // be found after earlier links had already used up their states.
    std::vector<base::Url> parsed;
    parsed.reserve(urls.size());
    for (const auto& text : urls) {
        auto url = base::Url::parse(text);
        if (!url)
            return;
        parsed.push_back(std::move(*url));
    }
    crate_log.info("Deep link callback received with {} URL(s)", parsed.size());
    for (const auto& url : parsed) {
        crate_log.info("Processing deep link: {}", deep_link_log_label(url));
        // No scheme filter is needed in this loop: handle_auth_deep_link ignores foreign links
        // itself.
        handle_auth_deep_link(url, states, main_window);
    }
}

} // namespace deep_link
