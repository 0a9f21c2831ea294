/*
 * Checks the small receipt file through which one run tells the next how it ended and why its web
 * process last stopped. Starting diagnostics reads and removes the earlier receipt, then writes a
 * fresh one marked as not cleanly ended; terminations and a clean exit rewrite it during the run.
 * The first tests need no disk and cover parsing, writing and the mapping of WebKit reasons. The
 * fixture tests go through real files, including odd entries and failing writes, and compare
 * captured warnings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/log.h"
#include "base/uuid.h"
#include "diagnostics/lifecycle_diagnostics.h"
#include "streams/stream_lifecycle.h"
#include "update/update_safety.h"

namespace fs = std::filesystem;
using namespace diagnostics;

namespace {

// 32 lower-case hexadecimal digits, the spelling a receipt must have; the cases with capitals,
// hyphens or 31 digits depart from it one at a time.
constexpr char launch_id[] = "0123456789abcdef0123456789abcdef";

// Assembles the text by hand instead of calling the code under test. Apart from the id, which is
// put in quotes here, the arguments are raw JSON fragments, so a case can pass 1.0, a quoted
// version or an object where a string belongs.
std::string receipt(std::string_view version, std::string_view id, std::string_view clean_exit,
                    std::string_view termination) {
    return "{\"version\":" + std::string(version) + ",\"launchId\":\"" + std::string(id) +
           "\",\"cleanExit\":" + std::string(clean_exit) +
           ",\"webProcessTermination\":" + std::string(termination) + "}";
}

struct TextCase {
    const char* name;
    std::string text;
    Findings expected;
};

// The result for a receipt that fails a check: both findings are unknown, even if one of the
// fields could have been read.
const Findings unknown{PreviousExit::unknown, WebProcessTermination::unknown};

// Builds accepted and refused receipts side by side. Most refused ones differ from a valid receipt
// in a single respect, so a failing name points at the rule that broke.
std::vector<TextCase> text_cases() {
    std::string valid = receipt("1", launch_id, "false", "\"none\"");
    // The valid text has 108 bytes, so 148 spaces bring it to 256. Trailing spaces are allowed in
    // JSON, which leaves the length as the sole difference between this accepted text and the
    // refused one of 257 bytes.
    std::string padded_256 = valid + std::string(256 - valid.size(), ' ');
    // Key order is free, an array of the four values in written order is accepted, and a
    // termination may be an object with a null value. Versions other than the integer 1 are
    // refused, as are extra, repeated or missing keys and text after the closing brace.
    return {
        {"written form, clean",
         receipt("1", launch_id, "true", "\"crashed\""),
         {PreviousExit::clean, WebProcessTermination::crashed}},
        {"written form, unclean",
         receipt("1", launch_id, "false", "\"memory_limit\""),
         {PreviousExit::unclean, WebProcessTermination::memory_limit}},
        {"keys in another order, white space around",
         " \t\r\n{\"webProcessTermination\":\"api\",\"cleanExit\":true,\"launchId\":\"" +
             std::string(launch_id) + "\",\"version\":1}\n",
         {PreviousExit::clean, WebProcessTermination::api}},
        {"array form",
         "[1,\"" + std::string(launch_id) + "\",false,\"unknown\"]",
         {PreviousExit::unclean, WebProcessTermination::unknown}},
        {"termination as a one-key object",
         receipt("1", launch_id, "true", "{\"api\":null}"),
         {PreviousExit::clean, WebProcessTermination::api}},
        {"exactly 256 bytes", padded_256, {PreviousExit::unclean, WebProcessTermination::none}},
        {"257 bytes", padded_256 + " ", unknown},
        {"version 2", receipt("2", launch_id, "true", "\"none\""), unknown},
        {"version 256", receipt("256", launch_id, "true", "\"none\""), unknown},
        {"version 0", receipt("0", launch_id, "true", "\"none\""), unknown},
        {"version as a string", receipt("\"1\"", launch_id, "true", "\"none\""), unknown},
        {"version with a fraction", receipt("1.0", launch_id, "true", "\"none\""), unknown},
        {"negative version", receipt("-1", launch_id, "true", "\"none\""), unknown},
        {"capital hexadecimal launch id",
         receipt("1", "0123456789ABCDEF0123456789ABCDEF", "true", "\"none\""), unknown},
        {"31-digit launch id", receipt("1", "0123456789abcdef0123456789abcde", "true", "\"none\""),
         unknown},
        {"hyphenated launch id",
         receipt("1", "01234567-89ab-cdef-0123-456789abcdef", "true", "\"none\""), unknown},
        {"cleanExit as a number", receipt("1", launch_id, "1", "\"none\""), unknown},
        {"termination not one of the five", receipt("1", launch_id, "true", "\"Crashed\""),
         unknown},
        {"termination object with a value", receipt("1", launch_id, "true", "{\"api\":1}"),
         unknown},
        {"extra key",
         "{\"version\":1,\"extra\":0,\"launchId\":\"" + std::string(launch_id) +
             "\",\"cleanExit\":true,\"webProcessTermination\":\"none\"}",
         unknown},
        {"repeated key",
         "{\"version\":1,\"version\":1,\"launchId\":\"" + std::string(launch_id) +
             "\",\"cleanExit\":true,\"webProcessTermination\":\"none\"}",
         unknown},
        {"missing key",
         "{\"version\":1,\"launchId\":\"" + std::string(launch_id) + "\",\"cleanExit\":true}",
         unknown},
        {"letter after the closing brace", receipt("1", launch_id, "true", "\"none\"") + "x",
         unknown},
        {"array of three", "[1,\"" + std::string(launch_id) + "\",false]", unknown},
        {"not JSON", "cleanExit=true", unknown},
        {"empty", "", unknown},
        {"truncated", receipt("1", launch_id, "true", "\"none\"").substr(0, 60), unknown},
    };
}

TEST(LifecycleReceiptText, FindingsOfGoodAndCorruptReceipts) {
    for (const auto& entry : text_cases()) {
        // Parsing has no error result: a corrupt text yields findings like a good one, so the loop
        // can treat both kinds alike.
        Findings found = findings_from_text(entry.text);
        EXPECT_EQ(found.previous_exit, entry.expected.previous_exit) << entry.name;
        EXPECT_EQ(found.previous_web_process_termination,
                  entry.expected.previous_web_process_termination)
            << entry.name;
    }
}

TEST(LifecycleReceiptText, WrittenFormIsCompactInKeyOrderAndReadsBack) {
    std::string fresh = receipt_text(launch_id, false, WebProcessTermination::none);
    EXPECT_EQ(fresh, receipt("1", launch_id, "false", "\"none\""));
    // The sizes follow from the words: "true" is one byte shorter than "false" and "memory_limit"
    // eight longer than "none", so 108 - 1 + 8 = 115. The longest form, unclean with memory_limit,
    // has 116 bytes and stays well below the 256 that reading accepts.
    EXPECT_EQ(fresh.size(), 108u);
    EXPECT_EQ(receipt_text(launch_id, true, WebProcessTermination::memory_limit).size(), 115u);

    // Goes through the five terminations, so a value whose written name the parser did not know
    // would surface here as unknown.
    for (auto termination : {WebProcessTermination::none, WebProcessTermination::crashed,
                             WebProcessTermination::memory_limit, WebProcessTermination::api,
                             WebProcessTermination::unknown}) {
        Findings found = findings_from_text(receipt_text(launch_id, true, termination));
        EXPECT_EQ(found, (Findings{PreviousExit::clean, termination}));
    }
}

TEST(LifecycleReceiptText, WebKitReasonsMapToTerminations) {
    struct Case {
        unsigned reason;
        WebProcessTermination termination;
        std::string_view value;
        std::string_view log_name;
    };
    // Reasons 0 to 2 have a meaning of their own, and 3 and 7 stand for numbers beyond them, which
    // map to unknown. Each termination has two spellings: one for the receipt and the JSON answer,
    // one for log lines.
    const Case cases[] = {
        {0, WebProcessTermination::crashed, "crashed", "Crashed"},
        {1, WebProcessTermination::memory_limit, "memory_limit", "MemoryLimit"},
        {2, WebProcessTermination::api, "api", "Api"},
        {3, WebProcessTermination::unknown, "unknown", "Unknown"},
        {7, WebProcessTermination::unknown, "unknown", "Unknown"},
    };
    for (const auto& entry : cases) {
        WebProcessTermination termination = termination_from_webkit_reason(entry.reason);
        EXPECT_EQ(termination, entry.termination) << entry.reason;
        EXPECT_EQ(termination_value(termination), entry.value) << entry.reason;
        EXPECT_EQ(termination_log_name(termination), entry.log_name) << entry.reason;
    }
}

// Gives each test a folder of its own, a receipt path inside it and a way to collect warnings.
// SetUp only names the data directory, so tests can start from its absence.
class LifecycleReceipt : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("lifecycle-" + base::Uuid::new_v4().simple());
        m_directory = m_root / "com.kesh.zarariza";
    }
    void TearDown() override {
        // The capture callback holds a pointer to this fixture, so it has to be taken out before
        // the fixture is destroyed; a later log line would otherwise use dead members.
        base::log::set_capture(nullptr);
        fs::remove_all(m_root);
    }

    fs::path receipt_path() const { return m_directory / receipt_file_name; }

    void write_receipt(const std::string& content) const {
        fs::create_directories(m_directory);
        std::ofstream(receipt_path(), std::ios::binary) << content;
    }

    // A receipt that is missing reads as an empty string, which no written receipt equals, so the
    // comparisons still fail as they should.
    std::string read_receipt() const {
        std::ifstream stream(receipt_path(), std::ios::binary);
        std::stringstream content;
        content << stream.rdbuf();
        return content.str();
    }

    // Iterating a directory that does not exist throws, so this is for use once the data directory
    // has been created.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_directory))
            names.push_back(entry.path().filename().string());
        return names;
    }

    void capture_warnings() {
        // Keeps warnings only, each as "target: message", so a test can compare wording, source
        // and order in one go. Lines logged before this call are not collected.
        base::log::set_capture(
            [this](base::log::Level level, std::string_view target, std::string_view message) {
                if (level != base::log::Level::warn)
                    return;
                std::lock_guard lock(m_mutex);
                m_warnings.push_back(std::string(target) + ": " + std::string(message));
            });
    }
    // Returns a copy made under the lock, so the caller can compare it while the callback may
    // still add lines.
    std::vector<std::string> warnings() {
        std::lock_guard lock(m_mutex);
        return m_warnings;
    }

    fs::path m_root;
    fs::path m_directory;
    std::mutex m_mutex;
    std::vector<std::string> m_warnings;
};

// An empty place means there was no earlier run, reported as none and kept apart from unknown, and
// it causes no warning.
TEST_F(LifecycleReceipt, FirstStartFindsNoneAndWritesFreshReceipt) {
    capture_warnings();
    auto diagnostics = start_and_report(m_directory);
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics->previous_exit(), PreviousExit::none);
    EXPECT_EQ(diagnostics->previous_web_process_termination(), WebProcessTermination::none);
    EXPECT_EQ(diagnostics->web_process_termination(), WebProcessTermination::none);
    ASSERT_TRUE(base::Uuid::parse(diagnostics->launch_id()));
    EXPECT_EQ(base::Uuid::parse(diagnostics->launch_id())->version(), 4u);
    // Parsing and printing in simple form must give the same text back, so the id has no hyphens
    // or capitals and passes the check the next start applies to it.
    EXPECT_EQ(diagnostics->launch_id(), base::Uuid::parse(diagnostics->launch_id())->simple());

    // The receipt says "not clean" from the first moment, so a run that is killed needs to write
    // nothing to be recognised.
    EXPECT_EQ(read_receipt(),
              receipt_text(diagnostics->launch_id(), false, WebProcessTermination::none));
    EXPECT_EQ(entries(), std::vector<std::string>{receipt_file_name})
        << "no temporary file may remain";
    struct stat status {};
    ASSERT_EQ(::stat(receipt_path().c_str(), &status), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(warnings().empty());
}

// The earlier findings have to be taken before the fresh receipt overwrites their source, and the
// new run gets an id of its own.
TEST_F(LifecycleReceipt, ValidPreviousReceiptIsReportedAndReplaced) {
    write_receipt(receipt("1", launch_id, "true", "\"crashed\""));
    auto started = LifecycleDiagnostics::start(m_directory);
    EXPECT_TRUE(started.receipt_written);
    EXPECT_EQ(started.diagnostics->previous_exit(), PreviousExit::clean);
    EXPECT_EQ(started.diagnostics->previous_web_process_termination(),
              WebProcessTermination::crashed);
    EXPECT_NE(started.diagnostics->launch_id(), launch_id);
    EXPECT_EQ(read_receipt(),
              receipt_text(started.diagnostics->launch_id(), false, WebProcessTermination::none));
}

TEST_F(LifecycleReceipt, CorruptPreviousReceiptIsUnknownAndRemoved) {
    // Well formed apart from its version, so a parser that skipped the version would report a
    // clean exit here.
    write_receipt(receipt("2", launch_id, "true", "\"none\""));
    auto started = LifecycleDiagnostics::start(m_directory);
    EXPECT_EQ(started.diagnostics->previous_exit(), PreviousExit::unknown);
    EXPECT_EQ(started.diagnostics->previous_web_process_termination(),
              WebProcessTermination::unknown);
    // A corrupt predecessor does not stop the new run from writing its own receipt.
    EXPECT_TRUE(started.receipt_written);
    EXPECT_EQ(read_receipt(),
              receipt_text(started.diagnostics->launch_id(), false, WebProcessTermination::none));
}

TEST_F(LifecycleReceipt, SymbolicLinkIsRemovedAndItsTargetLeftAlone) {
    fs::create_directories(m_directory);
    fs::path target = m_root / "target.json";
    std::string valid = receipt("1", launch_id, "true", "\"none\"");
    std::ofstream(target, std::ios::binary) << valid;
    fs::create_symlink(target, receipt_path());

    // Called directly rather than through a start, because a start would put a new receipt at this
    // path and hide whether the link was removed.
    Findings found = examine_and_remove_previous_receipt(m_directory);
    // The target holds a valid receipt of a clean exit, so the unknown findings show that it was
    // not read through the link.
    EXPECT_EQ(found, unknown);
    // symlink_status() examines the link itself; a plain exists() would follow it and say nothing
    // about the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(receipt_path())));
    std::ifstream stream(target, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    EXPECT_EQ(content.str(), valid);
}

TEST_F(LifecycleReceipt, DirectoryInItsPlaceStaysAndEveryWriteFails) {
    // A directory under the receipt's name can neither be read as a receipt nor be replaced by a
    // file, which makes the writes fail without changing permissions.
    fs::create_directories(receipt_path());
    capture_warnings();
    auto diagnostics = start_and_report(m_directory);
    EXPECT_EQ(diagnostics->previous_exit(), PreviousExit::unknown);
    EXPECT_EQ(diagnostics->previous_web_process_termination(), WebProcessTermination::unknown);
    EXPECT_TRUE(fs::is_directory(receipt_path()));
    // Failed writes are reported through the return value, and the object remains usable
    // afterwards.
    EXPECT_FALSE(diagnostics->record_termination(WebProcessTermination::crashed));
    EXPECT_FALSE(diagnostics->record_clean_exit());
    EXPECT_EQ(entries(), std::vector<std::string>{receipt_file_name})
        << "no temporary file may remain";
    // The single line comes from the start. The two failed calls above return false and add no
    // warning of their own.
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"kesh_zarariza_desktop_lib::lifecycle_diagnostics: "
                                       "Native lifecycle receipt unavailable; continuing startup"});
}

TEST_F(LifecycleReceipt, WithoutDataDirectoryNothingIsTouched) {
    capture_warnings();
    // Without a directory the earlier run is unknown, not none, since there was no place to look;
    // the caller still receives a usable object.
    auto diagnostics = start_and_report(std::nullopt);
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics->previous_exit(), PreviousExit::unknown);
    EXPECT_EQ(diagnostics->previous_web_process_termination(), WebProcessTermination::unknown);
    EXPECT_FALSE(diagnostics->write(ExitMark::clean, WebProcessTermination::none));
    EXPECT_FALSE(diagnostics->record_clean_exit());
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(LifecycleReceipt, MissingDirectoryIsCreated) {
    m_directory = m_root / "deeper" / "com.kesh.zarariza";
    auto started = LifecycleDiagnostics::start(m_directory);
    EXPECT_TRUE(started.receipt_written);
    // A directory that did not exist held no receipt, so this counts as a first run and not as an
    // error.
    EXPECT_EQ(started.diagnostics->previous_exit(), PreviousExit::none);
    EXPECT_TRUE(fs::is_regular_file(receipt_path()));
}

TEST_F(LifecycleReceipt, LastTerminationIsRecordedAndCarriedIntoTheCleanExit) {
    auto diagnostics = LifecycleDiagnostics::start(m_directory).diagnostics;
    // The reference points into the diagnostics object, which stays alive to the end of the test.
    const std::string& id = diagnostics->launch_id();

    EXPECT_TRUE(diagnostics->record_termination(WebProcessTermination::crashed));
    EXPECT_EQ(read_receipt(), receipt_text(id, false, WebProcessTermination::crashed));
    // A later termination replaces the earlier one; the receipt has room for one value.
    EXPECT_TRUE(diagnostics->record_termination(WebProcessTermination::api));
    EXPECT_EQ(read_receipt(), receipt_text(id, false, WebProcessTermination::api));
    EXPECT_EQ(diagnostics->web_process_termination(), WebProcessTermination::api);
    // Findings about the earlier run are fixed at the start, and terminations of this run do not
    // alter them.
    EXPECT_EQ(diagnostics->previous_web_process_termination(), WebProcessTermination::none);

    // The clean exit changes the exit mark and keeps the last termination, so the next start can
    // report both facts together.
    EXPECT_TRUE(diagnostics->record_clean_exit());
    EXPECT_EQ(read_receipt(), receipt_text(id, true, WebProcessTermination::api));

    // The next start reads what this run left.
    auto next = LifecycleDiagnostics::start(m_directory).diagnostics;
    EXPECT_EQ(next->previous_exit(), PreviousExit::clean);
    EXPECT_EQ(next->previous_web_process_termination(), WebProcessTermination::api);
}

TEST_F(LifecycleReceipt, TerminationIsLoggedByNameAndAFailedWriteIsReported) {
    // Started before warnings are captured, so the list compared at the end begins with the first
    // termination.
    auto diagnostics = LifecycleDiagnostics::start(m_directory).diagnostics;
    capture_warnings();
    EXPECT_EQ(record_web_process_termination(7, diagnostics.get()), WebProcessTermination::unknown);
    EXPECT_EQ(read_receipt(),
              receipt_text(diagnostics->launch_id(), false, WebProcessTermination::unknown));

    // The data directory goes away: the termination is still kept for this run.
    fs::remove_all(m_directory);
    // A plain file now occupies the directory's path, so the directory cannot simply be created
    // again and the write must fail.
    std::ofstream(m_directory) << "a file where the directory was";
    EXPECT_EQ(record_web_process_termination(1, diagnostics.get()),
              WebProcessTermination::memory_limit);
    // The value in memory is updated although the receipt could not be, so a question during this
    // run still gets the latest termination.
    EXPECT_EQ(diagnostics->web_process_termination(), WebProcessTermination::memory_limit);

    // Without diagnostics only the termination line is logged.
    record_web_process_termination(0, nullptr);

    // Order matters here: each termination is logged by name first, and the second is followed by
    // the line about its failed write. The first was written successfully and the last had no
    // receipt, so each of them adds one line.
    EXPECT_EQ(
        warnings(),
        (std::vector<std::string>{
            "kesh_zarariza_desktop_lib: Zozivud web process terminated: Unknown",
            "kesh_zarariza_desktop_lib: Zozivud web process terminated: MemoryLimit",
            "kesh_zarariza_desktop_lib::lifecycle_diagnostics: Native lifecycle receipt could "
            "not record web process termination",
            "kesh_zarariza_desktop_lib: Zozivud web process terminated: Crashed",
        }));
}

// The first object is still alive when the second start reads the receipt, as if the process had
// been cut off. Unclean is the state left by the writes so far; it takes an explicit
// record_clean_exit() to change it.
TEST_F(LifecycleReceipt, RunWithoutCleanExitIsUncleanNextTime) {
    auto first = LifecycleDiagnostics::start(m_directory).diagnostics;
    // Recording a termination rewrites the receipt and leaves its exit mark unclean, so the next
    // start finds both.
    first->record_termination(WebProcessTermination::memory_limit);
    auto next = LifecycleDiagnostics::start(m_directory).diagnostics;
    EXPECT_EQ(next->previous_exit(), PreviousExit::unclean);
    EXPECT_EQ(next->previous_web_process_termination(), WebProcessTermination::memory_limit);
}

} // namespace
