// The channel hub's delivery rules over a fake page: order and batches, the in-flight bound, and
// the fence between documents across loads, commits and lost web processes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel_hub.h"
#include "fake_page.h"

namespace {

using shell::ChannelHub;
using shell_test::delivered_messages;
using shell_test::FakePage;
using shell_test::parse_delivery;
using shell_test::run_posted_work;

const std::string document_a(32, 'a');
const std::string document_b(32, 'b');
const std::string closed_text = "channel closed: the page is gone";

// A send only queues its message; run_posted_work is what hands batches to the page. Tests
// therefore send, run the posted work, then look at take_batches. A batch taken this way still
// counts as in flight until finish_one.
class ChannelHubTest : public ::testing::Test {
protected:
    // The view shows `document`: a load committed it and its relay announced it.
    std::uint64_t show(const std::string& document) {
        // The order matters: a document announced before the commit is ignored, and page_for can
        // name the page only once its document is known. The returned id is what send and
        // undelivered_bytes take.
        hub->load_started(&page);
        hub->load_committed(&page);
        hub->document_started(&page, document);
        return hub->page_for(&page, document);
    }

    // run_posted_work takes no hub, so its queue is shared between tests; work left by an earlier
    // one is drained here.
    void SetUp() override { run_posted_work(); }

    std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
    FakePage page{"http://localhost:3000/"};
};

TEST_F(ChannelHubTest, DeliversInSendOrderGroupedByConsecutiveChannel) {
    const auto id = show(document_a);
    // Only neighbours on the same channel share a group. Channels 1, 1, 2, 1 give three groups,
    // with channel 1 appearing twice; merging all of its messages would put [null] ahead of the 2
    // that was sent before it.
    for (auto [channel, text] : std::vector<std::pair<int, std::string>>{
             {1, "\"a\""}, {1, "{\"q\":\"x\\\"\\n\"}"}, {2, "2"}, {1, "[null]"}})
        ASSERT_TRUE(hub->send(id, channel, text));
    run_posted_work();

    const auto batches = page.take_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].document, document_a);
    // Each message's text as it was sent: nothing is escaped a second time.
    EXPECT_EQ(batches[0].batch, R"([[1,["a",{"q":"x\"\n"}]],[2,[2]],[1,[[null]]]])");
}

TEST_F(ChannelHubTest, RefusesTextTheEngineWouldNotTakeAsOneString) {
    // Batches reach the engine unchecked, so a message that is not UTF-8 without a NUL never
    // enters one: it is refused to its sender, and the messages around it arrive as sent.
    const auto id = show(document_a);
    // Holds the same character once as a JSON escape and once as raw UTF-8. Parsing would make the
    // two equal, so the batch is compared as text below.
    const std::string before = "\"before \\u20ac \xE2\x82\xAC\"";
    ASSERT_TRUE(hub->send(id, 1, before));
    // In turn: a three-byte sequence cut short, an overlong form, an encoded surrogate, and an
    // embedded NUL. The last needs its explicit length of 5, since construction from a plain
    // literal would stop at the NUL.
    for (const std::string& bad : {std::string("\"\xE2\x82\""), std::string("\"\xC0\xAF\""),
                                   std::string("\"\xED\xA0\x80\""), std::string("\"a\0b\"", 5)}) {
        const auto refused = hub->send(id, 1, bad);
        ASSERT_FALSE(refused) << testing::PrintToString(bad);
        EXPECT_EQ(refused.error_kind(), base::ErrorKind::invalid_input);
    }
    ASSERT_TRUE(hub->send(id, 1, "\"after\""));
    // The 7 is "after" with its two quotes. Refused messages add nothing to the count.
    EXPECT_EQ(hub->undelivered_bytes(id, 1), before.size() + 7);
    run_posted_work();
    const auto batches = page.take_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].batch, "[[1,[" + before + ",\"after\"]]]");
}

TEST_F(ChannelHubTest, OneEvaluationCarriesAtMostTheBatchLimitUnlessOneMessageIsLarger) {
    const auto id = show(document_a);
    const std::size_t third = ChannelHub::batch_limit / 3;
    // `size` includes the two quotes, so it must be at least 2: text_of(4) is "xx" in quotes.
    auto text_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; };
    // Three thirds fill one batch exactly; the fourth waits for the next; an oversized message
    // goes alone.
    for (int index = 0; index < 3; ++index)
        ASSERT_TRUE(hub->send(id, 1, text_of(third)));
    // Rounding in the division loses at most 2 bytes, so these 3 always push the total past the
    // limit, whatever its remainder.
    ASSERT_TRUE(hub->send(id, 1, text_of(3)));
    ASSERT_TRUE(hub->send(id, 2, text_of(ChannelHub::batch_limit + 10)));
    ASSERT_TRUE(hub->send(id, 1, text_of(4)));
    // Each finished evaluation lets the next batch go.
    std::vector<shell_test::SentBatch> batches;
    // Posted work runs again after each finish_one and before in_flight is tested, so a batch
    // released by that finish is seen and the loop ends only when nothing is left.
    for (run_posted_work(); page.in_flight() > 0; run_posted_work()) {
        for (auto& sent : page.take_batches())
            batches.push_back(std::move(sent));
        page.finish_one();
    }
    std::vector<std::size_t> counts;
    for (const auto& sent : batches) {
        std::size_t bytes = 0, count = 0;
        for (const auto& group : parse_delivery(sent).groups)
            for (const auto& message : group[1]) {
                // Dumping the parsed message gives back its sent length, as these texts hold
                // nothing but x; brackets and commas of the batch are not counted.
                bytes += message.dump().size();
                ++count;
            }
        EXPECT_TRUE(bytes <= ChannelHub::batch_limit || count == 1) << bytes;
        counts.push_back(count);
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{3, 1, 1, 1}));
    EXPECT_EQ(delivered_messages(batches).back().second, "xx");
}

TEST_F(ChannelHubTest, AtMostFourEvaluationsInFlightAndTheRestGatherUntilOneFinishes) {
    const auto id = show(document_a);
    // Running the posted work after each send gives each message its own batch: 0 to 3 take the
    // four slots, and 4, 5 and 6 wait.
    for (int index = 0; index < 7; ++index) {
        ASSERT_TRUE(hub->send(id, 1, std::to_string(index)));
        run_posted_work();
    }
    EXPECT_EQ(page.in_flight(), ChannelHub::in_flight_limit);
    EXPECT_EQ(page.take_batches().size(), 4u);
    EXPECT_EQ(hub->undelivered_bytes(id, 1), 7u); // in flight counts until the page ran it

    page.finish_one();
    run_posted_work();
    const auto batches = page.take_batches();
    ASSERT_EQ(batches.size(), 1u); // the three waiting messages, in one batch
    EXPECT_EQ(parse_delivery(batches[0]).groups, nlohmann::json::parse("[[1,[4,5,6]]]"));
    // One finished evaluation takes off its single byte, 7 - 1 = 6; the batch of three that just
    // left still counts.
    EXPECT_EQ(hub->undelivered_bytes(id, 1), 6u);
    while (page.in_flight() > 0)
        page.finish_one();
    run_posted_work();
    EXPECT_EQ(hub->undelivered_bytes(id, 1), 0u);
}

TEST_F(ChannelHubTest, AdmitsOnlyTheDocumentTheViewShowsNow) {
    // The steps share one hub and page, and each starts from the state the previous one left, so
    // they cannot be reordered or run alone.
    struct Step {
        const char* what;
        std::function<void(ChannelHub&, FakePage&)> act;
        bool admits_a;
        bool admits_b;
    } steps[] = {
        {"a fresh view has no document", [](auto&, auto&) {}, false, false},
        {"a hello without a commit names nothing",
         [](ChannelHub& hub, FakePage& page) { hub.document_started(&page, document_a); }, false,
         false},
        {"commit then hello",
         [](ChannelHub& hub, FakePage& page) {
             hub.load_started(&page);
             hub.load_committed(&page);
             hub.document_started(&page, document_a);
         },
         true, false},
        {"a second hello cannot take the view over",
         [](ChannelHub& hub, FakePage& page) { hub.document_started(&page, document_b); }, true,
         false},
        {"a load's start ends every document",
         [](ChannelHub& hub, FakePage& page) { hub.load_started(&page); }, false, false},
        {"a hello while loading names nothing",
         [](ChannelHub& hub, FakePage& page) { hub.document_started(&page, document_b); }, false,
         false},
        {"a load that never commits resumes the page",
         [](ChannelHub& hub, FakePage& page) { hub.load_ended(&page); }, true, false},
        {"a back-forward restore commits and announces a new id",
         [](ChannelHub& hub, FakePage& page) {
             // Here load_ended follows a commit, so it must not bring document_a back as it did in
             // the step before.
             hub.load_started(&page);
             hub.load_committed(&page);
             hub.document_started(&page, document_b);
             hub.load_ended(&page);
         },
         false, true},
        {"a lost web process ends the document",
         [](ChannelHub& hub, FakePage& page) { hub.web_process_gone(&page); }, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(*hub, page);
        EXPECT_EQ(hub->admits(&page, document_a), step.admits_a);
        EXPECT_EQ(hub->admits(&page, document_b), step.admits_b);
    }
}

TEST_F(ChannelHubTest, ALoadHoldsDeliveriesAndACommitClosesTheOldPage) {
    const auto old_page = show(document_a);
    hub->load_started(&page);
    // Success means accepted, not delivered: this message is dropped when the commit closes its
    // page.
    ASSERT_TRUE(hub->send(old_page, 1, "1"));
    run_posted_work();
    EXPECT_TRUE(page.take_batches().empty()); // held: the load may still replace the document

    hub->load_committed(&page);
    // Refused before the new document has announced itself, so it is the commit that closes the
    // old page.
    EXPECT_EQ(hub->send(old_page, 1, "2").error(), closed_text);
    hub->document_started(&page, document_b);
    const auto new_page = hub->page_for(&page, document_b);
    EXPECT_NE(new_page, old_page);
    ASSERT_TRUE(hub->send(new_page, 1, "3"));
    run_posted_work();
    const auto batches = page.take_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(parse_delivery(batches[0]).document, document_b); // nothing of the old page
    EXPECT_EQ(delivered_messages(batches).size(), 1u);
}

TEST_F(ChannelHubTest, ALoadThatNeverCommitsDeliversWhatItHeldToTheSamePage) {
    const auto id = show(document_a);
    hub->load_started(&page);
    ASSERT_TRUE(hub->send(id, 1, "1"));
    // Channel 0 is sent second and must arrive second: held messages keep send order, not channel
    // order.
    ASSERT_TRUE(hub->send(id, 0, "2"));
    run_posted_work();
    EXPECT_TRUE(page.take_batches().empty());
    hub->load_ended(&page);
    run_posted_work();
    const auto batches = page.take_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(parse_delivery(batches[0]).document, document_a);
    EXPECT_EQ(parse_delivery(batches[0]).groups, nlohmann::json::parse("[[1,[1]],[0,[2]]]"));
}

TEST_F(ChannelHubTest, AGonePageFailsItsNextSend) {
    const std::vector<std::pair<const char*, std::function<void(ChannelHub&, FakePage&)>>> ends = {
        {"commit", [](ChannelHub& hub, FakePage& page) { hub.load_committed(&page); }},
        {"lost web process", [](ChannelHub& hub, FakePage& page) { hub.web_process_gone(&page); }},
        {"closed view", [](ChannelHub& hub, FakePage& page) { hub.view_closed(&page); }}};
    // What is kept per page elsewhere (event listeners) hears of the close.
    std::vector<std::uint64_t> closed;
    hub->on_pages_closed([&](const std::vector<std::uint64_t>& pages) {
        closed.insert(closed.end(), pages.begin(), pages.end());
    });
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what);
        const auto id = show(document_a);
        // Cleared after show, which commits a load of its own, so that only the close caused by
        // `end` is compared.
        closed.clear();
        ASSERT_TRUE(hub->send(id, 3, "1"));
        end(*hub, page);
        EXPECT_EQ(closed, std::vector<std::uint64_t>{id});
        EXPECT_EQ(hub->send(id, 3, "2").error(), closed_text);
        // The message accepted above was still queued; closing the page discards it and its bytes.
        EXPECT_EQ(hub->undelivered_bytes(id, 3), 0u);
        run_posted_work();
        // The page is reused by the next turn, so its batches and running evaluations are emptied
        // first.
        page.take_batches();
        while (page.in_flight() > 0)
            page.finish_one();
    }
}

TEST_F(ChannelHubTest, PagesOfTwoViewsNeverShareDeliveries) {
    FakePage other{"http://localhost:3000/"};
    const auto here = show(document_a);
    hub->load_started(&other);
    hub->load_committed(&other);
    hub->document_started(&other, document_a); // same id by chance: still another page
    // A page is identified by view and document together, so equal document ids in two views still
    // give two page ids.
    const auto there = hub->page_for(&other, document_a);
    EXPECT_NE(here, there);
    EXPECT_FALSE(hub->admits(&other, document_b));
    ASSERT_TRUE(hub->send(there, 1, "\"there\""));
    run_posted_work();
    EXPECT_TRUE(page.take_batches().empty());
    EXPECT_EQ(delivered_messages(other.take_batches()).at(0).second, "there");
    // `other` is a local and is destroyed before the fixture's hub, so its evaluations are
    // finished while it still exists.
    while (other.in_flight() > 0)
        other.finish_one();
}

} // namespace
