/*
 * Lets the page learn about and read the files the user picked, and answers in JSON text. Picking
 * records each file's canonical path with its device and inode; later requests canonicalize the
 * page's path, look up that grant and compare the identity with the file now at the path. A read
 * then opens the file, stamps its state, encodes it piece by piece into a LocalFileAnswer and
 * compares the stamp again, starting over if the file changed. local_file_metadata asks for no
 * grant. The grants and the whole-read hook are each guarded by a mutex.
 */
#include "local_files/local_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/beneath.h"
#include "base/crypto.h"
#include "base/descriptor.h"
#include "base/file.h"
#include "base/json_text.h"
#include "base/large_text.h"
#include "base/os_error.h"
#include "base/unicode_text.h"

namespace local_files {
namespace {

// The last component of a canonical path.
std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A time before 1970 becomes 0, because a negative count would wrap to a huge unsigned number.
// Nanoseconds are cut, not rounded: 1 s and 500,900,000 ns give 1500.
std::uint64_t milliseconds_since_epoch(const struct timespec& time) {
    if (time.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(time.tv_sec) * 1000 +
           static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

// O_NONBLOCK keeps the open from waiting for a writer if a FIFO is met, and O_NOCTTY keeps a
// terminal from becoming the process's controlling one.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// How many bytes one U+FFFD replaces at `index`, where no well-formed character starts: the lead
// byte and the continuation bytes that could still have completed it (the maximal subpart).
std::size_t invalid_sequence_length(std::string_view bytes, std::size_t index) {
    // For E2 82 41, the lead E2 allows two continuation bytes: 82 fits, 41 does not, so the length
    // is 2 and the "A" is kept as a character of its own. For ED A0 80, A0 lies above the 9F
    // allowed after ED, so the length is 1 and the two bytes left over are replaced one by one.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const unsigned char lead = byte(index);
    std::size_t continuations = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        // Only the first continuation byte has a narrowed range: after E0 it shuts out overlong
        // forms, after ED the surrogates U+D800 to U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would lie
        // above U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    // The lead byte always counts, so the result is at least 1 and a caller stepping by it moves
    // forward. A stray continuation byte or an impossible lead such as FF keeps continuations at 0
    // and gives exactly 1.
    std::size_t length = 1;
    for (std::size_t i = 0; i < continuations && index + length < bytes.size(); ++i) {
        const unsigned char next = byte(index + length);
        if (next < low || next > high)
            break;
        ++length;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

base::Error metadata_error(base::Error cause) {
    return base::with_prefix("Metadata error: ", std::move(cause));
}

// The record of an opened descriptor: "Selected path is not a file" for anything but a regular
// file. `examined_path` gives the name and the media type.
base::Result<LocalFileMetadata> metadata_of(int descriptor, std::string reported_path,
                                            const std::string& examined_path) {
    // fstat works on an O_PATH descriptor too, so callers can examine a file without opening it
    // for reading.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return metadata_error(base::last_os_error());
    if (!S_ISREG(status.st_mode))
        return base::fail(base::ErrorKind::invalid_input, std::string(selected_path_not_a_file));
    LocalFileMetadata metadata;
    metadata.path = std::move(reported_path);
    const std::string_view name = last_component(examined_path);
    // The name goes into JSON text, which has to be valid UTF-8; a name that is not is shown as
    // "file".
    metadata.name = base::is_valid_utf8(name) ? std::string(name) : std::string("file");
    // An extension that is not valid UTF-8 has no entry in the table and falls through to
    // application/octet-stream, as does an invalid name.
    metadata.media_type = media_type_for(name);
    metadata.size = static_cast<std::uint64_t>(status.st_size);
    metadata.last_modified = milliseconds_since_epoch(status.st_mtim);
    // Kept so that a later open can be checked against this very file, whatever the path leads to
    // by then. metadata_json leaves both out of the answer.
    metadata.device = status.st_dev;
    metadata.inode = status.st_ino;
    return metadata;
}

// Guards the hook below. Readers copy the hook under the lock and call the copy after releasing
// it.
std::mutex whole_read_hook_mutex;
std::function<void(const std::string&)> whole_read_hook;

base::Error whole_read_error(base::Error error) {
    error.message = "Read error: " + error.message;
    return error;
}

// The preview has a fixed message of its own; a whole read gives the limit behind the "Read error:
// " prefix.
base::Error too_large_for(ReadMode mode) {
    if (mode == ReadMode::preview)
        return base::fail(base::ErrorKind::too_large, std::string(exceeds_preview_limit));
    return whole_read_error(base::fail(base::ErrorKind::too_large,
                                       "file is larger than the 512 MiB that can be read at once"));
}

FileStamp stamp_from(const struct stat& status) {
    return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// Takes `stamp`, the open file's, as the read's, and its size and modification time as the
// record's.
base::Result<void> take_stamp(OpenedLocalFile& opened, const FileStamp& stamp, ReadMode mode) {
    opened.stamp = stamp;
    opened.metadata.size = static_cast<std::uint64_t>(stamp.size);
    opened.metadata.last_modified = milliseconds_since_epoch(stamp.modified);
    // A file of exactly the limit passes. The check is repeated for every stamp because the file
    // may have grown since its metadata was taken.
    if (opened.metadata.size > (mode == ReadMode::preview ? preview_limit : full_read_limit))
        return too_large_for(mode);
    return {};
}

} // namespace

bool SelectedLocalFiles::contains(const std::string& canonical_path) const {
    std::lock_guard lock(m_mutex);
    return m_paths.contains(canonical_path);
}

std::optional<FileIdentity> SelectedLocalFiles::find(const std::string& canonical_path) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_paths.find(canonical_path);
    if (found == m_paths.end())
        return std::nullopt;
    // Returns a copy, so the identity stays usable after the lock is released, even if another
    // thread records the same path again.
    return found->second;
}

std::size_t SelectedLocalFiles::size() const {
    std::lock_guard lock(m_mutex);
    return m_paths.size();
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t index = 0;
    while (index < bytes.size()) {
        if (auto character = base::decode_utf8_at(bytes, index)) {
            text.append(bytes.substr(index, character->length));
            index += character->length;
            continue;
        }
        // The UTF-8 bytes of U+FFFD, the replacement character.
        text += "\xEF\xBF\xBD";
        index += invalid_sequence_length(bytes, index);
    }
    return text;
}

base::Result<std::string> canonicalize(std::string_view path) {
    // realpath takes a C string and would stop at the NUL, resolving a different, shorter path
    // than the one given.
    if (base::has_nul(path))
        return base::os_error(ENOENT);
    const std::string text(path);
    // With a null second argument realpath allocates the result with malloc, so it must be
    // released with free. It resolves every link and fails when the path does not exist.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return base::last_os_error();
    return std::string(resolved.get());
}

void SelectedLocalFiles::insert(std::string canonical_path, FileIdentity identity) {
    std::lock_guard lock(m_mutex);
    // Picking a path again replaces its identity, which is how a file that was replaced on disk
    // since the first pick becomes readable again.
    m_paths.insert_or_assign(std::move(canonical_path), identity);
}

base::Result<std::vector<std::string>> record_picked_files(const std::vector<ChosenEntry>& entries,
                                                           SelectedLocalFiles& grants,
                                                           const std::function<bool()>& wanted) {
    std::vector<std::string> answer;
    for (const auto& entry : entries) {
        // An empty function means no check. Otherwise it is asked before each entry, so grants
        // recorded for earlier entries remain when the answer turns to no.
        if (wanted && !wanted())
            return base::fail(base::ErrorKind::refused, "The page that picked the files is gone");
        if (entry.kind != ChosenEntry::Kind::path || base::has_nul(entry.value))
            return base::fail(base::ErrorKind::invalid_input,
                              "Selected item is not a local file: " + lossy_utf8(entry.value));
        std::string canonical = KESH_TRY(canonicalize(entry.value));
        // The file itself is what the user chose: its identity is taken from a descriptor of the
        // canonical path, so a link swapped in after the canonicalization grants nothing.
        auto opened = base::open_without_links(canonical, O_PATH);
        // A failed open is carried over as a failed status, so the one check below covers a path
        // that cannot be opened and one that is not a regular file.
        auto status = opened ? base::regular_file_status(opened->get())
                             : base::Result<struct stat>(std::move(opened).take_error());
        if (!status)
            return base::fail(base::ErrorKind::invalid_input,
                              std::string(selected_path_not_a_file));
        grants.insert(std::move(canonical), FileIdentity{status->st_dev, status->st_ino});
        // The answer holds the path as it was picked, while the grant is stored under the
        // canonical one; selected_file canonicalizes again to get from one to the other.
        answer.push_back(lossy_utf8(entry.value));
    }
    return answer;
}

base::Result<std::vector<std::string>> pick_local_files(FileDialogs& dialogs,
                                                        SelectedLocalFiles& grants) {
    // The dialog may stay open for minutes; other picks and reads go on meanwhile.
    return record_picked_files(dialogs.open_files(), grants);
}

base::Result<SelectedFile> selected_file(const SelectedLocalFiles& grants, std::string_view path) {
    // Because the canonical form is looked up, any spelling or link that resolves to a picked file
    // finds its grant. A link that has since been pointed elsewhere resolves to another path and
    // needs a grant for that one.
    auto canonical = canonicalize(path);
    if (!canonical)
        return base::fail(base::ErrorKind::not_found, std::string(file_no_longer_available));
    const auto identity = grants.find(*canonical);
    if (!identity)
        return base::fail(base::ErrorKind::refused, std::string(select_in_picker_first));
    // The identity is only handed on here, not compared; picked_file_metadata does that against
    // the file itself.
    return SelectedFile{std::move(*canonical), *identity};
}

base::Result<std::string> selected_file_path(const SelectedLocalFiles& grants,
                                             std::string_view path) {
    return KESH_TRY(selected_file(grants, path)).canonical_path;
}

std::string_view media_type_for(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".txt" gets the default type. Only the
    // last dot counts, so "notes.tar.ZIP" is looked up as "zip".
    if (dot == std::string_view::npos || dot == 0)
        return "application/octet-stream";
    std::string extension(file_name.substr(dot + 1));
    // Only ASCII letters are lowered, independent of the locale; the keys in the table must
    // therefore be lower case.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"md", "text/markdown"},
        {"markdown", "text/markdown"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"cjs", "text/javascript"},
        {"ts", "text/typescript"},
        {"tsx", "text/typescript"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"css", "text/css"},
        {"xml", "application/xml"},
        {"zip", "application/zip"},
        {"json", "application/json"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    };
    for (const auto& [known, media_type] : table)
        if (extension == known)
            return media_type;
    return "application/octet-stream";
}

base::Result<LocalFileMetadata> local_file_metadata(std::string reported_path,
                                                    const std::string& examined_path) {
    if (base::has_nul(examined_path))
        return base::fail(base::ErrorKind::not_found,
                          "Metadata error: " + base::os_error_text(ENOENT));
    // O_PATH only locates the file: it needs no read permission on it and does not wait on a FIFO.
    // Links are followed here, unlike for picked files.
    auto opened = base::open_file(examined_path, O_PATH, base::FollowLinks::yes);
    if (!opened)
        return metadata_error(std::move(opened).take_error());
    return metadata_of(opened->get(), std::move(reported_path), examined_path);
}

base::Result<LocalFileMetadata> picked_file_metadata(std::string reported_path,
                                                     const SelectedFile& selected) {
    // A canonical path has no links in it, so one met now was put there after the path was
    // resolved and makes the open fail.
    auto opened = base::open_without_links(selected.canonical_path, O_PATH);
    if (!opened)
        return metadata_error(std::move(opened).take_error());
    LocalFileMetadata metadata =
        KESH_TRY(metadata_of(opened->get(), std::move(reported_path), selected.canonical_path));
    // The grant is for the file that was picked, not for its path: another file at the same path
    // has a different device or inode and is reported as no longer available.
    if (FileIdentity{metadata.device, metadata.inode} != selected.identity)
        return base::fail(base::ErrorKind::not_found, std::string(file_no_longer_available));
    return metadata;
}

std::string metadata_json(const LocalFileMetadata& metadata, std::string_view extra) {
    base::JsonRecord record;
    record.reserve(extra.size() + 256)
        .text("path", metadata.path)
        .text("name", metadata.name)
        .text("mediaType", metadata.media_type)
        .unsigned_integer("size", metadata.size)
        .unsigned_integer("lastModified", metadata.last_modified);
    std::string text = record.finish();
    // The record ends in a brace, which is taken off and set again after the added member:
    // {"size":5} with "content":"x" becomes {"size":5,"content":"x"}. Nothing is escaped here, so
    // the extra text must already be valid JSON members.
    if (!extra.empty()) {
        text.pop_back(); // the closing brace
        text += ',';
        text += extra;
        text += '}';
    }
    return text;
}

base::Result<base::UniqueFd> open_checked(const std::string& canonical_path,
                                          const LocalFileMetadata& metadata,
                                          struct stat* opened_status) {
    // Looked at first, then opened: whatever sits at the path by now is opened only when it is
    // the regular file that was checked.
    const base::UniqueFd handle = KESH_TRY(base::open_without_links(canonical_path, O_PATH));
    struct stat local_status {};
    // The status goes straight into the caller's structure when one is given, so the caller can
    // stamp the file with the same values that are checked below.
    struct stat& status = opened_status ? *opened_status : local_status;
    if (::fstat(handle.get(), &status) != 0)
        return base::last_os_error();
    if (status.st_dev != metadata.device || status.st_ino != metadata.inode)
        return base::os_error(ESTALE);
    // The file is opened for reading from the checked handle, not from the path again, so a swap
    // at the path after the check has no effect.
    return base::reopen_regular(handle.get(), read_flags);
}

base::Result<std::string> get_local_file_metadata(std::string_view path,
                                                  const SelectedLocalFiles& grants) {
    const SelectedFile selected = KESH_TRY(selected_file(grants, path));
    return metadata_json(KESH_TRY(picked_file_metadata(std::string(path), selected)));
}

base::Result<OpenedLocalFile> open_local_file(std::string_view path, ReadMode mode,
                                              const SelectedLocalFiles& grants) {
    const SelectedFile selected = KESH_TRY(selected_file(grants, path));
    LocalFileMetadata metadata = KESH_TRY(picked_file_metadata(std::string(path), selected));
    // Refuses a file that is too large before it is opened for reading; take_stamp repeats the
    // check with the size found at the open.
    if (metadata.size > (mode == ReadMode::preview ? preview_limit : full_read_limit))
        return too_large_for(mode);
    if (mode == ReadMode::whole) {
        // The hook is copied and called without the lock, so it may take its time or set another
        // hook without a deadlock. It runs between the metadata check and the open, and a file it
        // replaces in that gap is caught by open_checked.
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(whole_read_hook_mutex);
            hook = whole_read_hook;
        }
        if (hook)
            hook(selected.canonical_path);
    }
    struct stat status {};
    auto file = open_checked(selected.canonical_path, metadata, &status);
    // A preview reports any failure to open as the file being gone; a whole read keeps the actual
    // cause.
    if (!file) {
        if (mode == ReadMode::preview)
            return base::fail(base::ErrorKind::not_found, std::string(file_no_longer_available));
        return whole_read_error(std::move(file).take_error());
    }
    OpenedLocalFile opened{std::move(metadata), std::move(*file), {}};
    // The record answered with the content is that of the file opened, as it was at its open.
    KESH_TRY(take_stamp(opened, stamp_from(status), mode));
    return opened;
}

bool FileStamp::operator==(const FileStamp& other) const {
    const auto same_time = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // The change time is compared as well because a program can set the modification time back
    // after a write, while the system sets the change time itself.
    return device == other.device && inode == other.inode && size == other.size &&
           same_time(modified, other.modified) && same_time(changed, other.changed);
}

base::Result<FileStamp> stamp_of(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return base::last_os_error();
    return stamp_from(status);
}

base::Error kept_changing(ReadMode mode) {
    if (mode == ReadMode::preview)
        return base::fail(base::ErrorKind::os, std::string(could_not_read_file) +
                                                   ": it kept changing while it was read");
    return whole_read_error(
        base::fail(base::ErrorKind::os, "the file kept changing while it was read"));
}

// False means that the file changed, and an error only that its status could not be taken. The
// byte count is compared when it is given: 8 bytes read from a file stamped with 10 is a change
// even if all the times match.
base::Result<bool> unchanged_since_stamp(const OpenedLocalFile& opened, ReadMode mode,
                                         std::optional<std::uint64_t> bytes_read) {
    auto now = stamp_of(opened.file.get());
    if (!now)
        return read_failure(mode, std::move(now).take_error());
    return *now == opened.stamp &&
           (!bytes_read || *bytes_read == static_cast<std::uint64_t>(opened.stamp.size));
}

base::Result<void> restamp_for_reading_again(OpenedLocalFile& opened, ReadMode mode) {
    auto stamp = stamp_of(opened.file.get());
    if (!stamp)
        return read_failure(mode, std::move(stamp).take_error());
    // The new stamp is taken before the file is read again, so a write during the next pass shows
    // up as a difference from it. The limit applies anew, and a file that has outgrown it ends the
    // read here.
    KESH_TRY(take_stamp(opened, *stamp, mode));
    // The pass before left the offset at the end; without the rewind the next one would read
    // nothing.
    if (::lseek(opened.file.get(), 0, SEEK_SET) != 0)
        return read_failure(mode, base::last_os_error());
    return {};
}

LocalFileAnswer::LocalFileAnswer(const LocalFileMetadata& metadata, ReadMode mode)
    : m_limit(mode == ReadMode::preview ? preview_limit : full_read_limit), m_mode(mode) {
    // The answer is built in place: the metadata's members, then the Base64 straight from the
    // file, then the closing quote and brace; sized once, from the status query's size.
    m_text = metadata_json(metadata);
    m_text.pop_back();
    m_text += ",\"base64\":\"";
    // Reserving up front spares a large answer from being copied as it grows. The size is capped
    // at the limit, beyond which append refuses bytes anyway.
    m_text.reserve(m_text.size() + base::base64_encoded_size(std::min(metadata.size, m_limit)) + 2);
}

LocalFileAnswer& LocalFileAnswer::operator=(LocalFileAnswer&& other) noexcept {
    // Assigning an answer to itself must not release the pages of the text it is about to keep.
    if (this != &other) {
        // Done before the move, after which this object may no longer hold the old buffer. The
        // added 1 is the string's terminating NUL.
        base::release_pages(m_text.data(), m_text.capacity() + 1);
        m_text = std::move(other.m_text);
        m_total = other.m_total;
        m_limit = other.m_limit;
        m_mode = other.m_mode;
    }
    return *this;
}

LocalFileAnswer::~LocalFileAnswer() {
    // Empty once finished: its text went on to the page.
    base::release_pages(m_text.data(), m_text.capacity() + 1);
}

base::Result<void> LocalFileAnswer::append(const std::uint8_t* bytes, std::size_t size) {
    // Counted and checked before encoding, so the bytes that would pass the limit never reach the
    // text.
    m_total += size;
    if (m_total > m_limit) // it grew since its status was taken
        return too_large_for(m_mode);
    base::base64_append(m_text, bytes, size);
    return {};
}

std::string LocalFileAnswer::finish() && {
    m_text += "\"}";
    // Without the move the whole text would be copied, since a member is not moved from
    // automatically on return. The object is used up afterwards, which the && on the method makes
    // visible at the call.
    return std::move(m_text);
}

// A preview gives one fixed message and drops the cause; a whole read passes the cause on behind
// its prefix.
base::Error read_failure(ReadMode mode, base::Error cause) {
    if (mode == ReadMode::preview)
        return base::fail(base::ErrorKind::os, std::string(could_not_read_file));
    return whole_read_error(std::move(cause));
}

// Owns the opened file for all attempts, so each one reads the same file even if the path is
// replaced meanwhile.
base::Result<std::string> read_opened_local_file(OpenedLocalFile opened, ReadMode mode) {
    std::vector<std::uint8_t> buffer(read_piece);
    for (int attempt = 1;; ++attempt) {
        // Each attempt starts a new answer, so nothing read from an earlier state of the file is
        // mixed in, and the metadata in it is that of the latest stamp.
        LocalFileAnswer answer(opened.metadata, mode);
        while (true) {
            auto filled = base::read_full(opened.file.get(), reinterpret_cast<char*>(buffer.data()),
                                          buffer.size());
            if (!filled)
                return read_failure(mode, std::move(filled).take_error());
            KESH_TRY(answer.append(buffer.data(), *filled));
            // A piece that does not fill the buffer marks the end of the file. A file of exactly
            // one buffer takes a second read, which gives zero bytes.
            if (*filled < buffer.size())
                break;
        }
        if (KESH_TRY(unchanged_since_stamp(opened, mode, answer.bytes_read())))
            return std::move(answer).finish();
        // Attempts count from 1, so the file is read at most read_attempts times, with no new
        // stamp after the last.
        if (attempt == read_attempts)
            return kept_changing(mode);
        KESH_TRY(restamp_for_reading_again(opened, mode));
    }
}

base::Result<std::string> read_local_file_data(std::string_view path, ReadMode mode,
                                               const SelectedLocalFiles& grants) {
    return read_opened_local_file(KESH_TRY(open_local_file(path, mode, grants)), mode);
}

void set_whole_read_hook(std::function<void(const std::string&)> hook) {
    // An empty function removes the hook. A read that copied the old one before this call may
    // still run it afterwards.
    std::lock_guard lock(whole_read_hook_mutex);
    whole_read_hook = std::move(hook);
}

} // namespace local_files
