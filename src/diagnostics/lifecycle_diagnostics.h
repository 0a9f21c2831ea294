#pragma once
// The lifecycle receipt: one small file, "native-lifecycle.json" in the application data
// directory, that tells the next start how this run ended. Each start reads and removes the
// previous receipt, keeps what it learned, and writes a fresh one that records no clean exit
// yet; the receipt is rewritten when the main web view's web process terminates and, marked
// clean, by the exit work. A run that is killed or crashes therefore leaves "cleanExit" false.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace diagnostics {

inline constexpr char receipt_file_name[] = "native-lifecycle.json";
// The largest receipt that is read; the writer's longest is 115 bytes.
inline constexpr std::size_t receipt_size_limit = 256;

// How the main web view's web process ended, in the order of its stored values.
enum class WebProcessTermination : std::uint8_t { none, crashed, memory_limit, api, unknown };

// The serialized form ("memory_limit") and the name a log line prints ("MemoryLimit").
std::string_view termination_value(WebProcessTermination termination);
std::string_view termination_log_name(WebProcessTermination termination);
std::optional<WebProcessTermination> termination_from_value(std::string_view value);
// WebKit's termination reason: 0 crashed, 1 exceeded its memory limit, 2 ended through the
// view's programming interface; any other number is "unknown".
WebProcessTermination termination_from_webkit_reason(unsigned reason);

// How the previous run ended, as its receipt tells.
enum class PreviousExit : std::uint8_t { clean, unclean, none, unknown };
std::string_view previous_exit_value(PreviousExit previous_exit);

// The content of a receipt as the reader found it (before the version and launch id checks).
struct Receipt {
    std::uint8_t version = 0;
    std::string launch_id;
    bool clean_exit = false;
    WebProcessTermination web_process_termination = WebProcessTermination::none;
};

// The receipt text: compact, keys in the order version, launchId, cleanExit,
// webProcessTermination.
std::string receipt_text(std::string_view launch_id, bool clean_exit,
                         WebProcessTermination termination);

// Reads a receipt's text: one JSON object with exactly the four keys (or the four values as an
// array in that order), only white space around it. The error names what is wrong.
base::Result<Receipt> parse_receipt(std::string_view text);

// What a start learned about the previous run.
struct Findings {
    PreviousExit previous_exit = PreviousExit::unknown;
    WebProcessTermination previous_web_process_termination = WebProcessTermination::unknown;

    bool operator==(const Findings&) const = default;
};

// The findings of a receipt text: the previous run's exit and termination when the text is a
// valid receipt of version 1 with a 32-digit lower-case hexadecimal launch id, else "unknown".
Findings findings_from_text(std::string_view text);

// Looks at `directory`/"native-lifecycle.json" without following a symbolic link, examines it
// and removes it (the link itself when it is one). No file gives "none"; a file that is not a
// valid receipt, that cannot be looked at or that cannot be removed gives "unknown".
Findings examine_and_remove_previous_receipt(const std::filesystem::path& directory);

// Whether the receipt write marks a clean exit.
enum class ExitMark { not_clean, clean };

// The lifecycle state of this run, kept by the shell once setup has made it.
class LifecycleDiagnostics {
public:
    struct Started {
        std::shared_ptr<LifecycleDiagnostics> diagnostics;
        bool receipt_written = false;
    };

    // Examines and removes the previous receipt in `app_data_dir` (absent when the directory
    // could not be resolved: the findings are then "unknown"), and writes the fresh receipt.
    static Started start(std::optional<std::filesystem::path> app_data_dir);

    // Puts a receipt with this run's launch id in place, atomically; true when it is there.
    // Callers hold the termination lock (see lock_termination), so receipts are written one at a
    // time; record_termination and record_clean_exit do so.
    bool write(ExitMark exit_mark, WebProcessTermination termination) const;

    // A web-process termination: stores it as this run's last one and rewrites the receipt,
    // under the termination lock. False when the receipt could not be written.
    bool record_termination(WebProcessTermination termination);
    // The exit work's last step: rewrites the receipt with the clean mark and this run's last
    // termination, under the termination lock. False when it could not be written.
    bool record_clean_exit();

    const std::string& launch_id() const { return m_launch_id; }
    const std::optional<std::filesystem::path>& app_data_dir() const { return m_app_data_dir; }
    PreviousExit previous_exit() const { return m_findings.previous_exit; }
    WebProcessTermination previous_web_process_termination() const {
        return m_findings.previous_web_process_termination;
    }
    // A copy of this run's last termination, taken under its lock.
    WebProcessTermination web_process_termination() const;

    LifecycleDiagnostics(std::string launch_id, std::optional<std::filesystem::path> app_data_dir,
                         Findings findings);

private:
    const std::string m_launch_id;
    const std::optional<std::filesystem::path> m_app_data_dir;
    const Findings m_findings;
    // Guards m_web_process_termination and serialises receipt writes. No other lock is taken
    // while it is held.
    mutable std::mutex m_termination_mutex;
    WebProcessTermination m_web_process_termination = WebProcessTermination::none;
};

// Setup's first step: starts the diagnostics and logs "Native lifecycle receipt unavailable;
// continuing startup" when the fresh receipt could not be written. The state is returned either
// way, for the composition root to keep.
std::shared_ptr<LifecycleDiagnostics>
start_and_report(std::optional<std::filesystem::path> app_data_dir);

// The first part of the reaction to a terminated web process, given WebKit's reason: logs the
// termination and, when the diagnostics are kept (`diagnostics` not null), records it in the
// receipt, logging a failed write. Returns the termination. The caller then starts a new page
// generation.
WebProcessTermination record_web_process_termination(unsigned webkit_reason,
                                                     LifecycleDiagnostics* diagnostics);

} // namespace diagnostics
