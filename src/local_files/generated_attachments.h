#pragma once
// Generated text attachments: text the page generates (pasted content and the like) kept as files
// in the application data directory, at
//   {data dir}/generated-text-attachments/{cleaned attachment id}/{cleaned file name}
// Both names come from the page and are cleaned into one safe path segment each, so an
// attachment can never lie anywhere but exactly two levels below that folder. Writes and
// removals hold an update-gate operation.

#include <string>
#include <string_view>

#include "base/result.h"
#include "update/update_safety.h"

namespace local_files {

// Keeps ASCII letters, digits, "-", "." and "_", replaces every other character (one Unicode
// scalar value, or one byte that is not valid UTF-8) with "_", trims "." at both ends; the
// fallback when nothing is left.
std::string sanitize_generated_text_segment(std::string_view text, std::string_view fallback);

enum class CreateFolder { no, yes };

// The attachment's path below `data_dir` ("App data dir error: {}" when the shell could not name
// one); with CreateFolder::yes its folder is created first ("Directory error: {}").
base::Result<std::string> generated_text_attachment_path(const base::Result<std::string>& data_dir,
                                                         std::string_view attachment_id,
                                                         std::string_view file_name,
                                                         CreateFolder create);

// The answers as JSON text: LocalFileMetadata for the write, GeneratedTextAttachment (the
// metadata keys, then "content") for the read, null for the removal.
base::Result<std::string> write_generated_text_attachment(update::UpdateGate& gate,
                                                          const base::Result<std::string>& data_dir,
                                                          std::string_view attachment_id,
                                                          std::string_view file_name,
                                                          std::string_view content);
base::Result<std::string> read_generated_text_attachment(const base::Result<std::string>& data_dir,
                                                         std::string_view attachment_id,
                                                         std::string_view file_name);
base::Result<std::string>
remove_generated_text_attachment(update::UpdateGate& gate,
                                 const base::Result<std::string>& data_dir,
                                 std::string_view attachment_id, std::string_view file_name);

} // namespace local_files
