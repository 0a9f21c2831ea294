#pragma once
// Report saving: the page hands a report as text or as Base64 bytes, the user chooses where it
// goes in a native save dialog, and the bytes are put there atomically, so a failed save never
// leaves a half-written report or a stray temporary file. The whole save holds an update-gate
// operation, so no update installs while a save dialog is open or a report is being written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "local_files/file_dialogs.h"
#include "update/update_safety.h"

namespace local_files {

// The longest "contentBase64" that is decoded at all (24 MiB of text, 18 MiB of bytes).
inline constexpr std::size_t report_base64_limit = 25'165'824;

// The bytes of a Base64 report: "Report is too large" beyond the limit, "Invalid report
// encoding" for anything but strict padded standard Base64.
base::Result<std::string> decode_report_base64(std::string_view content_base64);

// The name the save dialog proposes: the last normal component of `filename` read as a
// slash-separated path; "Invalid filename" when there is none (or it holds a NUL byte).
base::Result<std::string> proposed_file_name(std::string_view filename);

// Writes `bytes` to `destination` through ".kesh-save-{uuid}.tmp" beside it (mode 0600, synced,
// renamed over the destination). On failure the temporary file is gone and any earlier file at
// the destination is untouched.
base::Result<void> write_report_atomically(const std::string& destination, std::string_view bytes);

// The whole save after the content checks: the gate, the proposed name, the dialog, the write.
// Answers the chosen path (lossy text), or nothing when the user cancelled.
base::Result<std::optional<std::string>>
save_report_with_dialog(update::UpdateGate& gate, FileDialogs& dialogs, std::string_view filename,
                        std::string_view bytes, const std::optional<std::string>& start_folder);

} // namespace local_files
