/*
 * Keeps a small JSON receipt in the application data directory from which the next launch tells
 * how the previous run ended. start reads and removes the old receipt, then writes a new one
 * marked as not clean; record_termination rewrites it with the latest web process termination, and
 * record_clean_exit marks it clean. A run that ends without that last call therefore leaves an
 * unclean receipt behind. One mutex guards the current termination and keeps the later writes in
 * step with it. Trouble with the receipt gives unknown findings or a false result and does not
 * stop the program.
 */
#include "diagnostics/lifecycle_diagnostics.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/canonical_json.h"
#include "base/file.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/uuid.h"

namespace diagnostics {
namespace {

const base::log::Target log_target("lifecycle_diagnostics");
const base::log::Target crate_log("");

struct TerminationNames {
    WebProcessTermination termination;
    std::string_view value;
    std::string_view log_name;
};

// The rows must stand in the numeric order of the enum, because names_of uses the enum value as
// the index. The second column is the text stored in receipts and must stay readable by
// termination_from_value; the third is for log lines.
constexpr std::array<TerminationNames, 5> termination_names = {{
    {WebProcessTermination::none, "none", "None"},
    {WebProcessTermination::crashed, "crashed", "Crashed"},
    {WebProcessTermination::memory_limit, "memory_limit", "MemoryLimit"},
    {WebProcessTermination::api, "api", "Api"},
    {WebProcessTermination::unknown, "unknown", "Unknown"},
}};

const TerminationNames& names_of(WebProcessTermination termination) {
    // There is no bounds check, so a new enumerator needs its row in the table before it is passed
    // here.
    return termination_names[static_cast<std::size_t>(termination)];
}

constexpr Findings unknown_findings{PreviousExit::unknown, WebProcessTermination::unknown};

// The id that start makes with Uuid::simple has to pass this test, or the next launch would reject
// the receipt. Upper-case digits and hyphens are refused.
bool is_launch_id(std::string_view text) {
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

base::Result<std::uint8_t> version_of(const nlohmann::json& value) {
    // The parser stores a negative number as signed and 1.0 as floating point, so both fail the
    // first test. The limit comes before the cast because 257 would otherwise wrap to 1 and pass
    // for the supported version.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255)
        return base::fail("version is not a whole number from 0 to 255");
    return static_cast<std::uint8_t>(value.get<std::uint64_t>());
}

base::Result<std::string> launch_id_of(const nlohmann::json& value) {
    if (!value.is_string())
        return base::fail("launchId is not a string");
    return value.get<std::string>();
}

base::Result<bool> clean_exit_of(const nlohmann::json& value) {
    if (!value.is_boolean())
        return base::fail("cleanExit is not true or false");
    return value.get<bool>();
}

// A termination is its value as a string, or a one-key object naming the value with null.
base::Result<WebProcessTermination> termination_of(const nlohmann::json& value) {
    const nlohmann::json* name = &value;
    std::string key;
    if (value.is_object()) {
        // {"crashed": null} is accepted, {"crashed": 1} is not. The size is tested first, since
        // begin() of an empty object must not be dereferenced.
        if (value.size() != 1 || !value.begin().value().is_null())
            return base::fail("webProcessTermination is not a termination");
        key = value.begin().key();
    } else if (value.is_string()) {
        key = name->get<std::string>();
    } else {
        return base::fail("webProcessTermination is not a termination");
    }
    auto termination = termination_from_value(key);
    if (!termination)
        return base::fail("webProcessTermination is not a termination");
    return *termination;
}

base::Result<Receipt> receipt_of(const nlohmann::json& version, const nlohmann::json& launch_id,
                                 const nlohmann::json& clean_exit,
                                 const nlohmann::json& termination) {
    // Each KESH_TRY returns at the first value that does not fit, so a Receipt is answered only
    // when all four were converted.
    Receipt receipt;
    receipt.version = KESH_TRY(version_of(version));
    receipt.launch_id = KESH_TRY(launch_id_of(launch_id));
    receipt.clean_exit = KESH_TRY(clean_exit_of(clean_exit));
    receipt.web_process_termination = KESH_TRY(termination_of(termination));
    return receipt;
}

// The number of keys is also the required length of the array form, whose values parse_receipt
// takes in this same order.
constexpr std::array<const char*, 4> receipt_keys = {"version", "launchId", "cleanExit",
                                                     "webProcessTermination"};

Findings examine(const std::filesystem::path& path, const struct stat& status) {
    // The caller's status comes from lstat, so a symbolic link is not a regular file here and is
    // never followed.
    if (!S_ISREG(status.st_mode))
        return unknown_findings;
    if (static_cast<std::uint64_t>(status.st_size) > receipt_size_limit)
        return unknown_findings;
    // Not through a link; a file swapped or grown since the stat is refused by the read itself.
    auto content = base::read_bounded_file(path, receipt_size_limit);
    if (!content)
        return unknown_findings;
    return findings_from_text(*content);
}

} // namespace

std::string_view termination_value(WebProcessTermination termination) {
    return names_of(termination).value;
}

std::string_view termination_log_name(WebProcessTermination termination) {
    return names_of(termination).log_name;
}

std::optional<WebProcessTermination> termination_from_value(std::string_view value) {
    for (const auto& names : termination_names)
        if (names.value == value)
            return names.termination;
    return std::nullopt;
}

WebProcessTermination termination_from_webkit_reason(unsigned reason) {
    // Reasons 0, 1 and 2 are shifted by one to skip none: 0 gives crashed, 1 memory_limit and 2
    // api. This relies on the enum keeping that order; 3 and above become unknown.
    return reason < 3 ? static_cast<WebProcessTermination>(reason + 1)
                      : WebProcessTermination::unknown;
}

std::string_view previous_exit_value(PreviousExit previous_exit) {
    // There is no default label, so a compiler can warn when an enumerator is added without a
    // case.
    switch (previous_exit) {
    case PreviousExit::clean:
        return "clean";
    case PreviousExit::unclean:
        return "unclean";
    case PreviousExit::none:
        return "none";
    case PreviousExit::unknown:
        break;
    }
    return "unknown";
}

std::string receipt_text(std::string_view launch_id, bool clean_exit,
                         WebProcessTermination termination) {
    // The key order is part of the format.
    return base::JsonRecord()
        .integer("version", 1)
        .text("launchId", launch_id)
        .boolean("cleanExit", clean_exit)
        .text("webProcessTermination", termination_value(termination))
        .finish();
}

// Checks only the shape and the types of the values. Whether the version is supported and the
// launch id well formed is left to findings_from_text.
base::Result<Receipt> parse_receipt(std::string_view text) {
    auto document = base::parse_json(text, base::DuplicateKeys::refuse);
    if (!document)
        return base::fail("the receipt is not JSON: " + document.error());
    const nlohmann::json& value = *document;
    // The array form carries no names, so position decides: version, launch id, clean exit,
    // termination.
    if (value.is_array()) {
        if (value.size() != receipt_keys.size())
            return base::fail("the receipt array does not hold exactly four values");
        return receipt_of(value[0], value[1], value[2], value[3]);
    }
    if (!value.is_object())
        return base::fail("the receipt is not a JSON object");
    // This loop refuses extra keys and the next one missing keys; together they demand exactly the
    // four names, in any order.
    for (const auto& [key, member] : value.items()) {
        bool known = false;
        for (const char* name : receipt_keys)
            known = known || key == name;
        if (!known)
            return base::fail("the receipt has the unknown key " + key);
    }
    for (const char* name : receipt_keys)
        if (!value.contains(name))
            return base::fail(std::string("the receipt lacks the key ") + name);
    return receipt_of(value.at("version"), value.at("launchId"), value.at("cleanExit"),
                      value.at("webProcessTermination"));
}

Findings findings_from_text(std::string_view text) {
    // Repeated here because this function can be called with text that did not come through
    // examine.
    if (text.size() > receipt_size_limit)
        return unknown_findings;
    auto receipt = parse_receipt(text);
    // The order matters: receipt is dereferenced only after it is known to hold a value. A version
    // such as 2 parses well but still gives unknown findings.
    if (!receipt || receipt->version != 1 || !is_launch_id(receipt->launch_id))
        return unknown_findings;
    return Findings{receipt->clean_exit ? PreviousExit::clean : PreviousExit::unclean,
                    receipt->web_process_termination};
}

Findings examine_and_remove_previous_receipt(const std::filesystem::path& directory) {
    std::filesystem::path path = directory / receipt_file_name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // A missing file is the normal first launch and is told apart from a receipt that cannot
        // be inspected. errno must be read before any other call can change it.
        if (errno == ENOENT)
            return Findings{PreviousExit::none, WebProcessTermination::none};
        return unknown_findings;
    }
    // The content has to be examined before the entry is unlinked. An unreadable or malformed
    // receipt is removed as well, so it does not spoil the launch after this one.
    Findings findings = examine(path, status);
    // unlink, never rmdir: a directory in the receipt's place is not ours to remove, and a
    // symbolic link goes without its target.
    if (::unlink(path.c_str()) != 0)
        return unknown_findings;
    // Reached only when the entry is gone. Findings from a receipt that could not be removed are
    // dropped in favour of unknown, as the same file could otherwise be reported again by a later
    // launch.
    return findings;
}

LifecycleDiagnostics::LifecycleDiagnostics(std::string launch_id,
                                           std::optional<std::filesystem::path> app_data_dir,
                                           Findings findings)
    : m_launch_id(std::move(launch_id)), m_app_data_dir(std::move(app_data_dir)),
      m_findings(findings) {}

LifecycleDiagnostics::Started
LifecycleDiagnostics::start(std::optional<std::filesystem::path> app_data_dir) {
    std::string launch_id = base::Uuid::new_v4().simple();
    // This must come before the first write, which puts the new receipt under the same name.
    // Without a directory the findings are unknown, and write answers false later.
    Findings findings =
        app_data_dir ? examine_and_remove_previous_receipt(*app_data_dir) : unknown_findings;
    auto diagnostics = std::make_shared<LifecycleDiagnostics>(std::move(launch_id),
                                                              std::move(app_data_dir), findings);
    // Not yet shared with anyone: the first write needs no lock.
    bool written = diagnostics->write(ExitMark::not_clean, WebProcessTermination::none);
    // A failed write does not withhold the object: the caller gets it together with the flag and
    // decides what to do.
    return Started{std::move(diagnostics), written};
}

// Once the object is shared, callers must hold m_termination_mutex, so that two writes cannot
// overtake each other. False means that there is no directory or that creating it or replacing the
// file failed.
bool LifecycleDiagnostics::write(ExitMark exit_mark, WebProcessTermination termination) const {
    if (!m_app_data_dir)
        return false;
    std::error_code error;
    std::filesystem::create_directories(*m_app_data_dir, error);
    if (error)
        return false;
    base::atomic_file::TemporaryName name;
    name.prefix = ".native-lifecycle-";
    name.suffix = ".tmp";
    // The receipt is replaced as a whole and not edited, so every write has to pass all of its
    // values again. Mode 0600 keeps the file to its owner.
    auto written = base::atomic_file::replace(
        *m_app_data_dir / receipt_file_name,
        receipt_text(m_launch_id, exit_mark == ExitMark::clean, termination), name, 0600);
    return written.ok();
}

bool LifecycleDiagnostics::record_termination(WebProcessTermination termination) {
    std::lock_guard lock(m_termination_mutex);
    // Set before the write, so the value in memory is right even if the file cannot be updated.
    // Holding the lock across both keeps the file from ending up with an older termination than
    // the member.
    m_web_process_termination = termination;
    return write(ExitMark::not_clean, termination);
}

// Has to be the last record of a run, because a later record_termination marks the receipt as not
// clean again. The last termination is kept: after a crash of the web process and an orderly exit
// the receipt says both cleanExit true and "crashed".
bool LifecycleDiagnostics::record_clean_exit() {
    std::lock_guard lock(m_termination_mutex);
    return write(ExitMark::clean, m_web_process_termination);
}

WebProcessTermination LifecycleDiagnostics::web_process_termination() const {
    // The lock is needed because record_termination may change the value on another thread.
    std::lock_guard lock(m_termination_mutex);
    return m_web_process_termination;
}

std::shared_ptr<LifecycleDiagnostics>
start_and_report(std::optional<std::filesystem::path> app_data_dir) {
    auto started = LifecycleDiagnostics::start(std::move(app_data_dir));
    // The receipt is only a diagnostic aid: a failed write is logged, and the object is returned
    // all the same.
    if (!started.receipt_written)
        log_target.warn("Native lifecycle receipt unavailable; continuing startup");
    return std::move(started.diagnostics);
}

WebProcessTermination record_web_process_termination(unsigned webkit_reason,
                                                     LifecycleDiagnostics* diagnostics) {
    WebProcessTermination termination = termination_from_webkit_reason(webkit_reason);
    // Logged before the receipt is touched, so the termination is reported even when diagnostics
    // is null or the write fails. Reason 1, for example, is logged as "MemoryLimit".
    crate_log.warn("Zozivud web process terminated: {}", termination_log_name(termination));
    if (diagnostics && !diagnostics->record_termination(termination))
        log_target.warn("Native lifecycle receipt could not record web process termination");
    return termination;
}

} // namespace diagnostics
