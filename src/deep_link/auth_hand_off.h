#pragma once
// The login hand-off: the user signs in through the browser, and the service comes back with a
// "rizedav" link that carries a login token, the one-time state the page asked for beforehand,
// and the page origin to return to. The link is checked, the state used up, and window "main"
// sent to that origin's "/desktop-callback" page, where the web application finishes the sign-in.
//
// Links carry login tokens: they are logged only through deep_link_log_label, never whole.
// Nothing here touches the shell: the main window is reached through the MainWindow interface,
// which the adapter implements over the running application.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace deep_link {

inline constexpr std::string_view auth_scheme = "rizedav";

// The one-time login states the page asked for, each with its expiry on the wall clock (the
// service's links come back minutes later, across suspends, so a monotonic clock is not the
// measure). Lives only in memory: an exit forgets every pending sign-in.
class PendingDesktopAuthStates {
public:
    using Clock = std::chrono::system_clock;
    using Map = std::map<std::string, Clock::time_point, std::less<>>;

    static constexpr std::chrono::seconds lifetime{300};
    static constexpr std::size_t capacity = 16;

    // `now` reads the wall clock; tests give their own.
    explicit PendingDesktopAuthStates(std::function<Clock::time_point()> now = &Clock::now)
        : m_now(std::move(now)) {}

    Clock::time_point now() const { return m_now(); }

    // Prunes at `now`, then remembers `state` until `now` plus the lifetime.
    void remember(std::string state, Clock::time_point now);
    // Drops the states expired at `now`, then removes `state` (exact match). True when it was
    // pending and has not expired: it is used up either way. A full store is not pruned for
    // room here: nothing is inserted, and the oldest pending state must still work.
    bool consume(std::string_view state, Clock::time_point now);

    std::size_t size() const;
    bool contains(std::string_view state) const;

private:
    std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    Map m_states;
};

// Under the caller's lock: drops every state whose expiry is not later than `now`, then the
// earliest ones until fewer than the capacity remain, so one insert keeps within it.
void prune_expired_auth_states(PendingDesktopAuthStates::Map& states,
                               PendingDesktopAuthStates::Clock::time_point now);

// A new state (64 lower-case hexadecimal digits: two random version-4 UUIDs in simple form),
// remembered in `states`.
std::string prepare_desktop_auth_state(PendingDesktopAuthStates& states);

// Exactly 64 ASCII hexadecimal digits, either case.
bool is_valid_token_format(std::string_view text);

// The scheme, ":", "//" and the host when there is one, then the path: no user information,
// port, query or fragment, so no token ever reaches a log.
std::string deep_link_log_label(const base::Url& url);

// What the hand-off needs of the running application.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Whether the application has the web-view window "main" now.
    virtual bool exists() = 0;
    // Asks window "main" to load `url`; fails when the request is refused.
    virtual base::Result<void> navigate(const base::Url& url) = 0;
    // Gives window "main" the input focus; a failure is ignored.
    virtual void focus() = 0;
};

// Checks an auth link, uses up its state and navigates window "main" to the callback page of
// the link's origin (or of the production origin when that one is missing or not allowed).
// Every outcome is a log line; `states` is null when the program has no store.
void handle_auth_deep_link(const base::Url& url, PendingDesktopAuthStates* states,
                           MainWindow& main_window);

// A second launch's command line (its program path first): each later argument that is a
// "rizedav" link is handed off in order, then window "main" gets the focus.
void handle_second_launch(const std::vector<std::string>& arguments,
                          PendingDesktopAuthStates* states, MainWindow& main_window);

// The links of one open-URL notification of the deep-link service. A list with a text that is
// not a URL cannot be read and is dropped whole, without a log line.
void handle_opened_urls(const std::vector<std::string>& urls, PendingDesktopAuthStates* states,
                        MainWindow& main_window);

} // namespace deep_link
