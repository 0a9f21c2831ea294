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
