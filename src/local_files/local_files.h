#pragma once
// Local files the user picked: the set of picked files, the one check every read of a picked
// file passes, their metadata, whole reads and previews.
//
// Outside approved requests the page reads a local file only after the user chose it in a native
// dialog. The set records each chosen file by its canonical path and only grows; every read
// resolves the page's path and refuses anything whose canonical form the user did not choose.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "local_files/file_dialogs.h"

namespace local_files {

inline constexpr std::string_view file_no_longer_available = "File is no longer available";
inline constexpr std::string_view select_in_picker_first =
    "Select this file in the Zozivud picker first";
inline constexpr std::string_view selected_path_not_a_file = "Selected path is not a file";
inline constexpr std::string_view exceeds_preview_limit = "File exceeds preview limit";
inline constexpr std::string_view could_not_read_file = "Could not read file";

inline constexpr std::uint64_t preview_limit = 10 * 1024 * 1024;
// A whole read is answered to the page as one Base64 text inside one message; beyond this the
// web process could not take it, so such a file is refused rather than read.
inline constexpr std::uint64_t full_read_limit = 512 * 1024 * 1024;

// Which file a path named when it was checked: a file put in its place later is another file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The canonical paths the user picked in this run, as the system's bytes, each with the file
// that was there when it was picked. A grant is to that file: a file put at the same path later
// (another file renamed over it, a link to something else) is not what the user chose. Grow-only;
// picking a path again grants the file it names then.
class SelectedLocalFiles {
public:
    // Takes the lock only to insert: the checks of a pick, which may wait on a share, run
    // before it.
    void insert(std::string canonical_path, FileIdentity identity);
    bool contains(const std::string& canonical_path) const;
    // The file picked at `canonical_path`, if any.
    std::optional<FileIdentity> find(const std::string& canonical_path) const;
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, FileIdentity> m_paths;
};

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The canonical form of `path` as realpath(3) gives it; the system's error otherwise. A path
// holding a NUL byte is refused (ENOENT) before any system call sees a shortened form of it.
base::Result<std::string> canonicalize(std::string_view path);

// Records each chosen file: converted to a local path, canonicalized, checked to be a regular
// file (all without the set's lock), inserted. Answers the chosen paths as the dialog gave them,
// lossily as text; stops at the first entry that fails, keeping the entries before it.
// `wanted`, when given, is asked before each entry: once it answers false the pick stops there
// and answers nothing of use (its page is gone), without touching the file system again.
base::Result<std::vector<std::string>>
record_picked_files(const std::vector<ChosenEntry>& entries, SelectedLocalFiles& grants,
                    const std::function<bool()>& wanted = {});

// Shows the open dialog, then records what was chosen (record_picked_files).
base::Result<std::vector<std::string>> pick_local_files(FileDialogs& dialogs,
                                                        SelectedLocalFiles& grants);

// The canonical path of a picked file named by `path`, or "File is no longer available" /
// "Select this file in the Zozivud picker first".
base::Result<std::string> selected_file_path(const SelectedLocalFiles& grants,
                                             std::string_view path);

struct SelectedFile {
    std::string canonical_path;
    FileIdentity identity; // the file that was picked there
};
// selected_file_path with the identity the pick recorded.
base::Result<SelectedFile> selected_file(const SelectedLocalFiles& grants, std::string_view path);

// The media type for a file name's extension (ASCII letters compared without case).
std::string_view media_type_for(std::string_view file_name);

struct LocalFileMetadata {
    std::string path; // as reported: the caller's text
    std::string name;
    std::string media_type;
    std::uint64_t size = 0;
    std::uint64_t last_modified = 0; // milliseconds since the epoch; 0 before it
    // What the status query saw, for comparing a later open with it.
    dev_t device = 0;
    ino_t inode = 0;
};

// Status of `examined_path` following links: "Metadata error: {}" when it fails, "Selected path
// is not a file" for anything but a regular file. The status is that of a descriptor opened for
// it (O_PATH: no permission asked, nothing opened that could wait or act), so the record
// describes one file even while the path changes.
base::Result<LocalFileMetadata> local_file_metadata(std::string reported_path,
                                                    const std::string& examined_path);

// local_file_metadata of a picked file: its canonical path opened without following a link
// anywhere on it, and only when the opened file is the one that was picked ("File is no longer
// available" otherwise). `reported_path` is the page's text.
base::Result<LocalFileMetadata> picked_file_metadata(std::string reported_path,
                                                     const SelectedFile& selected);

// The record's JSON text with the keys path, name, mediaType, size, lastModified in that order;
// `extra` (already JSON member text such as `"base64":"…"`) follows them.
std::string metadata_json(const LocalFileMetadata& metadata, std::string_view extra = {});

// Opens the canonical path of a checked file for reading without following a link anywhere on
// it, and only when the opened file is the one `metadata` describes (same device and inode). A
// directory on the path swapped for a link after the check fails the open; another file put in
// its place fails the comparison (ESTALE) and is never opened. `opened_status`, when given, gets
// the status of the file opened, taken just before.
base::Result<base::UniqueFd> open_checked(const std::string& canonical_path,
                                          const LocalFileMetadata& metadata,
                                          struct stat* opened_status = nullptr);

enum class ReadMode { whole, preview };

// What tells whether a file changed while it was read: which file it is, its size, and when its
// content and its status last changed.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    bool operator==(const FileStamp& other) const;
};
base::Result<FileStamp> stamp_of(int descriptor);

// A picked file resolved, checked and opened, ready to be read. `metadata` and `stamp` are those
// of the open file, taken when its read began (or began again).
struct OpenedLocalFile {
    LocalFileMetadata metadata;
    base::UniqueFd file;
    FileStamp stamp;
};

// An answer is the whole file as it was at one moment: a read whose file changed meanwhile reads
// it again from its start, at most this many times in all, and then fails (kept_changing).
inline constexpr int read_attempts = 3;
base::Error kept_changing(ReadMode mode);

// Whether the opened file is still as its stamp says, and, given `bytes_read` at the end of a
// read, whether that was all of it. Fails with the mode's read failure.
base::Result<bool> unchanged_since_stamp(const OpenedLocalFile& opened, ReadMode mode,
                                         std::optional<std::uint64_t> bytes_read = {});
// Takes the file's status anew, for a read again from its start: its metadata follows what it
// is now (its size checked against the mode's limit), and its offset goes back to 0.
base::Result<void> restamp_for_reading_again(OpenedLocalFile& opened, ReadMode mode);

// The first half of read_local_file_data: resolves the page's path, checks the file against its
// pick and the mode's size limit and opens it, with the mode's error texts.
base::Result<OpenedLocalFile> open_local_file(std::string_view path, ReadMode mode,
                                              const SelectedLocalFiles& grants);
// A read's file goes through one buffer of this many bytes (a multiple of three, so every full
// piece encodes to Base64 that the next one continues).
inline constexpr std::size_t read_piece = 3 * 256 * 1024;
// ... filled by read calls of at most this many bytes: small enough that a slow share (a few
// hundred KiB a second) answers each within a fraction of a second, so that a call that goes
// unanswered for a second means a share that stalled, not one that is slow.
inline constexpr std::size_t read_call = 64 * 1024;

// The LocalFileData JSON text of an opened file, built as its bytes arrive: the file's bytes never
// exist whole in memory, only their Base64 in the answer, which is sized once, from the status
// query's size.
class LocalFileAnswer {
public:
    LocalFileAnswer(const LocalFileMetadata& metadata, ReadMode mode);
    LocalFileAnswer(LocalFileAnswer&& other) noexcept = default;
    LocalFileAnswer& operator=(LocalFileAnswer&& other) noexcept;
    LocalFileAnswer(const LocalFileAnswer&) = delete;
    LocalFileAnswer& operator=(const LocalFileAnswer&) = delete;
    // An answer given up part-way (a failed read, a page gone, a turn given up) gives its memory
    // back to the system, as a finished one does once the page has taken it.
    ~LocalFileAnswer();
    // The next bytes of the file; every piece but the last a multiple of three bytes long. Fails
    // with the mode's "too large" text once more than its limit arrived (the file grew).
    base::Result<void> append(const std::uint8_t* bytes, std::size_t size);
    std::uint64_t bytes_read() const { return m_total; }
    // The memory its text takes so far.
    std::size_t text_size() const { return m_text.size(); }
    std::string finish() &&;

private:
    std::string m_text;
    std::uint64_t m_total = 0;
    std::uint64_t m_limit;
    ReadMode m_mode;
};

// What a failed read of the file answers in `mode`: "Could not read file" for a preview, "Read
// error: {}" for a whole read.
base::Error read_failure(ReadMode mode, base::Error cause);

// The second half: reads the opened file into the LocalFileData JSON text one piece at a time,
// and closes it.
base::Result<std::string> read_opened_local_file(OpenedLocalFile opened, ReadMode mode);

// The LocalFileData JSON text of a picked file: the metadata keys, then "base64".
base::Result<std::string> read_local_file_data(std::string_view path, ReadMode mode,
                                               const SelectedLocalFiles& grants);

// Runs on the opening thread right before a whole read opens its file, with the file's canonical
// path. Tests hold a read there to show what goes on meanwhile; nothing in the program sets it.
void set_whole_read_hook(std::function<void(const std::string& canonical_path)> hook);

// The LocalFileMetadata JSON text of a picked file.
base::Result<std::string> get_local_file_metadata(std::string_view path,
                                                  const SelectedLocalFiles& grants);

} // namespace local_files
