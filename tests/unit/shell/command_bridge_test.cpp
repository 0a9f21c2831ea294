// The command bridge's rules over a fake page: which document may call, how the caller is
// classified and checked against the grants, and how every call of a batch is answered once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/grants.h"
#include "config/permissions.h"
#include "core/answer_store.h"
#include "core/channel_hub.h"
#include "core/command_bridge.h"
#include "fake_page.h"

namespace {

using shell_test::delivered_messages;
using shell_test::FakePage;
using shell_test::run_posted_work;

const std::string document_a(32, 'a');
const std::string document_b(32, 'b');
const std::string page_url = "http://localhost:3000/app/index.html";

const config::CommandGrantTable& grant_table() {
    static const config::CommandGrantTable table =
        config::build_command_grant_table(config::build_permission_catalogue());
    return table;
}

// The first three lines are the header (the caller's location, the document id and the kind of
// message). The rest is the body, which may hold line breaks of its own, as a batch of calls puts
// one call on each line. The location is what the caller claims, so a test can make it differ from
// the page's URL.
std::string envelope(const std::string& href, const std::string& document, const char* kind,
                     const std::string& body) {
    return href + "\n" + document + "\n" + kind + "\n" + body;
}

// The fields are separated by tabs: call_line(7, "get_dev_auth_port") gives 7, the quoted command
// and {}. The command is dumped as a JSON string but the arguments go in as they come, so a test
// can pass broken JSON or an empty field.
std::string call_line(int call, const std::string& command, const std::string& arguments = "{}") {
    return std::to_string(call) + "\t" + nlohmann::json(command).dump() + "\t" + arguments;
}

class CommandBridgeTest : public ::testing::Test {
public: // the cases' steps act on the fixture
    // Posted work sits on GLib's default context, which outlives a fixture. Draining it first
    // keeps a closure left over from an earlier test from running in this one.
    void SetUp() override { run_posted_work(); }

    // The view commits a document at `url` and its relay says hello.
    void show(const std::string& url, const std::string& document) {
        // navigate changes only the URL the page reports; the hub learns of the load from the two
        // calls after it. The commit has to come before the hello, because a hello that follows no
        // new commit does not change which document is live.
        page->navigate(url);
        hub->load_started(page.get());
        hub->load_committed(page.get());
        // The hello goes through the fixture's own bridge, but what it establishes is kept in the
        // shared hub. That is why tests that build another bridge on this hub can call from the
        // same document.
        bridge.on_message(page, *page, envelope(url, document, "hello", ""));
    }

    nlohmann::json calls(const std::string& href, const std::string& document,
                         const std::string& body) {
        return nlohmann::json::parse(
            bridge.on_message(page, *page, envelope(href, document, "calls", body)));
    }

    // Declared before the bridge, whose initializer takes the hub and whose callback uses
    // dispatched and answer_in_call. Members are destroyed in reverse order, so the bridge goes
    // before what it uses.
    std::shared_ptr<shell::ChannelHub> hub = std::make_shared<shell::ChannelHub>();
    std::shared_ptr<FakePage> page = std::make_shared<FakePage>(page_url);
    std::vector<shell::InvocationPtr> dispatched;
    // The program's side: answers at once unless told to keep the invocation for later.
    bool answer_in_call = true;
    shell::CommandBridge bridge{grant_table(), hub, nullptr,
                                [this](const shell::InvocationPtr& invocation) {
                                    // Recorded before it is answered, so the vector's size tells
                                    // how many calls passed the checks. Echoing the arguments as
                                    // the value lets a reply show what arrived: {"a":1} comes back
                                    // as {"a":1}.
                                    dispatched.push_back(invocation);
                                    if (answer_in_call)
                                        invocation->resolve(invocation->arguments());
                                }};
};

nlohmann::json answer(int call, bool ok, nlohmann::json value) {
    return {{"call", call}, {"ok", ok}, {"value", std::move(value)}};
}

// Each case starts from a live document_a, changes at most the claimed location, the id or,
// through before, the state of the view, and then sends the same call. A refusal must come back as
// an answer to call 7 and must not reach the program.
TEST_F(CommandBridgeTest, AdmitsACallOnlyFromTheLiveDocumentOfTheViewsOrigin) {
    // The same text is expected for each refusal, whether the origin, the document id or the state
    // of the load is at fault, so the caller cannot tell from it which check failed.
    const std::string refused = "Command get_dev_auth_port not allowed by ACL";
    struct Case {
        const char* what;
        std::string href;
        std::string document;
        std::function<void(CommandBridgeTest&)> before;
        bool admitted;
    } cases[] = {
        {"the live document", page_url, document_a, nullptr, true},
        {"another path of the same origin", "http://localhost:3000/other?x#y", document_a, nullptr,
         true},
        {"another port", "http://localhost:4000/app/index.html", document_a, nullptr, false},
        {"another scheme", "https://localhost:3000/app/index.html", document_a, nullptr, false},
        {"another host", "http://127.0.0.1:3000/app/index.html", document_a, nullptr, false},
        {"an unparsable location", "not a url", document_a, nullptr, false},
        {"a document id of the wrong length", page_url, std::string(31, 'a'), nullptr, false},
        {"a document id in upper case", page_url, std::string(32, 'A'), nullptr, false},
        {"a document the view does not show", page_url, document_b, nullptr, false},
        {"a load has started", page_url, document_a,
         [](CommandBridgeTest& test) { test.hub->load_started(test.page.get()); }, false},
        {"the load ended without committing", page_url, document_a,
         [](CommandBridgeTest& test) {
             // A load that starts bars the old document, but one that ends without a commit has
             // not replaced it, so its calls are admitted again. The case before this one stops
             // after the first step and stays refused.
             test.hub->load_started(test.page.get());
             test.hub->load_ended(test.page.get());
         },
         true},
        {"the view's URI already names the next origin", page_url, document_a,
         [](CommandBridgeTest& test) { test.page->navigate("https://elsewhere.example/"); }, false},
        {"the web process is gone", page_url, document_a,
         [](CommandBridgeTest& test) { test.hub->web_process_gone(test.page.get()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dispatched.clear();
        // This has to come before the case's own step. It commits document_a anew and so undoes
        // what the previous case left behind, such as a load still open, and before then acts on a
        // live document.
        show(page_url, document_a);
        if (c.before)
            c.before(*this);
        const auto reply = calls(c.href, c.document, call_line(7, "get_dev_auth_port"));
        if (c.admitted) {
            EXPECT_EQ(reply, nlohmann::json::array({answer(7, true, nlohmann::json::object())}));
            ASSERT_EQ(dispatched.size(), 1u);
            // The invocation carries the location from the envelope, not the page's URL: in the
            // second case it ends in /other?x#y while the page still reports /app/index.html.
            EXPECT_EQ(dispatched[0]->caller_url(), c.href);
            EXPECT_EQ(dispatched[0]->webview_label(), "main");
        } else {
            EXPECT_EQ(reply, nlohmann::json::array({answer(7, false, refused)}));
            EXPECT_TRUE(dispatched.empty());
        }
    }
}

TEST_F(CommandBridgeTest, ClassifiesTheProgramsOwnPagesApartFromRemoteOnes) {
    // A command granted to the program's own pages alone tells the two kinds of caller apart.
    config::CommandGrantTable own_pages_only;
    own_pages_only.allowed["own_pages_only"].push_back(
        {config::AppPagesOrigin{}, {*config::LabelPattern::compile("main")}, {}, std::nullopt});
    shell::CommandBridge own_bridge{
        own_pages_only, hub, nullptr,
        [this](const shell::InvocationPtr& invocation) { dispatched.push_back(invocation); }};
    struct Case {
        std::string url;
        bool admitted;
    } cases[] = {
        {"kesh://localhost/index.html", true},       {"kesh://localhost/other/page.html?x", true},
        {"kesh://elsewhere/index.html", false}, // the program's scheme, not its pages
        {"kesh://localhost:8080/index.html", false}, {page_url, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        dispatched.clear();
        show(c.url, document_a);
        const auto reply = nlohmann::json::parse(own_bridge.on_message(
            page, *page, envelope(c.url, document_a, "calls", call_line(1, "own_pages_only"))));
        EXPECT_EQ(dispatched.size(), c.admitted ? 1u : 0u);
        if (c.admitted)
            EXPECT_EQ(reply, nlohmann::json::array());
        else
            EXPECT_EQ(reply, nlohmann::json::array(
                                 {answer(1, false, "Command own_pages_only not allowed by ACL")}));
    }
}

TEST_F(CommandBridgeTest, EachCallOfABatchIsAnsweredOnItsOwn) {
    show(page_url, document_a);
    // Eight lines, each a call of its own. The last two leave the arguments out in two ways, as an
    // empty third field and as no third field at all.
    const std::string body = call_line(1, "get_dev_auth_port", R"({"a":1})") + "\n" +
                             "2\tnot json\t{}\n" +                      // malformed command
                             "no number\t\"get_dev_auth_port\"\t{}\n" + // nothing to answer
                             "3\t42\t{}\n" +                            // not a string
                             call_line(4, "plugin:notification|notify") + "\n" +
                             call_line(5, "get_dev_auth_port", "{\"a\":") + "\n" +
                             call_line(6, "get_dev_auth_port", "") + "\n" +
                             "7\t\"get_dev_auth_port\"";
    const auto reply = calls(page_url, document_a, body);
    // Seven answers for eight lines: the line whose number cannot be read has no call to be
    // answered to, so it is passed over, and the lines after it are still handled.
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(reply[0], answer(1, true, {{"a", 1}}));
    EXPECT_EQ(reply[1], answer(2, false, "malformed command request"));
    EXPECT_EQ(reply[2], answer(3, false, "malformed command request"));
    EXPECT_EQ(reply[3], answer(4, false, "Command plugin:notification|notify not allowed by ACL"));
    EXPECT_EQ(reply[4]["call"], 5);
    EXPECT_EQ(reply[4]["ok"], false);
    EXPECT_EQ(reply[4]["value"].get<std::string>().rfind(
                  "invalid args for command `get_dev_auth_port`: ", 0),
              0u);
    EXPECT_EQ(reply[5], answer(6, true, nlohmann::json::object())); // no arguments: an object
    EXPECT_EQ(reply[6], answer(7, true, nlohmann::json::object()));
    // These are calls 1, 6 and 7. The malformed lines, the refused command and the call with
    // broken arguments were answered without reaching the program.
    EXPECT_EQ(dispatched.size(), 3u);
}

TEST_F(CommandBridgeTest, ALaterAnswerTravelsOnChannelZeroOnceAndNeverInTheReply) {
    show(page_url, document_a);
    answer_in_call = false;
    const auto reply =
        calls(page_url, document_a,
              call_line(1, "get_dev_auth_port") + "\n" + call_line(2, "get_dev_auth_port"));
    EXPECT_EQ(reply, nlohmann::json::array());
    ASSERT_EQ(dispatched.size(), 2u);

    // Answered in reverse, 2 before 1, with a second answer to 2 in between. The messages must
    // follow the order of the answers and not of the calls, and the extra answer must not show up.
    dispatched[1]->resolve(2);
    dispatched[1]->reject(std::string("a second answer is ignored"));
    dispatched[0]->reject(std::string("failed"));
    run_posted_work();
    const auto messages = delivered_messages(page->take_batches());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], std::make_pair(std::uint64_t{0}, answer(2, true, 2)));
    EXPECT_EQ(messages[1], std::make_pair(std::uint64_t{0}, answer(1, false, "failed")));
    while (page->in_flight() > 0)
        page->finish_one();
}

TEST_F(CommandBridgeTest, AnAnswerForAReplacedDocumentReachesNoPage) {
    show(page_url, document_a);
    answer_in_call = false;
    calls(page_url, document_a, call_line(1, "get_dev_auth_port"));
    ASSERT_EQ(dispatched.size(), 1u);
    show(page_url, document_b);
    dispatched[0]->resolve(1);
    run_posted_work();
    EXPECT_TRUE(page->take_batches().empty());
    EXPECT_TRUE(dispatched[0]->answered());
}

// A large answer is moved into the store; the reply, or channel 0 for a later answer, carries the
// token in its place. The relay's "answer" message gets the text once, only from the view it was
// kept for, and it is dropped unfetched once its document is gone or its time is up.
TEST_F(CommandBridgeTest, ALargeAnswerIsKeptForOneFetchByItsView) {
    auto answers = std::make_shared<shell::AnswerStore>();
    std::vector<shell::InvocationPtr> kept_for_later;
    shell::CommandBridge fetching{grant_table(), hub, nullptr,
                                  [&](const shell::InvocationPtr& invocation) {
                                      // The arguments steer the callback: an invocation with
                                      // "later" is kept for the test to answer, another is
                                      // answered at once with its "text" argument. That argument
                                      // must already be JSON text, hence the quotes built into
                                      // large and small.
                                      if (invocation->arguments().contains("later"))
                                          kept_for_later.push_back(invocation);
                                      else
                                          invocation->resolve_json_text(
                                              invocation->arguments()["text"].get<std::string>());
                                  },
                                  answers};
    show(page_url, document_a);
    // With its two quotes this text is two bytes longer than fetch_threshold, while the small one
    // is 102 bytes and stays in the reply.
    const std::string large = "\"" + std::string(shell::AnswerStore::fetch_threshold, 'x') + "\"";
    const std::string small = "\"" + std::string(100, 'x') + "\"";
    const auto call_with = [](int call, const nlohmann::json& arguments) {
        return call_line(call, "get_dev_auth_port", arguments.dump());
    };
    const auto reply = nlohmann::json::parse(fetching.on_message(
        page, *page,
        envelope(page_url, document_a, "calls",
                 call_with(1, {{"text", large}}) + "\n" + call_with(2, {{"text", small}}) + "\n" +
                     call_with(3, {{"later", true}}))));
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[1], answer(2, true, std::string(100, 'x'))); // small: as before
    ASSERT_TRUE(reply[0].contains("fetch"));
    EXPECT_EQ(reply[0]["call"], 1);
    EXPECT_EQ(reply[0]["ok"], true);
    EXPECT_FALSE(reply[0].contains("value"));
    const std::string token = reply[0]["fetch"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The later answer: a refusal that large travels the same way, on channel 0.
    ASSERT_EQ(kept_for_later.size(), 1u);
    kept_for_later[0]->reject(std::string(shell::AnswerStore::fetch_threshold, 'e'));
    run_posted_work();
    const auto messages = delivered_messages(page->take_batches());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, 0u);
    EXPECT_EQ(messages[0].second["call"], 3);
    EXPECT_EQ(messages[0].second["ok"], false);
    const std::string later_token = messages[0].second["fetch"];
    while (page->in_flight() > 0)
        page->finish_one();

    // The body is the bare token and the reply is not JSON. Its first byte is + while more follows
    // and . on the last piece; an empty reply means there is nothing to hand out.
    const auto ask = [&](const std::string& asked) {
        return fetching.on_message(page, *page, envelope(page_url, document_a, "answer", asked));
    };
    constexpr std::size_t piece = shell::AnswerStore::piece_size;
    EXPECT_TRUE(ask(token) == "+" + large.substr(0, piece)); // in pieces, the last marked
    EXPECT_TRUE(ask(token) == "." + large.substr(piece));
    EXPECT_EQ(ask(token), ""); // once
    EXPECT_EQ(ask("not a token"), "");
    // Asked for by another view, the token is spent and serves nothing.
    FakePage other(page_url);
    // The other page has the same URL and label, so the token is bound to the view itself. The
    // mismatch uses the token up, and the right view gets nothing for it afterwards.
    EXPECT_EQ(answers->take(&other, later_token), std::nullopt);
    EXPECT_EQ(answers->take(page.get(), later_token), std::nullopt);

    const auto keep = [&] {
        return answers->keep(page.get(), hub->page_for(page.get(), document_a), "x");
    };
    // The time is passed to sweep, so the test can step past the lifetime without sleeping. It is
    // read before the first keep, and the additional second below covers that gap.
    const auto now = shell::AnswerStore::Clock::now();
    const auto alive = [&](std::uint64_t id) { return hub->page_alive(id); };
    ASSERT_TRUE(keep().ok());
    // sweep tells whether anything is still waiting: true while the answer has time left, false
    // once it was dropped and the store is empty.
    EXPECT_TRUE(answers->sweep(now, alive));
    EXPECT_FALSE(
        answers->sweep(now + shell::AnswerStore::lifetime + std::chrono::seconds(1), alive));
    const std::string unfetched = keep().value();
    show(page_url, document_b); // the document is gone
    EXPECT_FALSE(answers->sweep(now, alive));
    EXPECT_EQ(answers->take(page.get(), unfetched), std::nullopt);
}

// What an answer holds (a whole read's turn) lasts until the page has the answer: a small answer
// lets it go once handed on; a large one keeps it until its last piece is taken, its time is up
// or its document is gone; a large one for a document already gone lets it go at once.
TEST_F(CommandBridgeTest, AnAnswersHoldLastsUntilThePageHasIt) {
    auto answers = std::make_shared<shell::AnswerStore>();
    std::vector<shell::InvocationPtr> pending;
    shell::CommandBridge holding{
        grant_table(), hub, nullptr,
        [&](const shell::InvocationPtr& invocation) { pending.push_back(invocation); }, answers};
    const std::string small = "\"small\"";
    // Two quotes and piece_size + 1 letters make piece_size + 3 bytes, so a fetch takes two
    // pieces: a full one and one of 3 bytes.
    const std::string large = "\"" + std::string(shell::AnswerStore::piece_size + 1, 'x') + "\"";
    const auto alive = [&](std::uint64_t id) { return hub->page_alive(id); };
    enum class Then { nothing, fetch_all, expire, leave_the_page };
    const struct {
        const char* what;
        const std::string& text;
        bool page_gone_first;
        Then then;
        bool held_after_answer;
    } cases[] = {
        {"a small answer", small, false, Then::nothing, false},
        {"a large answer, fetched", large, false, Then::fetch_all, true},
        {"a large answer, never fetched", large, false, Then::expire, true},
        {"a large answer whose document goes", large, false, Then::leave_the_page, true},
        {"a large answer for a document already gone", large, true, Then::nothing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        show(page_url, document_a);
        pending.clear();
        holding.on_message(
            page, *page,
            envelope(page_url, document_a, "calls", call_line(1, "get_dev_auth_port")));
        ASSERT_EQ(pending.size(), 1u);
        // The test gives its only owning pointer away and keeps a weak one, so watched expires
        // exactly when the last holder on the answer's side lets go. The invocation stays in
        // pending, so its destruction cannot be what released the hold.
        auto hold = std::make_shared<int>(0);
        const std::weak_ptr<int> watched = hold;
        pending[0]->hold_with_answer(std::move(hold));
        if (c.page_gone_first)
            show(page_url, document_b);
        pending[0]->resolve_json_text(c.text);
        // The posted work runs and the page's evaluations end before the hold is looked at, so by
        // then a small answer has gone all the way to the page.
        run_posted_work();
        const auto messages = delivered_messages(page->take_batches());
        while (page->in_flight() > 0)
            page->finish_one();
        EXPECT_EQ(!watched.expired(), c.held_after_answer);
        if (c.then == Then::nothing)
            continue;
        ASSERT_EQ(messages.size(), 1u);
        const std::string token = messages[0].second["fetch"];
        const auto now = shell::AnswerStore::Clock::now();
        switch (c.then) {
        case Then::fetch_all:
            // The first take returns the full piece and must leave the hold in place; the second
            // returns the last 3 bytes, and the hold ends with it.
            ASSERT_TRUE(answers->take(page.get(), token));
            EXPECT_FALSE(watched.expired()) << "released before the last piece";
            ASSERT_TRUE(answers->take(page.get(), token));
            break;
        case Then::expire:
            EXPECT_TRUE(answers->sweep(now, alive));
            EXPECT_FALSE(watched.expired());
            answers->sweep(now + shell::AnswerStore::lifetime + std::chrono::seconds(1), alive);
            break;
        case Then::leave_the_page:
            show(page_url, document_b);
            answers->sweep(now, alive);
            break;
        case Then::nothing:
            break;
        }
        EXPECT_TRUE(watched.expired());
    }
}

// Large answers that hold nothing of their own (a read's turn bounds those that do) are kept only
// up to the store's limit: beyond it the call is answered with an error and nothing is kept, until
// the page has fetched what waits.
TEST_F(CommandBridgeTest, AnswersWithoutAHoldAreKeptOnlyUpToTheirLimit) {
    const std::string large = "\"" + std::string(shell::AnswerStore::fetch_threshold, 'x') + "\"";
    // Room for exactly two such texts; a third is one text too many.
    auto answers = std::make_shared<shell::AnswerStore>(std::function<void()>{}, 2 * large.size());
    bool held = false;
    shell::CommandBridge fetching{grant_table(), hub, nullptr,
                                  [&](const shell::InvocationPtr& invocation) {
                                      if (held)
                                          invocation->hold_with_answer(std::make_shared<int>(0));
                                      invocation->resolve_json_text(large);
                                  },
                                  answers};
    show(page_url, document_a);
    const auto call = [&] {
        const auto reply = nlohmann::json::parse(fetching.on_message(
            page, *page,
            envelope(page_url, document_a, "calls", call_line(1, "get_dev_auth_port"))));
        return reply.at(0);
    };
    const std::string first = call().at("fetch");
    EXPECT_TRUE(call().contains("fetch"));
    // The first two use up the 2 * large.size() bytes, so this one is refused with the store's own
    // text. The size of 2 on the next line shows that nothing of it stayed.
    EXPECT_EQ(call(), answer(1, false, std::string(shell::AnswerStore::not_kept)));
    EXPECT_EQ(answers->size(), 2u);
    held = true;
    EXPECT_TRUE(call().contains("fetch"));
    held = false;
    // The page fetches the first (in two pieces): there is room again.
    ASSERT_TRUE(answers->take(page.get(), first));
    ASSERT_TRUE(answers->take(page.get(), first));
    // One text without a hold is left after the fetch and this makes two, exactly the limit again.
    // The held one still waits in the store, so this would not fit if held answers counted too.
    EXPECT_TRUE(call().contains("fetch"));
}

// An answer over the limit by itself is refused as such, even with nothing waiting, and nothing
// of it is kept; one exactly at the limit is kept, and one with a hold is not limited.
TEST_F(CommandBridgeTest, AnAnswerOverTheLimitByItselfIsRefusedAsSuch) {
    // Three times the threshold is 3145728 bytes, the number in the expected text, so a change to
    // fetch_threshold has to be carried into that text.
    constexpr std::size_t limit = 3 * shell::AnswerStore::fetch_threshold;
    const struct {
        std::size_t size;
        bool held;
        const char* refusal; // empty when kept
    } cases[] = {
        {limit + 1, false,
         "This answer alone is over the limit for answers waiting for the page to fetch them: "
         "3145729 bytes, at most 3145728"},
        {limit, false, ""},
        {2 * limit, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A new store for each case, so nothing waits in it and only the size and the hold of this
        // one answer can decide.
        auto answers = std::make_shared<shell::AnswerStore>(std::function<void()>{}, limit);
        const std::string text = "\"" + std::string(c.size - 2, 'x') + "\"";
        shell::CommandBridge fetching{grant_table(), hub, nullptr,
                                      [&](const shell::InvocationPtr& invocation) {
                                          if (c.held)
                                              invocation->hold_with_answer(
                                                  std::make_shared<int>(0));
                                          invocation->resolve_json_text(text);
                                      },
                                      answers};
        show(page_url, document_a);
        const auto reply = nlohmann::json::parse(fetching.on_message(
            page, *page,
            envelope(page_url, document_a, "calls", call_line(1, "get_dev_auth_port"))));
        if (*c.refusal) {
            EXPECT_EQ(reply.at(0), answer(1, false, c.refusal));
            EXPECT_EQ(answers->size(), 0u);
        } else {
            EXPECT_TRUE(reply.at(0).contains("fetch"));
            EXPECT_EQ(answers->size(), 1u);
        }
    }
}

// A text larger than a piece comes in pieces, in order, each starting a UTF-8 sequence (the
// engine takes each as text of its own), and is forgotten with its last piece.
TEST_F(CommandBridgeTest, AKeptAnswerLargerThanAPieceComesInWholeCharacters) {
    auto answers = std::make_shared<shell::AnswerStore>();
    shell::CommandBridge fetching{grant_table(), hub, nullptr, [](const shell::InvocationPtr&) {},
                                  answers};
    show(page_url, document_a);
    // The opening quote and piece - 3 letters fill piece - 2 bytes, so the four-byte sequence
    // would straddle the first cut and has to start the second piece. Those 4 bytes and piece - 5
    // letters make piece - 1, so the two-byte sequence would straddle the next cut and starts the
    // third piece, which is 7 bytes long with the tail.
    constexpr std::size_t piece = shell::AnswerStore::piece_size;
    // A four-byte sequence across the first boundary, a two-byte one right at the second.
    std::string text = "\"" + std::string(piece - 3, 'a') + "\xF0\x9F\x98\x80" +
                       std::string(piece - 5, 'b') + "\xC3\xA9" + "tail\"";
    const std::string token =
        answers->keep(page.get(), hub->page_for(page.get(), document_a), text).value();
    std::string joined;
    std::vector<char> marks;
    // Three pieces are expected and the fourth request finds nothing. The bound of five ends the
    // loop even if the token went on being served.
    for (int asked = 0; asked < 5; ++asked) {
        const std::string reply =
            fetching.on_message(page, *page, envelope(page_url, document_a, "answer", token));
        if (reply.empty())
            break;
        marks.push_back(reply[0]);
        EXPECT_LE(reply.size() - 1, piece);
        // A UTF-8 continuation byte has 10 as its top two bits, so a piece that began with one
        // would start inside a character.
        EXPECT_NE(static_cast<unsigned char>(reply[1]) & 0xC0, 0x80);
        joined += reply.substr(1);
    }
    EXPECT_EQ(marks, (std::vector<char>{'+', '+', '.'}));
    EXPECT_EQ(joined, text);
    EXPECT_EQ(answers->size(), 0u);
}

TEST_F(CommandBridgeTest, AHelloNamesTheDocumentOnlyAfterACommit) {
    show(page_url, document_a);
    // No load was committed since document_a said hello, so this second hello must not take its
    // place.
    bridge.on_message(page, *page, envelope(page_url, document_b, "hello", ""));
    EXPECT_TRUE(hub->admits(page.get(), document_a));
    EXPECT_FALSE(hub->admits(page.get(), document_b));
    // A message without its three header lines is answered with an empty batch.
    EXPECT_EQ(bridge.on_message(page, *page, "garbage"), "[]");
    EXPECT_EQ(bridge.on_message(page, *page, ""), "[]");
}

} // namespace
