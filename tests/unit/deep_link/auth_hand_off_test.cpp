/*
 * Exercises the sign-in hand-off, in which the app issues a one-time state, a deep link brings it
 * back with a token, and the main window is sent to a callback page. The fixture supplies a clock
 * that the tests move by hand, a window that records navigations, and a log capture. Most tests
 * prepare a state, hand off a link, then look at the navigations, the log lines and whether the
 * state is still stored. The last tests enter through the second-launch and opened-URL handlers,
 * which take lists of arguments or URLs.
 */
#include "deep_link/auth_hand_off.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/build_settings.h"

namespace {

using deep_link::PendingDesktopAuthStates;
using namespace std::chrono_literals;
using Clock = PendingDesktopAuthStates::Clock;

// The shortest way to a well-formed token: 64 hex digits. Its repeated letter also makes it easy
// to search for in the log.
const std::string token(64, 'a');
const std::string upper_token = std::string(32, 'F') + std::string(32, '0');

// Stands in for the real window and records what it is asked to do. The tests set present and
// refuse_navigation to play a missing window and a failing navigation.
class RecordingMainWindow final : public deep_link::MainWindow {
public:
    bool present = true;
    bool refuse_navigation = false;
    std::vector<std::string> navigations;
    int focused = 0;

    bool exists() override { return present; }
    base::Result<void> navigate(const base::Url& url) override {
        // Recorded before the refusal, so a failed attempt still appears in the list, and in its
        // normalised form.
        navigations.push_back(url.href());
        if (refuse_navigation)
            return base::fail("refused");
        return base::ok();
    }
    void focus() override { ++focused; }
};

// Keeps its own copies of the text, because the capture receives string views that need not
// outlive the call.
struct LogLine {
    base::log::Level level;
    std::string target;
    std::string message;
};

// Each test gets a new fixture, so stored states, navigations and log lines don't carry over from
// one test to the next.
class AuthHandOff : public ::testing::Test {
protected:
    void SetUp() override {
        base::log::init("info", "never");
        base::log::set_capture(
            [this](base::log::Level level, std::string_view target, std::string_view message) {
                m_lines.push_back({level, std::string(target), std::string(message)});
            });
    }
    void TearDown() override {
        // The capture holds a pointer to this fixture and must be removed before the fixture is
        // destroyed.
        base::log::set_capture(nullptr);
        // The environment belongs to the whole process, so hosts set by one test would otherwise
        // change the origins accepted in later ones.
        unsetenv("KESH_ALLOWED_HOSTS");
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const auto& line : m_lines)
            texts.push_back(line.message);
        return texts;
    }
    // Includes the targets as well as the messages, so that a search for a secret covers both.
    std::string all_log_text() const {
        std::string text;
        for (const auto& line : m_lines)
            text += line.target + ": " + line.message + "\n";
        return text;
    }
    void clear_log() { m_lines.clear(); }

    // A link in the shape the service opens, with the query written as given.
    static base::Url link(const std::string& query, const std::string& address = "rizedav://auth") {
        // Nothing is escaped here, so a case can supply percent-encoded, repeated or missing pairs
        // exactly as it needs them.
        auto url = base::Url::parse(address + "?" + query);
        EXPECT_TRUE(url) << address << "?" << query;
        return *url;
    }
    // A query that passes the token check; whether the link works then depends on the state and
    // the origin. The default origin is a localhost address, accepted while KESH_ALLOWED_HOSTS is
    // unset.
    static std::string good_query(const std::string& state,
                                  const std::string& origin = "http://localhost:5173") {
        return "token=" + token + "&desktop_state=" + state + "&origin=" + origin;
    }
    // The URL expected after success. Navigations are compared as text, so the order of its two
    // parameters matters.
    static std::string callback(const std::string& origin, const std::string& state) {
        return origin + "/desktop-callback?token=" + token + "&desktop_state=" + state;
    }

    void hand_off(const base::Url& url) {
        deep_link::handle_auth_deep_link(url, &m_states, m_main);
    }

    // Time stands still unless a test adds to it, so the expiry checks are exact. It is declared
    // before the store because the store's clock reads it.
    Clock::time_point m_now = Clock::time_point(1'900'000'000s);
    // The lambda reads m_now at each call, so moving m_now also moves the store's time.
    PendingDesktopAuthStates m_states{[this] { return m_now; }};
    RecordingMainWindow m_main;
    std::vector<LogLine> m_lines;
};

TEST_F(AuthHandOff, PreparedStatesAreFreshLowerCaseHexAndKeptForFiveMinutes) {
    const std::string first = deep_link::prepare_desktop_auth_state(m_states);
    const std::string second = deep_link::prepare_desktop_auth_state(m_states);
    // Each of the two UUIDs has 32 digits once its hyphens are gone.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
    // Two simple-form version-4 UUIDs: the version digit of each half is 4.
    EXPECT_EQ(first[12], '4');
    EXPECT_EQ(first[32 + 12], '4');
    EXPECT_EQ(m_states.size(), 2u);

    // Both states were issued at the same moment, since the clock hasn't moved, and now have one
    // second left.
    m_now += 299s;
    hand_off(link(good_query(first)));
    EXPECT_EQ(m_main.navigations,
              std::vector<std::string>{callback("http://localhost:5173", first)});

    // At 300 s the expiry is not later than the clock: the state is gone.
    m_now += 1s;
    // Cleared so that the check below sees only what the second link does.
    m_main.navigations.clear();
    hand_off(link(good_query(second)));
    EXPECT_TRUE(m_main.navigations.empty());
    EXPECT_EQ(messages().back(), "Auth deep link missing valid desktop auth state");
}

TEST_F(AuthHandOff, SeventeenthStateEvictsTheOldest) {
    std::vector<std::string> issued;
    // The one-second steps give each state its own expiry, so it is clear which is the oldest. All
    // 17 seconds lie well inside the five minutes, so the first state is lost to the size limit
    // and not to age.
    for (int index = 0; index < 17; ++index) {
        issued.push_back(deep_link::prepare_desktop_auth_state(m_states));
        m_now += 1s;
    }
    // The store holds 16 states at most; issuing one more pushes out the oldest.
    EXPECT_EQ(m_states.size(), 16u);
    EXPECT_FALSE(m_states.contains(issued.front()));
    EXPECT_TRUE(m_states.contains(issued[1]));
    EXPECT_TRUE(m_states.contains(issued.back()));

    hand_off(link(good_query(issued.front())));
    EXPECT_TRUE(m_main.navigations.empty());
    // A full store still honours its oldest pending state: handling a link makes no room.
    hand_off(link(good_query(issued[1])));
    EXPECT_EQ(m_main.navigations.size(), 1u);
    // The link used up its own state and removed no other, which leaves 16 - 1 = 15.
    EXPECT_EQ(m_states.size(), 15u);
    hand_off(link(good_query(issued[2])));
    EXPECT_EQ(m_main.navigations.size(), 2u);
}

// Calls the pruning step directly on a plain map. An expiry must be later than the given time to
// survive, so the entry equal to it goes along with the earlier one.
TEST_F(AuthHandOff, PruneRemovesExpiryEqualToNowAndKeepsRoomForOneInsert) {
    PendingDesktopAuthStates::Map states;
    const auto now = m_now;
    states["equal"] = now;
    states["before"] = now - 1s;
    states["later"] = now + 1s;
    deep_link::prune_expired_auth_states(states, now);
    EXPECT_EQ(states.size(), 1u);
    EXPECT_TRUE(states.contains("later"));

    states.clear();
    // Expiries run from 100 to 119 seconds ahead, so none of the entries is out of date and only
    // the size limit applies.
    for (int index = 0; index < 20; ++index)
        states["s" + std::to_string(index)] = now + std::chrono::seconds(100 + index);
    deep_link::prune_expired_auth_states(states, now);
    // 15 and not 16, so that the state inserted next brings the store to its limit. The five that
    // expire first, s0 to s4, are dropped. By name, s10 would sort before s4, so this shows that
    // expiry decides.
    EXPECT_EQ(states.size(), 15u);
    EXPECT_FALSE(states.contains("s4"));
    EXPECT_TRUE(states.contains("s5"));
}

TEST_F(AuthHandOff, LinkWorksOnceAndNeverLogsItsToken) {
    const std::string state = deep_link::prepare_desktop_auth_state(m_states);
    hand_off(link(good_query(state)));
    EXPECT_EQ(m_main.navigations,
              std::vector<std::string>{callback("http://localhost:5173", state)});
    EXPECT_EQ(messages(), std::vector<std::string>{"Navigating to desktop callback"});
    EXPECT_EQ(m_lines[0].target, "kesh_zarariza_desktop_lib");
    // The state is removed as the link is accepted, which is what makes the link work once.
    EXPECT_EQ(m_states.size(), 0u);

    // The same link again gets the answer given for a state that was never issued.
    hand_off(link(good_query(state)));
    EXPECT_EQ(m_main.navigations.size(), 1u);
    EXPECT_EQ(messages().back(), "Auth deep link missing valid desktop auth state");
    EXPECT_EQ(m_lines.back().level, base::log::Level::error);
    // Searches everything logged by both attempts, the accepted one and the refused one.
    EXPECT_EQ(all_log_text().find(token), std::string::npos);
    EXPECT_EQ(all_log_text().find(state), std::string::npos);
}

// The token and error checks come before the state lookup, so a malformed link can't use up a
// pending state. The real link can still arrive later and succeed.
TEST_F(AuthHandOff, RefusedBeforeTheStoreKeepsTheStateUsable) {
    const std::string state = deep_link::prepare_desktop_auth_state(m_states);
    struct Case {
        std::string query;
        std::vector<std::string> lines;
        base::log::Level level;
    };
    const std::string invalid = "Invalid token format in deep link";
    const std::vector<Case> cases = {
        {"token=" + std::string(63, 'a') + "&desktop_state=" + state,
         {invalid},
         base::log::Level::error},
        {"token=" + std::string(65, 'a') + "&desktop_state=" + state,
         {invalid},
         base::log::Level::error},
        {"token=" + std::string(63, 'a') + "g&desktop_state=" + state,
         {invalid},
         base::log::Level::error},
        // An oversized token is refused like any other malformed one.
        {"token=" + std::string(1 << 20, 'a') + "&desktop_state=" + state,
         {invalid},
         base::log::Level::error},
        {"error=access_denied&desktop_state=" + state,
         {"Auth deep link received with an error"},
         base::log::Level::error},
        // Keys match exactly: "Token" is not the token.
        {"Token=" + token + "&desktop_state=" + state,
         {"Auth deep link received without token: rizedav://auth"},
         base::log::Level::warn},
    };
    // One state goes through all the cases, so a case that used it up would make the check at the
    // end of its round fail.
    for (const auto& entry : cases) {
        clear_log();
        hand_off(link(entry.query));
        // The query is cut to 80 characters because one case carries a token of 1 << 20, or
        // 1,048,576, characters.
        EXPECT_EQ(messages(), entry.lines) << entry.query.substr(0, 80);
        ASSERT_FALSE(m_lines.empty());
        EXPECT_EQ(m_lines.back().level, entry.level);
        EXPECT_TRUE(m_main.navigations.empty());
        EXPECT_TRUE(m_states.contains(state));
    }

    // The first pair of a key counts: a later good token does not rescue a bad first one.
    clear_log();
    hand_off(link("token=xyz&token=" + token + "&desktop_state=" + state));
    EXPECT_EQ(messages(), std::vector<std::string>{invalid});

    // After all the refusals the same state still completes a sign-in.
    hand_off(link(good_query(state)));
    EXPECT_EQ(m_main.navigations.size(), 1u);
}

TEST_F(AuthHandOff, StateThatIsMissingMalformedOrUnknownIsRefused) {
    const std::string state = deep_link::prepare_desktop_auth_state(m_states);
    std::string upper_state = state;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper_state)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The token is good in each query, so the state alone decides. It is absent, one digit short,
    // well formed but not issued, and issued but written in upper case.
    const std::vector<std::string> queries = {
        "token=" + token,
        "token=" + token + "&desktop_state=" + state.substr(1),
        "token=" + token + "&desktop_state=" + upper_token,
        // Well formed but issued in lower case only: not found, and nothing is removed.
        "token=" + token + "&desktop_state=" + upper_state,
    };
    for (const auto& query : queries) {
        clear_log();
        hand_off(link(query));
        // The four causes share one message, so the log doesn't tell them apart.
        EXPECT_EQ(messages(),
                  std::vector<std::string>{"Auth deep link missing valid desktop auth state"})
            << query;
    }
    EXPECT_TRUE(m_main.navigations.empty());
    EXPECT_TRUE(m_states.contains(state));
}

TEST_F(AuthHandOff, OriginDecidesWhereTheCallbackGoes) {
    const std::string production(config::build_settings::production_origin());
    const std::string fallback_line = "Deep link has missing or invalid origin, using production";
    struct Case {
        std::string origin_pair; // as written in the query
        std::string expected_origin;
        bool falls_back;
    };
    const std::vector<Case> cases = {
        {"&origin=http%3A%2F%2Flocalhost%3A3000", "http://localhost:3000", false},
        {"&origin=" + production, production, false},
        // Used exactly as decoded: a trailing slash gives two slashes before the page.
        {"&origin=http://localhost:3000/", "http://localhost:3000/", false},
        {"", production, true},
        {"&origin=https://evil.example", production, true},
        {"&origin=http://127.0.0.1:3000", production, true},
        {"&origin=http://" + std::string(config::build_settings::production_host()), production,
         true},
        {"&origin=https://sub." + std::string(config::build_settings::production_host()),
         production, true},
        {"&origin=not%20a%20url", production, true},
    };
    for (const auto& entry : cases) {
        clear_log();
        m_main.navigations.clear();
        // A new state for each round, because a handled link uses up the one it carries.
        const std::string state = deep_link::prepare_desktop_auth_state(m_states);
        hand_off(link("token=" + token + "&desktop_state=" + state + entry.origin_pair));
        // The expected URL is parsed and printed again because the window records the normalised
        // form.
        EXPECT_EQ(m_main.navigations,
                  std::vector<std::string>{
                      base::Url::parse(callback(entry.expected_origin, state))->href()})
            << entry.origin_pair;
        // The fallback is logged while the origin is chosen, before the navigation line, so it is
        // looked for at the front.
        const bool logged_fallback = !m_lines.empty() && m_lines.front().message == fallback_line;
        EXPECT_EQ(logged_fallback, entry.falls_back) << entry.origin_pair;
    }

    // The allowed hosts come from the environment of the moment.
    setenv("KESH_ALLOWED_HOSTS", "staging.example", 1);
    m_main.navigations.clear();
    const std::string state = deep_link::prepare_desktop_auth_state(m_states);
    hand_off(link(good_query(state, "https://staging.example")));
    EXPECT_EQ(m_main.navigations,
              std::vector<std::string>{callback("https://staging.example", state)});
    m_main.navigations.clear();
    const std::string second = deep_link::prepare_desktop_auth_state(m_states);
    hand_off(link(good_query(second, "http://localhost:5173")));
    EXPECT_EQ(m_main.navigations, std::vector<std::string>{callback(production, second)});
}

TEST_F(AuthHandOff, AddressingAndSchemeDecideWhetherALinkIsOurs) {
    struct Case {
        std::string address;
        bool handled;
    };
    const std::vector<Case> cases = {
        {"rizedav://auth", true},          {"rizedav://auth/any/path", true},
        {"rizedav://other/auth", true},    {"rizedav:auth", true},
        {"rizedav:///auth", true},         {"RIZEDAV://auth", true},
        {"rizedav://other/path", false},   {"rizedav://authx", false},
        {"https://auth/auth", false},      {"other://auth", false},
        {"rizedav://other/auth/x", false},
    };
    for (const auto& entry : cases) {
        clear_log();
        m_main.navigations.clear();
        const std::string state = deep_link::prepare_desktop_auth_state(m_states);
        hand_off(link(good_query(state), entry.address));
        EXPECT_EQ(m_main.navigations.size(), entry.handled ? 1u : 0u) << entry.address;
        // A link meant for something else leaves no trace: nothing is logged and the state stays
        // available.
        if (!entry.handled) {
            EXPECT_TRUE(m_lines.empty()) << entry.address;
            EXPECT_TRUE(m_states.contains(state)) << entry.address;
        }
    }
}

TEST_F(AuthHandOff, WithoutMainWindowOrStoreNothingIsNavigated) {
    const std::string state = deep_link::prepare_desktop_auth_state(m_states);
    m_main.present = false;
    // The state is taken before the window is looked for, so a hand-off without a window can't be
    // repeated with the same link.
    hand_off(link(good_query(state)));
    EXPECT_TRUE(m_main.navigations.empty());
    EXPECT_TRUE(m_lines.empty());
    EXPECT_FALSE(m_states.contains(state)) << "the state is used up even without a window";

    m_main.present = true;
    // A null store is handled as one that holds no states: it is reported, and then the link is
    // refused in the usual way.
    deep_link::handle_auth_deep_link(link(good_query(state)), nullptr, m_main);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Zozivud auth state store is unavailable",
                                        "Auth deep link missing valid desktop auth state"}));
    EXPECT_TRUE(m_main.navigations.empty());
}

TEST_F(AuthHandOff, RefusedNavigationFallsBackToTheLoginPageOfTheSameOrigin) {
    const std::string state = deep_link::prepare_desktop_auth_state(m_states);
    // Refuses both attempts. The second failure adds no log line, which is why two navigations go
    // with only two messages.
    m_main.refuse_navigation = true;
    hand_off(link(good_query(state, "http://localhost:3000")));
    // The login address repeats neither the token nor the state.
    EXPECT_EQ(m_main.navigations,
              (std::vector<std::string>{callback("http://localhost:3000", state),
                                        "http://localhost:3000/login?error=navigation_failed"}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Navigating to desktop callback",
                                                    "Failed to navigate to callback URL"}));
}

// The label that goes into the log drops the user name, password, port, query and fragment, and
// keeps scheme, host and path. A link without "//" keeps that shape, and the host of an https
// address comes out in lower case.
TEST_F(AuthHandOff, LabelsCarryNoSecret) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rizedav://auth?token=secret#frag", "rizedav://auth"},
        {"rizedav://user:pw@auth:99/path/x?token=secret", "rizedav://auth/path/x"},
        {"rizedav:auth?token=secret", "rizedav:auth"},
        {"https://Example.COM/a?b", "https://example.com/a"},
    };
    for (const auto& [text, label] : cases)
        EXPECT_EQ(deep_link::deep_link_log_label(*base::Url::parse(text)), label) << text;
}

TEST_F(AuthHandOff, TokenFormatIsSixtyFourHexDigitsOfEitherCase) {
    EXPECT_TRUE(deep_link::is_valid_token_format(token));
    EXPECT_TRUE(deep_link::is_valid_token_format(upper_token));
    EXPECT_TRUE(deep_link::is_valid_token_format(std::string(32, 'A') + std::string(32, '9')));
    EXPECT_FALSE(deep_link::is_valid_token_format(""));
    EXPECT_FALSE(deep_link::is_valid_token_format(std::string(63, 'a')));
    EXPECT_FALSE(deep_link::is_valid_token_format(std::string(65, 'a')));
    // The length is right here and in the next check, so the last character alone causes the
    // refusal.
    EXPECT_FALSE(deep_link::is_valid_token_format(std::string(63, 'a') + "g"));
    EXPECT_FALSE(deep_link::is_valid_token_format(std::string(63, 'a') + " "));
}

TEST_F(AuthHandOff, SecondLaunchHandsOffItsLinksInOrderThenFocuses) {
    const std::string first = deep_link::prepare_desktop_auth_state(m_states);
    const std::string second = deep_link::prepare_desktop_auth_state(m_states);
    // Carries the first state, which the last argument needs as well. If the program path were
    // handled as a link, it would use up that state and the second navigation below would differ.
    const std::string program_link = "rizedav://auth?" + good_query(first);
    // Unusable arguments are passed over without stopping the rest: a flag, text that isn't a URL,
    // and an https address with the right host and path but the wrong scheme.
    deep_link::handle_second_launch({program_link, "--flag",
                                     "rizedav://auth?" + good_query(second, "http://localhost:1"),
                                     "not a url", "https://auth/auth?" + good_query(first),
                                     "rizedav://auth?" + good_query(first, "http://localhost:2")},
                                    &m_states, m_main);
    // The program path is never a link, even when it looks like one.
    EXPECT_EQ(m_main.navigations,
              (std::vector<std::string>{callback("http://localhost:1", second),
                                        callback("http://localhost:2", first)}));
    // The count covers the whole argument list, including the program path and the ones that
    // aren't links.
    EXPECT_EQ(messages().front(), "Single instance callback with 6 argument(s)");
    EXPECT_EQ(messages()[1], "Processing deep link from CLI arg: rizedav://auth");
    // Focused once for the launch, not once for each of its two links.
    EXPECT_EQ(m_main.focused, 1);
    EXPECT_EQ(all_log_text().find(token), std::string::npos);

    clear_log();
    // A launch without links still brings the window forward, since the user has just tried to
    // open the app.
    deep_link::handle_second_launch({"/usr/bin/program"}, &m_states, m_main);
    EXPECT_EQ(messages(), std::vector<std::string>{"Single instance callback with 1 argument(s)"});
    EXPECT_EQ(m_main.focused, 2);

    m_main.present = false;
    deep_link::handle_second_launch({"/usr/bin/program"}, &m_states, m_main);
    // The count stays at 2 because a window that doesn't exist isn't focused.
    EXPECT_EQ(m_main.focused, 2);
}

TEST_F(AuthHandOff, OpenedUrlsAreHandedOffOrDroppedWhole) {
    const std::string state = deep_link::prepare_desktop_auth_state(m_states);
    // None of these is a sign-in link, so the list is dropped without even a log line.
    deep_link::handle_opened_urls({"rizedav://other/x?q=1", "not a url"}, &m_states, m_main);
    EXPECT_TRUE(m_lines.empty());

    // One sign-in link is enough for the whole list to be processed. The other URL is then counted
    // and logged too, by its label without the query, but it leads to no navigation.
    deep_link::handle_opened_urls({"rizedav://other/x?q=1", "rizedav://auth?" + good_query(state)},
                                  &m_states, m_main);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Deep link callback received with 2 URL(s)",
                                                    "Processing deep link: rizedav://other/x",
                                                    "Processing deep link: rizedav://auth",
                                                    "Navigating to desktop callback"}));
    EXPECT_EQ(m_main.navigations.size(), 1u);
    EXPECT_EQ(m_main.focused, 0) << "the listener does not focus the window";
}

} // namespace
