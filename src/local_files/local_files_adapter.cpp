/*
 * Turns the page's calls about local files into work and settles each with JSON text or an error.
 * Pick, metadata and read calls are wrapped in an InvocationCall and queued on PickedFileWork,
 * which answers through that wrapper. Report and attachment calls instead run to the end on the
 * calling thread and settle before the handler returns. The from_invoke functions fill the
 * argument structs that those handlers take.
 */
#include "local_files/local_files_adapter.h"

#include "base/json_text.h"
#include "local_files/generated_attachments.h"
#include "local_files/local_files.h"
#include "local_files/picked_file_work.h"
#include "local_files/report_saving.h"
#include "shell/file_chooser.h"
#include "shell/services.h"
#include "shell/shell.h"

namespace local_files {
namespace {

// A path wins when the chooser gave both; the URI is used only when the path is empty. Nothing is
// checked here, as record_picked_files does that for picks.
ChosenEntry entry_of(shell::ChosenFile file) {
    if (!file.path.empty())
        return ChosenEntry::path(std::move(file.path));
    return ChosenEntry::uri(std::move(file.uri));
}

// The answers here are JSON text as written, so records keep their key order.
base::Result<base::JsonText> as_json_text(base::Result<std::string> json_text) {
    // An error passes through unchanged. The text must already be complete JSON, since nothing
    // quotes it here: a string arrives with its quotes.
    return base::JsonText{KESH_TRY(std::move(json_text))};
}

// A page's call as picked-file work answers it.
class InvocationCall final : public PickedFileCall {
public:
    explicit InvocationCall(shell::InvocationPtr invocation)
        : m_invocation(std::move(invocation)) {}
    // A read asks this between its read calls and ends without answering once it sees false.
    bool page_alive() const override { return m_invocation->page_alive(); }
    void answer(base::Result<std::string> json_text, std::shared_ptr<void> hold) override {
        // Attached before settling, so that the hold is in place when the answer leaves. For a
        // finished read it is the reading turn; picks, metadata and failures pass none.
        if (hold)
            m_invocation->hold_with_answer(std::move(hold));
        m_invocation->settle(as_json_text(std::move(json_text)));
    }

private:
    shell::InvocationPtr m_invocation;
};

} // namespace

shell::FileChooserRequest
ShellFileDialogs::request_for(shell::FileChooserRequest::Mode mode) const {
    shell::FileChooserRequest request;
    request.mode = mode;
    request.parent = m_caller->webview();
    // Captures its own copy of the caller rather than this object, so the check does not depend on
    // the dialogs object's lifetime.
    request.caller_current = [caller = m_caller] { return caller->document_current(); };
    return request;
}

std::vector<ChosenEntry> ShellFileDialogs::open_files() {
    shell::FileChooserRequest request = request_for(shell::FileChooserRequest::Mode::open_several);
    std::vector<ChosenEntry> entries;
    // When the chooser gives nothing the list stays empty, and the pick is queued all the same.
    if (auto files = shell::run_file_chooser(std::move(request)))
        for (auto& file : *files)
            entries.push_back(entry_of(std::move(file)));
    return entries;
}

std::optional<ChosenEntry>
ShellFileDialogs::save_file(const std::string& proposed_name,
                            const std::optional<std::string>& start_folder) {
    shell::FileChooserRequest request = request_for(shell::FileChooserRequest::Mode::save);
    request.proposed_name = proposed_name;
    request.start_folder = start_folder;
    auto files = shell::run_file_chooser(std::move(request));
    // An absent result and an empty list both count as no choice; front() needs at least one
    // entry.
    if (!files || files->empty())
        return std::nullopt;
    return entry_of(std::move(files->front()));
}

void respond_pick_local_files(const shell::InvocationPtr& invocation, PickedFileWork& work) {
    ShellFileDialogs dialogs(invocation);
    // Blocks this thread until the chooser is done. Only then is the pick queued, so an open
    // dialog occupies no picked-file worker.
    std::vector<ChosenEntry> entries = dialogs.open_files();
    work.pick(std::make_shared<InvocationCall>(invocation), std::move(entries));
}

void respond_get_local_file_metadata(const shell::InvocationPtr& invocation, PickedFileWork& work,
                                     std::string path) {
    work.metadata(std::make_shared<InvocationCall>(invocation), std::move(path));
}

void respond_read_local_file(const shell::InvocationPtr& invocation, PickedFileWork& work,
                             std::string path, ReadMode mode) {
    work.read(std::make_shared<InvocationCall>(invocation), std::move(path), mode);
}

base::Result<SaveReportArguments>
SaveReportArguments::from_invoke(const shell::Invocation& invocation, bool base64) {
    SaveReportArguments arguments;
    arguments.filename = KESH_TRY(invocation.string_argument("filename"));
    // Only the key that matches the flag is read, and the flag is kept so that respond_save_report
    // knows whether to decode.
    arguments.content = KESH_TRY(invocation.string_argument(base64 ? "contentBase64" : "content"));
    arguments.base64 = base64;
    return arguments;
}

void respond_save_report(const shell::InvocationPtr& invocation, update::UpdateGate& gate,
                         SaveReportArguments arguments) {
    // The lambda runs at once. KESH_TRY returns from it rather than from the handler, so a failed
    // step still reaches settle and the call gets its error.
    invocation->settle(as_json_text([&]() -> base::Result<std::string> {
        // The content checks come before the gate and before any dialog.
        std::string bytes = arguments.base64 ? KESH_TRY(decode_report_base64(arguments.content))
                                             : std::move(arguments.content);
        std::optional<std::string> start_folder;
        // Without a downloads folder the dialog is simply given no start folder.
        if (auto downloads = shell::services::download_dir())
            start_folder = std::move(*downloads);
        ShellFileDialogs dialogs(invocation);
        auto saved = KESH_TRY(
            save_report_with_dialog(gate, dialogs, arguments.filename, bytes, start_folder));
        // Three outcomes: an error has already returned above, a value becomes a quoted JSON
        // string, and no value becomes the bare literal null.
        return saved ? base::json_string(*saved) : std::string("null");
    }()));
}

base::Result<AttachmentArguments>
AttachmentArguments::from_invoke(const shell::Invocation& invocation, bool with_content) {
    AttachmentArguments arguments;
    arguments.attachment_id = KESH_TRY(invocation.string_argument("attachmentId"));
    arguments.file_name = KESH_TRY(invocation.string_argument("fileName"));
    // Otherwise content stays empty and its absence is no error; the read and remove handlers
    // never look at it.
    if (with_content)
        arguments.content = KESH_TRY(invocation.string_argument("content"));
    return arguments;
}

void respond_write_generated_text_attachment(const shell::InvocationPtr& invocation,
                                             update::UpdateGate& gate,
                                             const AttachmentArguments& arguments) {
    invocation->settle(as_json_text(write_generated_text_attachment(
        gate, invocation->app().app_data_dir(), arguments.attachment_id, arguments.file_name,
        arguments.content)));
}

void respond_read_generated_text_attachment(const shell::InvocationPtr& invocation,
                                            const AttachmentArguments& arguments) {
    // Takes no update gate, unlike writing and removing.
    invocation->settle(as_json_text(read_generated_text_attachment(
        invocation->app().app_data_dir(), arguments.attachment_id, arguments.file_name)));
}

void respond_remove_generated_text_attachment(const shell::InvocationPtr& invocation,
                                              update::UpdateGate& gate,
                                              const AttachmentArguments& arguments) {
    invocation->settle(as_json_text(remove_generated_text_attachment(
        gate, invocation->app().app_data_dir(), arguments.attachment_id, arguments.file_name)));
}

} // namespace local_files
