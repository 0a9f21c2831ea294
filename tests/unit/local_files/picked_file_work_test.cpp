// Picked-file work of a page that went is dropped before it touches the file system, wherever it
// waited; and work still queued when its owner lets go keeps what it uses.
#include "local_files/picked_file_work.h"

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "local_files/local_files.h"
#include "local_files_fixture.h"
#include "support/open_watch.h"

namespace {

using local_files::ChosenEntry;
using local_files::PickedFileWork;
using local_files::ReadMode;

// Jobs that got a worker wait here until the test runs them: every worker is busy until then.
struct Started {
    std::deque<std::function<void()>> jobs;

    PickedFileWork::Run start() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void run_all() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

// A page's call: alive while its page is, answered at most once.
struct Call final : local_files::PickedFileCall {
    explicit Call(std::shared_ptr<std::atomic<bool>> page) : page(std::move(page)) {}
    bool page_alive() const override { return *page; }
    void answer(base::Result<std::string> json_text, std::shared_ptr<void> hold) override {
        answers.push_back(json_text ? *json_text : "error: " + json_text.error());
        if (keep_holds)
            holds.push_back(std::move(hold));
    }
    std::shared_ptr<std::atomic<bool>> page;
    std::vector<std::string> answers;
    // What the answer keeps until the page has taken it (its reading turn), when the test says
    // so; let go at once otherwise.
    bool keep_holds = false;
    std::vector<std::shared_ptr<void>> holds;
};

class PickedFileWorkTest : public local_files_test::TemporaryFolder {
protected:
    void SetUp() override {
        TemporaryFolder::SetUp();
        picked = file("picked.txt", "picked content");
        struct stat status {};
        ASSERT_EQ(::stat(picked.c_str(), &status), 0);
        grants->insert(picked, {status.st_dev, status.st_ino});
    }

    std::shared_ptr<Call> call_of(const std::shared_ptr<std::atomic<bool>>& page) {
        return std::make_shared<Call>(page);
    }

    Started started;
    std::shared_ptr<local_files::SelectedLocalFiles> grants =
        std::make_shared<local_files::SelectedLocalFiles>();
    std::string picked;
};

} // namespace

// Each kind of picked-file work queued behind busy workers, whose page goes before a worker
// takes it: it answers nothing, records nothing and opens nothing, and the turns it held or
// waited for pass on to the next page's reads.
TEST_F(PickedFileWorkTest, QueuedWorkOfAGonePageNeverReachesTheFileSystem) {
    const std::string unpicked = file("unpicked.txt", "not yet picked");
    test_support::OpenWatch opens;
    opens.watch(picked);
    opens.watch(unpicked);
    const struct {
        const char* work;
        std::function<void(PickedFileWork&, local_files::PickedFileCallPtr)> queue;
    } cases[] = {
        {"metadata", [&](auto& work, auto call) { work.metadata(call, picked); }},
        {"a pick's checks",
         [&](auto& work, auto call) { work.pick(call, {ChosenEntry::path(unpicked)}); }},
        {"a preview", [&](auto& work, auto call) { work.read(call, picked, ReadMode::preview); }},
        {"a whole read", [&](auto& work, auto call) { work.read(call, picked, ReadMode::whole); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.work);
        auto work = PickedFileWork::create(grants, started.start());
        auto gone_page = std::make_shared<std::atomic<bool>>(true);
        std::vector<std::shared_ptr<Call>> calls;
        // More than the turns of either kind, so that some wait for one.
        for (std::size_t index = 0; index < PickedFileWork::opening_turns + 2; ++index) {
            calls.push_back(call_of(gone_page));
            c.queue(*work, calls.back());
        }
        *gone_page = false;
        started.run_all();
        for (const auto& call : calls)
            EXPECT_TRUE(call->answers.empty()) << call->answers.front();
        EXPECT_FALSE(grants->contains(unpicked));
        EXPECT_FALSE(opens.opened());

        // The next page's reads find every turn free.
        auto next_page = std::make_shared<std::atomic<bool>>(true);
        auto next = call_of(next_page);
        work->read(next, picked, ReadMode::whole);
        started.run_all();
        ASSERT_EQ(next->answers.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(next->answers[0])["base64"],
                  base::base64_encode("picked content"));
        opens.opened();
    }
}

// A read whose page goes while it waits for its reading turn (its file open, its first piece
// read) gives both up without reading on.
TEST_F(PickedFileWorkTest, AReadWhosePageGoesWhileItWaitsForItsTurnGivesEverythingUp) {
    const std::string large = file("large.bin", std::string(3 * local_files::read_piece, 'x'));
    struct stat status {};
    ASSERT_EQ(::stat(large.c_str(), &status), 0);
    grants->insert(large, {status.st_dev, status.st_ino});
    auto work = PickedFileWork::create(grants, started.start());
    auto page = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::shared_ptr<Call>> calls;
    for (int index = 0; index < 3; ++index) {
        calls.push_back(call_of(page));
        work->read(calls.back(), large, ReadMode::preview);
    }
    // Each opens its file and reads its first piece; the third waits for a reading turn.
    for (int index = 0; index < 3; ++index) {
        auto job = std::move(started.jobs.front());
        started.jobs.pop_front();
        job();
    }
    EXPECT_EQ(work->reading().waiting(), 1u);
    *page = false;
    started.run_all();
    for (const auto& call : calls)
        EXPECT_TRUE(call->answers.empty());
    EXPECT_EQ(work->reading().waiting(), 0u);
}

// What the program's record of its parts held goes (as at exit) while jobs still wait for a
// worker: the jobs keep the set of picked files and the work alive, answer as they would have,
// and let go of both once done.
TEST_F(PickedFileWorkTest, QueuedJobsKeepWhatTheyUse) {
    auto work = PickedFileWork::create(grants, started.start());
    const std::weak_ptr<local_files::SelectedLocalFiles> grants_left = grants;
    const std::weak_ptr<PickedFileWork> work_left = work;
    auto page = std::make_shared<std::atomic<bool>>(true);
    const auto metadata = call_of(page);
    const auto preview = call_of(page);
    const auto pick = call_of(page);
    work->metadata(metadata, picked);
    work->read(preview, picked, ReadMode::preview);
    work->pick(pick, {ChosenEntry::path(file("late.txt", "late"))});
    work.reset();
    grants.reset();
    ASSERT_FALSE(grants_left.expired());
    ASSERT_FALSE(work_left.expired());

    started.run_all();
    ASSERT_EQ(metadata->answers.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(metadata->answers[0])["name"], "picked.txt");
    ASSERT_EQ(preview->answers.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(preview->answers[0])["base64"],
              base::base64_encode("picked content"));
    ASSERT_EQ(pick->answers.size(), 1u);
    EXPECT_EQ(pick->answers[0], nlohmann::json::array({(root / "late.txt").string()}).dump());
    EXPECT_TRUE(grants_left.expired());
    EXPECT_TRUE(work_left.expired());
}

// A file saved in place (the same file, truncated and written anew) while its read waits for a
// reading turn, its first piece already read: the answer is the whole new file with its own size,
// never the old first piece followed by the new rest.
TEST_F(PickedFileWorkTest, AFileSavedInPlaceWhileItsReadWaitsIsAnsweredWhole) {
    const auto bytes = [](std::size_t size, char seed) {
        std::string text(size, '\0');
        for (std::size_t index = 0; index < size; ++index)
            text[index] = static_cast<char>(seed + index * 7 % 251);
        return text;
    };
    const std::string old_content = bytes(200 * 1024, 'a');
    const struct {
        const char* rewrite;
        std::size_t size;
    } cases[] = {
        {"same length", old_content.size()}, {"shorter", 10 * 1024}, {"longer", 300 * 1024}};
    for (const auto& c : cases) {
        for (const ReadMode mode : {ReadMode::whole, ReadMode::preview}) {
            SCOPED_TRACE(std::string(c.rewrite) +
                         (mode == ReadMode::whole ? ", whole" : ", preview"));
            const std::string saved = file("saved.bin", old_content);
            struct stat status {};
            ASSERT_EQ(::stat(saved.c_str(), &status), 0);
            grants->insert(saved, {status.st_dev, status.st_ino});
            auto work = PickedFileWork::create(grants, started.start());
            auto page = std::make_shared<std::atomic<bool>>(true);

            // Answers the page has not taken keep both reading turns.
            std::vector<std::shared_ptr<Call>> holding;
            for (std::size_t index = 0; index < PickedFileWork::reading_turns; ++index) {
                holding.push_back(call_of(page));
                holding.back()->keep_holds = true;
                work->read(holding.back(), picked, ReadMode::preview);
            }
            const auto read = call_of(page);
            work->read(read, saved, mode);
            started.run_all();
            ASSERT_EQ(work->reading().waiting(), 1u);

            const std::string new_content = bytes(c.size, 'k');
            {
                // In place: the same file, as an editor that saves without a rename does.
                std::ofstream out(saved, std::ios::binary | std::ios::trunc);
                out << new_content;
            }
            holding.front()->holds.clear();
            started.run_all();
            ASSERT_EQ(read->answers.size(), 1u);
            const auto answer = nlohmann::json::parse(read->answers[0]);
            EXPECT_EQ(answer["size"], new_content.size());
            EXPECT_TRUE(answer["base64"] == base::base64_encode(new_content))
                << "not the whole new file";
        }
    }
}
