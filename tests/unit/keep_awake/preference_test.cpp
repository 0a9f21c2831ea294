/*
 * Checks the saved keep-awake setting from its JSON text up to the commands that read and change
 * it. The parser is tested on strings, then reading and saving on real files in a temporary
 * directory made for each test. The last tests start the whole service with an inhibitor that just
 * counts, and follow a setting or an activity through to the file, the log and the counts. A
 * setting that cannot be read counts as on, so the file tests mostly store "off" to tell a file
 * that was read from one that was refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "base/log.h"
#include "base/uuid.h"
#include "keep_awake/keep_awake.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using keep_awake::KeepAwake;
using keep_awake::PageTrust;

namespace {

// Accepts an object with exactly one boolean `enabled`, or an array holding exactly one boolean;
// surrounding whitespace is allowed. Anything else gives no value, even if a usable `enabled` came
// earlier in the text: trailing characters, a byte order mark or invalid UTF-8 in another member
// reject the whole content.
TEST(KeepAwakePreference, StrictReader) {
    struct Case {
        std::string content;
        // Empty means rejected, which is different from a stored false.
        std::optional<bool> enabled;
    } cases[] = {
        {R"({"enabled":true})", true},
        {R"({"enabled":false})", false},
        {" \n\t{ \"enabled\" : false }\r\n ", false},
        {R"({"enabled":false,"theme":{"x":[1,2,{"y":null}]}})", false},
        {R"({"other":1,"other":2,"enabled":false})", false}, // only `enabled` must be unique
        {R"({"enabl\u0065d":false})", false},                // keys compare unescaped
        {"[false]", false},
        {" [ true ] ", true},
        {R"({"enabled":false,"enabled":false})", std::nullopt},
        {R"({"enabled":false,"enabl\u0065d":false})", std::nullopt},
        {"{}", std::nullopt},
        {R"({"Enabled":false})", std::nullopt},
        {R"({"enabled":"false"})", std::nullopt},
        {R"({"enabled":0})", std::nullopt},
        {R"({"enabled":null})", std::nullopt},
        {R"({"enabled":[false]})", std::nullopt},
        {R"({"enabled":false}x)", std::nullopt},
        {R"({"enabled":false}{})", std::nullopt},
        {R"({"enabled":false,})", std::nullopt},
        {"{\"enabled\":false} // comment", std::nullopt},
        {"\xEF\xBB\xBF{\"enabled\":false}", std::nullopt},
        {"[]", std::nullopt},
        {"[false,true]", std::nullopt},
        {"[0]", std::nullopt},
        {"false", std::nullopt},
        {"", std::nullopt},
        {"{\"enabled\":false,\"x\":\"\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keep_awake::parse_preference(c.content), c.enabled) << c.content;
}

using test_support::LogLines;

class KeepAwakeSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The random name keeps tests that run at the same time out of each other's files.
        m_root = fs::temp_directory_path() / ("keep-awake-" + base::Uuid::new_v4().simple());
        // One level below the root, so tests can put other files and directories beside it without
        // changing what entries() counts.
        m_directory = m_root / "com.kesh.zarariza";
        fs::create_directories(m_directory);
        auto lines = m_lines;
        base::log::set_capture(
            [lines](base::log::Level level, std::string_view target, std::string_view message) {
                if (target != "kesh_zarariza_desktop_lib::keep_awake")
                    return;
                // The service logs from its worker as well, so the buffer needs the lock.
                std::lock_guard lock(lines->mutex);
                lines->lines.push_back(
                    std::string(level == base::log::Level::warn ? "warn " : "info ") +
                    std::string(message));
            });
    }
    void TearDown() override {
        // The capture goes first, so nothing more is recorded while the files are removed.
        base::log::set_capture(nullptr);
        fs::remove_all(m_root);
    }

    fs::path preference_file() const { return m_directory / "keep-awake.json"; }
    void write_preference(const std::string& content) {
        test_support::write_file(preference_file(), content);
    }
    std::string read_preference_file() const { return test_support::read_file(preference_file()); }
    // Shows whether a save left a temporary file beside the setting.
    std::size_t entries() const { return test_support::entry_count(m_directory); }

    fs::path m_root;
    fs::path m_directory;
    std::shared_ptr<LogLines> m_lines = std::make_shared<LogLines>();
};

TEST_F(KeepAwakeSettings, FileChecksBeforeReading) {
    EXPECT_TRUE(keep_awake::read_preference(m_directory)) << "no file";

    // 256 bytes are read, 257 are not.
    std::string off = R"({"enabled":false})";
    // The text has 17 characters, so 239 spaces bring it to 256. Trailing spaces are valid JSON,
    // which leaves the size as the one thing that differs from the next case with 240.
    write_preference(off + std::string(256 - off.size(), ' '));
    EXPECT_FALSE(keep_awake::read_preference(m_directory));
    write_preference(off + std::string(257 - off.size(), ' '));
    EXPECT_TRUE(keep_awake::read_preference(m_directory));

    // A symbolic link to a valid file is not followed.
    fs::remove(preference_file());
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // read. It says off, so following the link would give false.
    std::ofstream(m_directory / "target.json") << off;
    fs::create_symlink(m_directory / "target.json", preference_file());
    EXPECT_TRUE(keep_awake::read_preference(m_directory));

    // A directory, and a FIFO (which must not stall the read), are not regular files.
    fs::remove(preference_file());
    fs::create_directory(preference_file());
    EXPECT_TRUE(keep_awake::read_preference(m_directory));
    fs::remove(preference_file());
    // Must succeed for the next check to mean anything: with no file at all the read also gives
    // true. Opening a FIFO for reading normally blocks until a writer appears, and none does here.
    ASSERT_EQ(::mkfifo(preference_file().c_str(), 0600), 0);
    EXPECT_TRUE(keep_awake::read_preference(m_directory));
}

TEST_F(KeepAwakeSettings, SaveWritesCompactJsonAtomically) {
    ASSERT_TRUE(keep_awake::save_preference(m_directory, false));
    EXPECT_EQ(read_preference_file(), R"({"enabled":false})");
    // The second save has to replace an existing file, not just create one.
    ASSERT_TRUE(keep_awake::save_preference(m_directory, true));
    EXPECT_EQ(read_preference_file(), R"({"enabled":true})");
    EXPECT_EQ(entries(), 1u);

    // Missing parents are created.
    ASSERT_TRUE(keep_awake::save_preference(m_root / "a" / "b", false));
    // False can only come from the file just saved, since a missing one reads as true.
    EXPECT_FALSE(keep_awake::read_preference(m_root / "a" / "b"));

    // With no directory the error is "unavailable", kept apart from "save_failed" for a directory
    // that could not be written.
    base::Result<void> unavailable = keep_awake::save_preference(std::nullopt, true);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "unavailable");

    // The target is a directory: the rename fails and the temporary file goes away.
    fs::remove(preference_file());
    fs::create_directory(preference_file());
    base::Result<void> failed = keep_awake::save_preference(m_directory, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "save_failed");
    // The one entry is the blocking directory itself.
    EXPECT_EQ(entries(), 1u);

    // The directory cannot be created below a plain file.
    std::ofstream(m_root / "plain") << "x";
    EXPECT_EQ(keep_awake::save_preference(m_root / "plain" / "dir", false).error(), "save_failed");
}

// An inhibitor that only counts; the worker owns it, so the counts live in shared state.
struct CountingLock {
    // The mutex is there because the worker changes the counts; the test reads them after
    // shutdown, when the worker has ended.
    struct Counts {
        std::mutex mutex;
        int acquisitions = 0;
        int releases = 0;
    };
    // Has no default, so whoever makes the lock must supply it; acquire and release use it without
    // a null check.
    std::shared_ptr<Counts> counts;

    base::Result<void> acquire() {
        std::lock_guard lock(counts->mutex);
        ++counts->acquisitions;
        return base::ok();
    }
    void release() {
        std::lock_guard lock(counts->mutex);
        ++counts->releases;
    }
    // Reports running at all times, so the service does not see a loss and no retry or warning
    // gets into the expected log.
    bool is_running() const { return true; }
};

TEST_F(KeepAwakeSettings, StartAppliesTheSavedPreferenceAndShutdownReleases) {
    // Both services below share these counts. The first must leave them at 0, or the later checks
    // for exactly 1 would fail.
    auto counts = std::make_shared<CountingLock::Counts>();
    auto make_lock = [counts] { return CountingLock{counts}; };

    // Saved off: activity does not acquire.
    write_preference(R"({"enabled":false,"unknown":1})");
    std::shared_ptr<KeepAwake> off = KeepAwake::start_with(m_directory, make_lock);
    EXPECT_FALSE(off->enabled());
    off->touch();
    // The first shutdown answers true; a repeated one, after the worker has ended, answers false.
    EXPECT_TRUE(off->shutdown());
    EXPECT_EQ(counts->acquisitions, 0);
    // The worker has ended: later messages are dropped without waiting.
    off->touch();
    EXPECT_FALSE(off->sender().send(keep_awake::Touch{}));
    EXPECT_FALSE(off->shutdown());

    // Invalid file: on. An activity acquires; shutdown releases at exit.
    write_preference(R"({"enabled":false,"enabled":false})");
    // The duplicate key makes the file invalid although both values say off, so true here shows
    // the fallback and not the stored value.
    std::shared_ptr<KeepAwake> on = KeepAwake::start_with(m_directory, make_lock);
    EXPECT_TRUE(on->enabled());
    {
        // Both handles, the moved-from one included, are gone before shutdown. The idle time has
        // not passed by then, so the release is logged as "at exit" and not as the end of
        // activity.
        keep_awake::Activity activity = on->begin_activity();
        keep_awake::Activity moved = std::move(activity);
    }
    EXPECT_TRUE(on->shutdown());
    EXPECT_EQ(counts->acquisitions, 1);
    EXPECT_EQ(counts->releases, 1);
    EXPECT_EQ(m_lines->take(),
              (std::vector<std::string>{"info Zozivud keep-awake acquired for Agent activity",
                                        "info Zozivud keep-awake released at exit"}));

    // No application data directory: on.
    EXPECT_TRUE(KeepAwake::start_with(std::nullopt, make_lock)->enabled());
}

TEST_F(KeepAwakeSettings, Commands) {
    auto counts = std::make_shared<CountingLock::Counts>();
    // No file has been written yet, so the service starts turned on.
    std::shared_ptr<KeepAwake> handle =
        KeepAwake::start_with(m_directory, [counts] { return CountingLock{counts}; });

    const std::string refusal = "Keep awake is unavailable for this page";
    EXPECT_EQ(keep_awake::get_keep_awake_enabled(PageTrust::untrusted, *handle).error(), refusal);
    EXPECT_EQ(keep_awake::set_keep_awake_enabled(PageTrust::untrusted, *handle, false).error(),
              refusal);
    // A refused change must leave both the file and the running setting untouched.
    EXPECT_FALSE(fs::exists(preference_file()));
    EXPECT_TRUE(handle->enabled());

    EXPECT_EQ(keep_awake::set_keep_awake_enabled(PageTrust::trusted, *handle, false).value(),
              false);
    EXPECT_EQ(read_preference_file(), R"({"enabled":false})");
    EXPECT_EQ(keep_awake::get_keep_awake_enabled(PageTrust::trusted, *handle).value(), false);
    EXPECT_EQ(keep_awake::set_keep_awake_enabled(PageTrust::trusted, *handle, true).value(), true);
    // No activity was begun, so turning the setting on and off logs the two changes but no
    // acquisition.
    EXPECT_EQ(m_lines->take(), (std::vector<std::string>{"info Zozivud keep-awake turned off",
                                                         "info Zozivud keep-awake turned on"}));

    // A failed save changes nothing and says why in the log.
    fs::remove(preference_file());
    // A directory in place of the file makes the final rename fail, as in the save test above.
    fs::create_directory(preference_file());
    base::Result<bool> failed =
        keep_awake::set_keep_awake_enabled(PageTrust::trusted, *handle, false);
    EXPECT_EQ(failed.error(), "Could not save this setting. Try again.");
    // Off was requested but the setting is still on: it may change only after the save has
    // succeeded, or the service and the file would disagree after a restart.
    EXPECT_TRUE(handle->enabled());
    EXPECT_EQ(m_lines->take(),
              std::vector<std::string>{"warn Zozivud keep-awake setting not saved (save_failed)"});
    EXPECT_TRUE(handle->shutdown());

    // Without a data directory the caller gets the same general message as for a failed write; the
    // reason in the log is what tells the two apart.
    std::shared_ptr<KeepAwake> homeless =
        KeepAwake::start_with(std::nullopt, [counts] { return CountingLock{counts}; });
    EXPECT_EQ(keep_awake::set_keep_awake_enabled(PageTrust::trusted, *homeless, false).error(),
              "Could not save this setting. Try again.");
    EXPECT_EQ(m_lines->take(),
              std::vector<std::string>{"warn Zozivud keep-awake setting not saved (unavailable)"});
    EXPECT_TRUE(homeless->enabled());
    EXPECT_TRUE(homeless->shutdown());
}

} // namespace
