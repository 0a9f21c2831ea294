/*
 * Turns a report into a file at a place the user picks. Base64 content is decoded by its own
 * function, apart from the save. The save takes an update operation, reduces the given filename to
 * one component, opens the dialog and hands the chosen path to the atomic write. Each failing step
 * ends the save with its error, while a cancelled dialog counts as success with an empty optional.
 */
#include "local_files/report_saving.h"

#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/os_error.h"
#include "local_files/local_files.h"

namespace local_files {

base::Result<std::string> decode_report_base64(std::string_view content_base64) {
    // Checked on the encoded length, before decoding, so oversized text costs no output buffer. A
    // length of exactly the limit still passes.
    if (content_base64.size() > report_base64_limit)
        return base::fail(base::ErrorKind::too_large, "Report is too large");
    auto bytes = base::base64_decode(content_base64);
    if (!bytes)
        return base::fail(base::ErrorKind::invalid_input, "Invalid report encoding");
    return std::string(bytes->begin(), bytes->end());
}

base::Result<std::string> proposed_file_name(std::string_view filename) {
    std::string_view last;
    std::size_t start = 0;
    // The `<=` gives an empty filename or a trailing slash one last, empty component, which is
    // skipped. "a/b/" yields "a", "b" and "", leaving "b"; "a/.." leaves "..", which is refused
    // below.
    while (start <= filename.size()) {
        auto slash = filename.find('/', start);
        if (slash == std::string_view::npos)
            slash = filename.size();
        const std::string_view component = filename.substr(start, slash - start);
        // Empty components and "." add nothing to a path; ".." is a component but not a name.
        if (!component.empty() && component != ".")
            last = component;
        start = slash + 1;
    }
    if (last.empty() || last == ".." || last.find('\0') != std::string_view::npos)
        return base::fail(base::ErrorKind::invalid_input, "Invalid filename");
    return std::string(last);
}

base::Result<void> write_report_atomically(const std::string& destination, std::string_view bytes) {
    const std::filesystem::path target(destination);
    // A path ending in a slash has no filename to write to, and a NUL would cut the path short in
    // a system call that takes a C string.
    if (destination.empty() || !target.has_filename() ||
        destination.find('\0') != std::string::npos)
        return base::fail(base::ErrorKind::invalid_input, "Destination has no directory");
    base::atomic_file::TemporaryName name;
    name.prefix = ".kesh-save-";
    name.suffix = ".tmp";
    return base::atomic_file::replace(target, bytes, name, 0600);
}

base::Result<std::optional<std::string>>
save_report_with_dialog(update::UpdateGate& gate, FileDialogs& dialogs, std::string_view filename,
                        std::string_view bytes, const std::optional<std::string>& start_folder) {
    // Held until the report is in place or the save failed: no update installs meanwhile.
    const update::Operation operation = KESH_TRY(gate.take_operation());
    // Settled before the dialog opens, so a bad filename fails without asking the user anything.
    const std::string proposed = KESH_TRY(proposed_file_name(filename));
    const std::optional<ChosenEntry> chosen = dialogs.save_file(proposed, start_folder);
    if (!chosen)
        return std::optional<std::string>();
    if (chosen->kind != ChosenEntry::Kind::path)
        return base::fail(base::ErrorKind::invalid_input,
                          "Chosen item is not a local file: " + lossy_utf8(chosen->value));
    // The write gets the chosen value unchanged. Only the texts for the error and the answer are
    // made lossy, so a path that is not valid UTF-8 still names the right file.
    KESH_TRY_VOID(write_report_atomically(chosen->value, bytes));
    return std::optional<std::string>(lossy_utf8(chosen->value));
}

} // namespace local_files
