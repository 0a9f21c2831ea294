#pragma once
// The local-file commands as the shell sees them: the native choosers parented to the calling
// window, and the handlers the command surface declares.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_files/file_dialogs.h"
#include "shell/file_chooser.h"
#include "shell/invocation.h"

namespace update {
class UpdateGate;
}

namespace local_files {

class PickedFileWork;
enum class ReadMode;

// The desktop's native choosers, parented to the calling window and belonging to the calling
// document (closed when it goes). Blocking-pool threads only.
class ShellFileDialogs final : public FileDialogs {
public:
    explicit ShellFileDialogs(shell::InvocationPtr caller) : m_caller(std::move(caller)) {}

    std::vector<ChosenEntry> open_files() override;
    std::optional<ChosenEntry> save_file(const std::string& proposed_name,
                                         const std::optional<std::string>& start_folder) override;

private:
    shell::FileChooserRequest request_for(shell::FileChooserRequest::Mode mode) const;

    shell::InvocationPtr m_caller;
};

// Blocking pool: the open dialog; then the checks of what was chosen, as picked-file work.
void respond_pick_local_files(const shell::InvocationPtr& invocation, PickedFileWork& work);

// In the call, queued as picked-file work in the order of the calls: resolving, opening and
// reading a picked file never block the main thread or the program's task pool (the file may lie
// on a share that stopped answering).
void respond_get_local_file_metadata(const shell::InvocationPtr& invocation, PickedFileWork& work,
                                     std::string path);
// Whole reads and previews: an opening turn while the file is resolved and opened and its first
// piece read, then a reading turn, which the answer keeps until the page has taken it.
void respond_read_local_file(const shell::InvocationPtr& invocation, PickedFileWork& work,
                             std::string path, ReadMode mode);

struct SaveReportArguments {
    std::string filename;
    std::string content;
    bool base64 = false; // "contentBase64" rather than "content"

    // "filename" and "content" (or "contentBase64"), with the shell's argument texts.
    static base::Result<SaveReportArguments> from_invoke(const shell::Invocation& invocation,
                                                         bool base64);
};

// Blocking pool: the content checks, then the gate, the save dialog and the write.
void respond_save_report(const shell::InvocationPtr& invocation, update::UpdateGate& gate,
                         SaveReportArguments arguments);

struct AttachmentArguments {
    std::string attachment_id;
    std::string file_name;
    std::string content; // the write only

    static base::Result<AttachmentArguments> from_invoke(const shell::Invocation& invocation,
                                                         bool with_content);
};

void respond_write_generated_text_attachment(const shell::InvocationPtr& invocation,
                                             update::UpdateGate& gate,
                                             const AttachmentArguments& arguments);
void respond_read_generated_text_attachment(const shell::InvocationPtr& invocation,
                                            const AttachmentArguments& arguments);
void respond_remove_generated_text_attachment(const shell::InvocationPtr& invocation,
                                              update::UpdateGate& gate,
                                              const AttachmentArguments& arguments);

} // namespace local_files
