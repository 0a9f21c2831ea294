/*
 * Stores, reads back and deletes texts that the page names by an id and a file name. The write,
 * the read and the removal all build their path through generated_text_attachment_path, so the
 * same two names lead to the same file. The write answers with the metadata taken after its
 * content is written. The read takes the metadata first and accepts the content only from the file
 * that metadata describes.
 */
#include "local_files/generated_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/descriptor.h"
#include "base/file.h"
#include "base/json_text.h"
#include "base/os_error.h"
#include "base/unicode_text.h"
#include "local_files/local_files.h"

namespace local_files {
namespace {

constexpr std::string_view attachments_folder = "generated-text-attachments";

// The whole attachment, read only from the file its metadata described: a FIFO or another file
// put in its place since then is refused before the first read, which would otherwise wait on
// the main thread for a writer.
base::Result<std::string> read_whole(const std::string& path, const LocalFileMetadata& metadata) {
    base::UniqueFd file = KESH_TRY(base::open_regular_file(path, O_RDONLY, base::FollowLinks::yes));
    const struct stat status = KESH_TRY(base::regular_file_status(file.get()));
    // Device and inode together name one file; a path that leads to another one by now fails with
    // ESTALE before a byte is read.
    if (status.st_dev != metadata.device || status.st_ino != metadata.inode)
        return base::os_error(ESTALE);
    return base::read_to_end(file.get());
}

} // namespace

// Different inputs can give the same segment: "a b" and "a_b" both become "a_b".
std::string sanitize_generated_text_segment(std::string_view text, std::string_view fallback) {
    std::string cleaned;
    cleaned.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        const char c = text[index];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_') {
            cleaned += c;
            ++index;
            continue;
        }
        cleaned += '_';
        // One "_" per character, however many bytes it takes; a byte that starts no character
        // counts as one.
        const auto character = base::decode_utf8_at(text, index);
        index += character ? character->length : 1;
    }
    // Trimming the dots is what rules out "." and "..": both are nothing but dots and give the
    // fallback, as empty text does. "..report 1.txt." is first cleaned to "..report_1.txt."; with
    // first = 2 and last = 13 the result is the 12 characters "report_1.txt".
    const auto first = cleaned.find_first_not_of('.');
    if (first == std::string::npos)
        return std::string(fallback);
    const auto last = cleaned.find_last_not_of('.');
    return cleaned.substr(first, last - first + 1);
}

base::Result<std::string> generated_text_attachment_path(const base::Result<std::string>& data_dir,
                                                         std::string_view attachment_id,
                                                         std::string_view file_name,
                                                         CreateFolder create) {
    if (!data_dir)
        return base::fail(base::ErrorKind::not_found, "App data dir error: " + data_dir.error());
    // A cleaned segment holds no slash, so joining it can neither add a level nor replace the path
    // built so far, as joining an absolute path would.
    const std::filesystem::path folder =
        std::filesystem::path(*data_dir) / attachments_folder /
        sanitize_generated_text_segment(attachment_id, "attachment");
    if (create == CreateFolder::yes) {
        // A folder that already exists is no error here, so a second attachment with the same id
        // goes through.
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return base::with_prefix("Directory error: ", base::os_error(error.value()));
    }
    return (folder / sanitize_generated_text_segment(file_name, "pasted_content.txt")).string();
}

base::Result<std::string> write_generated_text_attachment(update::UpdateGate& gate,
                                                          const base::Result<std::string>& data_dir,
                                                          std::string_view attachment_id,
                                                          std::string_view file_name,
                                                          std::string_view content) {
    // Taken before the path is built, so a refusal by the gate leaves no folder behind. The
    // variable is never read, but its lifetime matters: it must stay a named local to last until
    // the function returns.
    const update::Operation operation = KESH_TRY(gate.take_operation());
    const std::string path = KESH_TRY(
        generated_text_attachment_path(data_dir, attachment_id, file_name, CreateFolder::yes));
    {
        // Only into a regular file, and without waiting: a FIFO put in its place would otherwise
        // hold the window (this runs on the main thread) and the update gate for ever.
        auto file = base::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC,
                                            base::FollowLinks::yes, 0666);
        if (!file)
            return base::with_prefix("Write error: ", std::move(file).take_error());
        if (auto written = base::write_all(file->get(), content); !written)
            return base::with_prefix("Write error: ", std::move(written).take_error());
    }
    // The block above has closed the file by now, so the size and time in the answer are those of
    // the finished write.
    return metadata_json(KESH_TRY(local_file_metadata(lossy_utf8(path), path)));
}

base::Result<std::string> read_generated_text_attachment(const base::Result<std::string>& data_dir,
                                                         std::string_view attachment_id,
                                                         std::string_view file_name) {
    const std::string path = KESH_TRY(
        generated_text_attachment_path(data_dir, attachment_id, file_name, CreateFolder::no));
    // A missing attachment already fails here, with "Metadata error: " in front; "Read error: " is
    // kept for what goes wrong after this.
    const LocalFileMetadata metadata = KESH_TRY(local_file_metadata(lossy_utf8(path), path));
    auto content = read_whole(path, metadata);
    if (!content)
        return base::with_prefix("Read error: ", std::move(content).take_error());
    if (!base::is_valid_utf8(*content))
        return base::fail(base::ErrorKind::invalid_input,
                          "Read error: stream did not contain valid UTF-8");
    // metadata_json inserts this text as it stands, so it has to be a complete JSON member, key
    // included.
    std::string member = "\"content\":";
    base::append_json_string(member, *content);
    return metadata_json(metadata, member);
}

base::Result<std::string>
remove_generated_text_attachment(update::UpdateGate& gate,
                                 const base::Result<std::string>& data_dir,
                                 std::string_view attachment_id, std::string_view file_name) {
    const update::Operation operation = KESH_TRY(gate.take_operation());
    const std::string path = KESH_TRY(
        generated_text_attachment_path(data_dir, attachment_id, file_name, CreateFolder::no));
    // An attachment that is already gone counts as removed, so a removal can be repeated. The
    // folder named after the id stays.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return base::with_prefix("Remove error: ", base::last_os_error());
    return std::string("null");
}

} // namespace local_files
