// Reads take turns: with every turn taken, further reads wait in order, and a turn comes
// free only when the last holder of it (the read, then its answer) lets it go.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "local_files/read_turns.h"

namespace {

// Reads that got their turn wait here until the test runs them, so nothing runs behind its back.
struct Started {
    std::deque<std::function<void()>> reads;

    local_files::ReadTurns::Start start() {
        return [this](std::function<void()> read) { reads.push_back(std::move(read)); };
    }
    void run_next() {
        auto read = std::move(reads.front());
        reads.pop_front();
        read();
    }
};

} // namespace

TEST(ReadTurns, ReadsBeyondTheTurnsWaitInOrderUntilATurnIsLetGo) {
    Started started;
    local_files::ReadTurns turns(1, started.start());
    std::vector<std::string> ran;
    std::vector<local_files::ReadTurns::Turn> answers; // answers the page has not taken yet
    const auto read = [&](std::string name) {
        return [&, name](local_files::ReadTurns::Turn turn) {
            ran.push_back(name);
            answers.push_back(std::move(turn));
        };
    };
    for (const char* name : {"first", "second", "third"})
        turns.submit(read(name));
    ASSERT_EQ(started.reads.size(), 1u);
    EXPECT_EQ(turns.waiting(), 2u);

    // The read is done, but its answer still holds the turn: nothing else starts.
    started.run_next();
    EXPECT_TRUE(started.reads.empty());
    EXPECT_EQ(turns.waiting(), 2u);

    // The answer is gone (taken, expired, or its page went): the next in line starts.
    answers.clear();
    ASSERT_EQ(started.reads.size(), 1u);
    started.run_next();
    answers.clear();
    started.run_next();
    answers.clear();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));

    // Every turn is free again: a new read starts at once.
    turns.submit(read("fourth"));
    EXPECT_EQ(started.reads.size(), 1u);
    EXPECT_EQ(turns.waiting(), 0u);
}

// A turn may outlive the object that gave it (answers are kept by the shell, which goes last).
TEST(ReadTurns, ATurnOutlivesItsTurns) {
    Started started;
    local_files::ReadTurns::Turn kept;
    {
        local_files::ReadTurns turns(1, started.start());
        turns.submit([&](local_files::ReadTurns::Turn turn) { kept = std::move(turn); });
        turns.submit([](local_files::ReadTurns::Turn) {});
        started.run_next();
    }
    kept.reset();
    ASSERT_EQ(started.reads.size(), 1u);
    started.run_next();
}

// A holder stalled in a call lends its turn: the next in line starts at once. Taken back, the
// turn counts again, so the next turn released goes to nobody new; waiters whose page went never
// count and are passed over.
TEST(ReadTurns, ALentTurnStartsTheNextAndCountsAgainOnceTakenBack) {
    Started started;
    local_files::ReadTurns turns(1, started.start());
    std::vector<local_files::ReadTurns::Turn> held;
    std::vector<std::string> ran;
    const auto read = [&](std::string name) {
        return [&, name](local_files::ReadTurns::Turn turn) {
            ran.push_back(name);
            held.push_back(std::move(turn));
        };
    };
    bool gone_page_alive = true;
    turns.submit(read("stalled"));
    turns.submit(read("gone page"), [&] { return gone_page_alive; });
    turns.submit(read("next"));
    started.run_next();
    ASSERT_EQ(held.size(), 1u);
    auto stalled = held.front();
    EXPECT_EQ(turns.waiting(), 2u);
    gone_page_alive = false;
    EXPECT_EQ(turns.waiting(), 1u);

    // The stalled holder lends its turn: the read of the gone page is passed over.
    EXPECT_TRUE(local_files::ReadTurns::lend(stalled));
    EXPECT_FALSE(local_files::ReadTurns::lend(stalled));
    ASSERT_EQ(started.reads.size(), 1u);
    started.run_next();
    EXPECT_EQ(ran, (std::vector<std::string>{"stalled", "next"}));

    // Its call answered: it takes the turn back, one holder beyond the bound for now.
    EXPECT_TRUE(local_files::ReadTurns::reclaim(stalled));
    EXPECT_FALSE(local_files::ReadTurns::reclaim(stalled));
    turns.submit(read("last"));
    held.erase(held.begin() + 1); // "next" is done: its turn makes up for the one taken back
    EXPECT_TRUE(started.reads.empty());
    stalled.reset();
    held.clear(); // the stalled read is done too
    ASSERT_EQ(started.reads.size(), 1u);
    started.run_next();
    EXPECT_EQ(ran.back(), "last");
}
