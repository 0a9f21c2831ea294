#include "desktop_files/file_requests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/descriptor.h"
#include "base/file.h"
#include "base/json_text.h"
#include "base/os_error.h"
#include "base/unicode_text.h"
#include "desktop_files/file_write.h"

namespace desktop_files {
namespace {

using nlohmann::json;

// ---- Typed request fields ----------------------------------------------------------------------

std::string describe(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    default:
        return value.dump();
    }
}

base::Error invalid_json(std::string cause) {
    return base::fail(base::ErrorKind::invalid_input, "Invalid JSON: " + std::move(cause));
}

base::Error wrong_type(std::string_view key, std::string_view expected, const json& found) {
    return invalid_json("invalid type for field `" + std::string(key) + "`: expected " +
                        std::string(expected) + ", found " + describe(found));
}

// A record's fields read from the request object. A JSON null counts as absent; a required
// field that is absent fails, as does any field of the wrong JSON type.
class Fields {
public:
    explicit Fields(const json& request) : m_request(request) {}

    base::Result<std::string> required_text(const char* key) const {
        const json* value = find(key);
        if (!value)
            return invalid_json("missing field `" + std::string(key) + "`");
        if (!value->is_string())
            return wrong_type(key, "a string", *value);
        return value->get<std::string>();
    }

    base::Result<std::optional<std::string>> optional_text(const char* key) const {
        const json* value = find(key);
        if (!value)
            return std::optional<std::string>();
        if (!value->is_string())
            return wrong_type(key, "a string", *value);
        return std::optional(value->get<std::string>());
    }

    base::Result<bool> flag(const char* key) const {
        const json* value = find(key);
        if (!value)
            return false;
        if (!value->is_boolean())
            return wrong_type(key, "a boolean", *value);
        return value->get<bool>();
    }

    // Only an integer literal fits: negatives, fractions and exponents (1e3) are refused.
    base::Result<std::optional<std::uint64_t>> optional_unsigned(const char* key) const {
        const json* value = find(key);
        if (!value)
            return std::optional<std::uint64_t>();
        // A value built in code rather than parsed may hold a non-negative signed integer.
        const bool fits = value->is_number_unsigned() ||
                          (value->is_number_integer() && value->get<std::int64_t>() >= 0);
        if (!fits)
            return wrong_type(key, "an unsigned 64-bit integer", *value);
        return std::optional(value->get<std::uint64_t>());
    }

    base::Result<std::optional<std::int64_t>> optional_signed(const char* key) const {
        const json* value = find(key);
        if (!value)
            return std::optional<std::int64_t>();
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return wrong_type(key, "a signed 64-bit integer", *value);
            return std::optional(static_cast<std::int64_t>(number));
        }
        if (!value->is_number_integer())
            return wrong_type(key, "a signed 64-bit integer", *value);
        return std::optional(value->get<std::int64_t>());
    }

private:
    const json* find(const char* key) const {
        auto found = m_request.find(key);
        if (found == m_request.end() || found->is_null())
            return nullptr;
        return &*found;
    }

    const json& m_request;
};

base::Result<FileRequestType> read_request_type(const json& request) {
    const json* type = nullptr;
    if (request.is_object())
        if (auto found = request.find("type"); found != request.end() && found->is_string())
            type = &*found;
    if (!type)
        return base::fail(base::ErrorKind::invalid_input, "Zozivud file request is missing a type");
    const auto& name = type->get_ref<const std::string&>();
    if (name == "file_stat")
        return FileRequestType::stat;
    if (name == "file_read")
        return FileRequestType::read;
    if (name == "file_write")
        return FileRequestType::write;
    if (name == "file_append")
        return FileRequestType::append;
    if (name == "file_remove")
        return FileRequestType::remove;
    if (name == "file_list")
        return FileRequestType::list;
    return base::fail(base::ErrorKind::invalid_input,
                      "Unsupported desktop file request type: " + name);
}

// The fields of a type, in the order whose first refusal the page is shown.
base::Result<void> read_fields(const Fields& fields, FileRequest& typed) {
    typed.path = KESH_TRY(fields.required_text("path"));
    switch (typed.type) {
    case FileRequestType::read:
        typed.range_start = KESH_TRY(fields.optional_unsigned("range_start")).value_or(0);
        typed.range_end = KESH_TRY(fields.optional_signed("range_end")).value_or(-1);
        typed.max_full_bytes =
            KESH_TRY(fields.optional_unsigned("max_full_bytes")).value_or(default_max_full_bytes);
        typed.max_result_bytes = KESH_TRY(fields.optional_unsigned("max_result_bytes"))
                                     .value_or(default_max_result_bytes);
        break;
    case FileRequestType::write:
    case FileRequestType::append: {
        typed.content = KESH_TRY(fields.required_text("content"));
        const bool is_base64 = KESH_TRY(fields.flag("is_base64"));
        typed.allowed_root = KESH_TRY(fields.optional_text("allowed_root"));
        if (is_base64) {
            auto decoded = base::base64_decode(typed.content);
            if (!decoded)
                return base::with_prefix("Base64 decode error: ", std::move(decoded).take_error());
            typed.content.assign(decoded->begin(), decoded->end());
        }
        return base::ok();
    }
    case FileRequestType::stat:
    case FileRequestType::remove:
    case FileRequestType::list:
        break;
    }
    typed.allowed_root = KESH_TRY(fields.optional_text("allowed_root"));
    return base::ok();
}

// ---- Reading -----------------------------------------------------------------------------------

// What a request's path names, looked at through a handle that opens nothing (O_PATH: no
// permission asked of the file, nothing that could wait or act), with its status.
struct Located {
    base::UniqueFd handle;
    struct stat status {};
};

// Where a request's path is looked up. A path that begins with the request's project folder
// resolves below an open handle of the folder, so that no link, of any type of request, leads
// out of it, and one that climbs out of it by a ".." is refused as a confined write refuses it;
// any other path (the folder itself too) is used as it stands, links followed.
class Target {
public:
    static base::Result<Target> of(const FileRequest& request, base::Resolution resolution) {
        Target target(request.path, resolution);
        if (!names_project_folder(request.allowed_root))
            return target;
        PathInRoot placed = place_in_root(request.path, *request.allowed_root);
        if (placed.placement == RootPlacement::climbing)
            return base::fail(base::ErrorKind::refused,
                              std::string(outside_root_prefix) + request.path);
        if (placed.placement == RootPlacement::inside) {
            target.m_below_root = std::move(placed.below);
            target.m_root = *request.allowed_root;
        }
        return target;
    }

    const std::string& path() const { return m_path; }

    // Opens the target, following links (below the root when it has one).
    base::Result<base::UniqueFd> open(int flags) const {
        KESH_TRY_VOID(base::check_no_nul_byte(m_path));
        if (!m_below_root)
            return base::open_file(m_path, flags, base::FollowLinks::yes);
        const base::UniqueFd root = KESH_TRY(base::open_directory(m_root));
        return base::open_beneath(root.get(), *m_below_root, flags, 0, base::Links::follow,
                                  m_resolution);
    }

    // What the path names, following links.
    base::Result<Located> look() const {
        Located located{KESH_TRY(open(O_PATH))};
        if (::fstat(located.handle.get(), &located.status) != 0)
            return base::last_os_error();
        return located;
    }

    // The directory the target lies in, opened below the root, and the target's own name; only
    // for a target below a root.
    const std::optional<std::vector<std::string>>& below_root() const { return m_below_root; }
    base::Result<base::UniqueFd> open_parent_below_root() const {
        const base::UniqueFd root = KESH_TRY(base::open_directory(m_root));
        const std::vector<std::string> parent(m_below_root->begin(), m_below_root->end() - 1);
        return base::open_beneath(root.get(), parent, O_PATH | O_DIRECTORY, 0, base::Links::follow,
                                  m_resolution);
    }

private:
    Target(std::string path, base::Resolution resolution)
        : m_path(std::move(path)), m_resolution(resolution) {}

    std::string m_path;
    std::optional<std::vector<std::string>> m_below_root;
    std::string m_root;
    base::Resolution m_resolution;
};

// Lines through one 8 KiB buffer. Only the part of a line that may still be answered is kept;
// the rest is consumed to find the next line, so memory follows the limits, never the file.
class LineReader {
public:
    explicit LineReader(int descriptor) : m_descriptor(descriptor) {}

    // Reads the next line (through its '\n', or to the end of the file) and keeps its first
    // `keep` bytes in `kept`. Answers the line's whole length: 0 at the end of the file. With
    // Consume::until_kept the reading stops as soon as the line is known to be longer than
    // `keep` (the answer is then only more than `keep`): a line cut there ends the reading, so
    // the rest of it, however long, is never read.
    enum class Consume { whole_line, until_kept };
    base::Result<std::uint64_t> next_line(std::string& kept, std::size_t keep, Consume consume) {
        kept.clear();
        std::uint64_t length = 0;
        for (;;) {
            if (m_start == m_end) {
                m_start = 0;
                m_end = KESH_TRY(base::read_some(m_descriptor, m_buffer, sizeof m_buffer));
                if (m_end == 0)
                    return length;
            }
            const char* begin = m_buffer + m_start;
            const std::size_t available = m_end - m_start;
            const void* newline = std::memchr(begin, '\n', available);
            const std::size_t piece =
                newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1
                        : available;
            if (kept.size() < keep)
                kept.append(begin, std::min(piece, keep - kept.size()));
            length += piece;
            m_start += piece;
            if (newline || (consume == Consume::until_kept && length > keep))
                return length;
        }
    }

private:
    int m_descriptor;
    char m_buffer[8192];
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

// What step of appending a line ended the reading.
enum class Appended { whole_line, truncated };

// Appends the taken bytes of one line as lossy UTF-8 within `limit` bytes of content; never
// splits a character, and a U+FFFD goes in only where all three of its bytes fit. A character
// cut off at the end of the taken bytes decodes as invalid, but only once the content is full,
// so it never becomes a U+FFFD.
Appended append_line(std::string& content, std::string_view taken, std::uint64_t limit) {
    while (!taken.empty()) {
        const base::Utf8LossyPiece piece = base::next_utf8_lossy_piece(taken);
        const std::uint64_t free = limit - content.size();
        if (piece.valid.size() > free) {
            std::size_t fits = static_cast<std::size_t>(free);
            // Back to the start of the character that would be cut.
            while (fits > 0 && (static_cast<unsigned char>(piece.valid[fits]) & 0xC0) == 0x80)
                --fits;
            content.append(piece.valid.substr(0, fits));
            return Appended::truncated;
        }
        content.append(piece.valid);
        if (piece.invalid_length > 0) {
            if (limit - content.size() < base::utf8_replacement_character.size())
                return Appended::truncated;
            content.append(base::utf8_replacement_character);
        }
        taken.remove_prefix(piece.valid.size() + piece.invalid_length);
    }
    return Appended::whole_line;
}

struct ReadText {
    std::string content;
    bool truncated = false;
};

base::Result<ReadText> read_lines(int descriptor, std::uint64_t start, std::int64_t end,
                                  std::uint64_t max_result) {
    LineReader reader(descriptor);
    ReadText text;
    std::string kept;
    const auto last_line = static_cast<std::uint64_t>(end); // -1 never stops the reading
    for (std::uint64_t line_number = 1;; ++line_number) {
        const bool skipped = line_number < start;
        std::size_t keep = 0;
        if (!skipped && text.content.size() < max_result) {
            const std::uint64_t free = max_result - text.content.size();
            keep = static_cast<std::size_t>(
                       std::min<std::uint64_t>(free, std::numeric_limits<std::size_t>::max() - 3)) +
                   3;
        }
        // A skipped line is consumed whole, at the speed of the search for its end, and nothing
        // of it is kept.
        auto length = reader.next_line(kept, keep,
                                       skipped ? LineReader::Consume::whole_line
                                               : LineReader::Consume::until_kept);
        if (!length)
            return base::with_prefix("Read error: ", std::move(length).take_error());
        if (*length == 0)
            break;
        if (skipped)
            continue;
        if (start != 0 && line_number > last_line)
            break;
        if (text.content.size() >= max_result) {
            text.truncated = true;
            break;
        }
        if (append_line(text.content, kept, max_result) == Appended::truncated ||
            kept.size() < *length) {
            text.truncated = true;
            break;
        }
    }
    return text;
}

std::string read_answer(const std::string& path, std::uint64_t size, std::uint64_t start_line,
                        std::uint64_t total_lines, const ReadText& text) {
    base::JsonRecord record;
    record.reserve(text.content.size() + path.size() + 128);
    record.valid_utf8_text("content", text.content)
        .text("path", path)
        .unsigned_integer("sizeBytes", size)
        .unsigned_integer("startLine", start_line)
        .unsigned_integer("totalLines", total_lines)
        .boolean("truncated", text.truncated);
    return record.finish();
}

// The line count of an open regular file, read from its current offset to its end.
base::Result<std::uint64_t> count_lines_of(int descriptor) {
    constexpr std::size_t chunk = 65'536;
    const auto buffer = std::make_unique<char[]>(chunk);
    std::uint64_t lines = 0;
    char last = 0;
    for (;;) {
        auto count = base::read_some(descriptor, buffer.get(), chunk);
        if (!count)
            return base::with_prefix("Read error: ", std::move(count).take_error());
        if (*count == 0)
            break;
        lines += static_cast<std::uint64_t>(std::count(buffer.get(), buffer.get() + *count, '\n'));
        last = buffer[*count - 1];
    }
    if (last != '\n')
        ++lines;
    return lines;
}

base::Result<std::string> handle_file_read(const FileRequest& request,
                                           base::Resolution resolution) {
    const std::string& path = request.path;
    const std::uint64_t start = request.range_start;
    const std::int64_t end = request.range_end;
    const std::uint64_t max_full = request.max_full_bytes;
    const std::uint64_t max_result = request.max_result_bytes;
    const Target target = KESH_TRY(Target::of(request, resolution));

    auto located = target.look();
    if (!located)
        return base::with_prefix("Metadata error: ", std::move(located).take_error());
    if (!S_ISREG(located->status.st_mode))
        return base::fail(base::ErrorKind::invalid_input, "Selected path is not a file");
    const auto size = static_cast<std::uint64_t>(located->status.st_size);

    // One descriptor serves the count and the reading, and it is the very file that was checked:
    // a FIFO or a device put at the path since then is never opened (so never waited on, nor
    // read without end), and a terminal never becomes the controlling one.
    base::UniqueFd file;
    const auto open_file = [&]() -> base::Result<void> {
        auto opened = base::reopen_regular(located->handle.get(), O_RDONLY);
        if (!opened)
            return base::with_prefix("Open error: ", std::move(opened).take_error());
        file = std::move(*opened);
        return base::ok();
    };
    std::uint64_t total_lines = 0;
    if (start == 0 || size <= max_full) {
        if (size != 0) {
            KESH_TRY_VOID(open_file());
            total_lines = KESH_TRY(count_lines_of(file.get()));
            if (::lseek(file.get(), 0, SEEK_SET) != 0)
                return base::with_prefix("Read error: ", base::last_os_error());
        }
    }
    if (start == 0 && size > max_full) {
        base::JsonRecord record;
        return record.text("path", path)
            .unsigned_integer("sizeBytes", size)
            .boolean("tooLarge", true)
            .unsigned_integer("totalLines", total_lines)
            .finish();
    }
    if (start != 0 && size <= max_full) {
        if (end != -1 && end < static_cast<std::int64_t>(start))
            return base::fail(base::ErrorKind::invalid_input,
                              "Invalid range: start_line (" + std::to_string(start) +
                                  ") cannot be greater than end_line (" + std::to_string(end) +
                                  ").");
        if (start > total_lines)
            return base::fail(base::ErrorKind::invalid_input,
                              "Invalid start_line: " + std::to_string(start) + ". File has " +
                                  std::to_string(total_lines) + " lines (1-indexed).");
        if (end != -1 && static_cast<std::uint64_t>(end) > total_lines)
            return base::fail(base::ErrorKind::invalid_input,
                              "Invalid end_line: " + std::to_string(end) + ". File has " +
                                  std::to_string(total_lines) + " lines (1-indexed).");
    }
    if (!file)
        KESH_TRY_VOID(open_file());
    auto text = read_lines(file.get(), start, end, max_result);
    if (!text)
        return std::move(text).take_error();
    return read_answer(path, size, start == 0 ? 1 : start, total_lines, *text);
}

// ---- Stat, list, remove
// --------------------------------------------------------------------------

base::Result<std::string> handle_file_stat(const FileRequest& request,
                                           base::Resolution resolution) {
    const std::string& path = request.path;
    const Target target = KESH_TRY(Target::of(request, resolution));
    base::JsonRecord record;
    auto located = target.look();
    if (!located) {
        // Only "nothing there" is an answer; ENOTDIR below a regular file is a fault.
        if (located.error_kind() == base::ErrorKind::os &&
            located.failure().os_error_number == ENOENT)
            return record.text("kind", "missing").text("path", path).finish();
        return base::with_prefix("Metadata error: ", std::move(located).take_error());
    }
    if (!S_ISREG(located->status.st_mode))
        return record.text("kind", "not_file").text("path", path).finish();
    return record.text("kind", "file")
        .text("path", path)
        .unsigned_integer("sizeBytes", static_cast<std::uint64_t>(located->status.st_size))
        .finish();
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

base::Result<Directory> open_directory_stream(base::UniqueFd descriptor) {
    DIR* directory = fdopendir(descriptor.get());
    if (!directory)
        return base::last_os_error();
    descriptor.release(); // the stream owns it now
    return Directory(directory);
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

base::Result<std::string> handle_file_list(const FileRequest& request,
                                           base::Resolution resolution) {
    const Target target = KESH_TRY(Target::of(request, resolution));
    auto opened = [&]() -> base::Result<Directory> {
        auto descriptor = KESH_TRY(target.open(O_RDONLY | O_DIRECTORY));
        return open_directory_stream(std::move(descriptor));
    }();
    if (!opened)
        return base::with_prefix("ReadDir error: ", std::move(opened).take_error());
    std::string answer = "[";
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(opened->get());
        if (!entry) {
            if (errno != 0)
                return base::with_prefix("Entry error: ", base::last_os_error());
            break;
        }
        if (is_dot_or_dot_dot(entry->d_name))
            continue;
        if (answer.size() > 1)
            answer += ',';
        answer += "{\"name\":";
        base::append_json_string(answer, base::decode_utf8_lossy(entry->d_name));
        answer += '}';
    }
    answer += ']';
    return answer;
}

// Directory streams a removal holds at most; deeper levels are left closed and opened again on
// the way back up, so a tree deeper than the descriptor limit is removed too, and other threads
// never run out of descriptors meanwhile.
constexpr std::size_t max_open_levels = 16;

// Removes the directory `name` below `parent` with everything in it, never following a link:
// each directory is opened below the handle of its parent with O_NOFOLLOW, and a link, to a
// directory or not, is unlinked like a file. Iterative, so a deep tree cannot exhaust the stack.
base::Result<void> remove_tree_below(int parent, const std::string& name) {
    struct Level {
        Directory stream; // null while closed to bound the descriptors held
        std::string name; // in the directory one level up (in `parent` for the first)
        dev_t device = 0;
        ino_t inode = 0;
        int passes = 0;
    };
    // The directory `entry` below `at`, never through a link, with the identity it has.
    struct Opened {
        base::UniqueFd descriptor;
        struct stat status {};
    };
    const auto open_directory = [](int at, const char* entry) -> base::Result<Opened> {
        Opened opened{
            KESH_TRY(base::open_at(at, entry, O_RDONLY | O_DIRECTORY, base::FollowLinks::no))};
        if (::fstat(opened.descriptor.get(), &opened.status) != 0)
            return base::last_os_error();
        return opened;
    };
    const auto open_level = [&](int at, const std::string& entry) -> base::Result<Level> {
        Opened opened = KESH_TRY(open_directory(at, entry.c_str()));
        Level level;
        level.stream = KESH_TRY(open_directory_stream(std::move(opened.descriptor)));
        level.name = entry;
        level.device = opened.status.st_dev;
        level.inode = opened.status.st_ino;
        return level;
    };
    std::vector<Level> levels;
    std::size_t first_open = 0; // every level below this index is closed
    levels.push_back(KESH_TRY(open_level(parent, name)));
    while (!levels.empty()) {
        DIR* directory = levels.back().stream.get();
        errno = 0;
        const dirent* entry = readdir(directory);
        if (!entry) {
            if (errno != 0)
                return base::last_os_error();
            const std::size_t index = levels.size() - 1;
            int at = parent;
            if (index > 0) {
                Level& up = levels[index - 1];
                if (!up.stream) {
                    // Back through "..", and only into the directory that was left: one moved
                    // meanwhile is not ours to empty.
                    Opened opened = KESH_TRY(open_directory(dirfd(directory), ".."));
                    if (opened.status.st_dev != up.device || opened.status.st_ino != up.inode)
                        return base::os_error(ESTALE);
                    up.stream = KESH_TRY(open_directory_stream(std::move(opened.descriptor)));
                    first_open = index - 1;
                }
                at = dirfd(up.stream.get());
            }
            Level& finished = levels.back();
            if (unlinkat(at, finished.name.c_str(), AT_REMOVEDIR) != 0) {
                // Entries made while we listed (or skipped by a listing changed under it): one
                // more pass, a few times, before giving up.
                if (errno == ENOTEMPTY && finished.passes < 3) {
                    ++finished.passes;
                    rewinddir(directory);
                    continue;
                }
                return base::last_os_error();
            }
            levels.pop_back();
            continue;
        }
        if (is_dot_or_dot_dot(entry->d_name))
            continue;
        const std::string child = entry->d_name;
        const int at = dirfd(directory);
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (fstatat(at, child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                return base::last_os_error();
            is_directory = S_ISDIR(status.st_mode);
        }
        if (is_directory) {
            auto below = open_level(at, child);
            if (below) {
                levels.push_back(std::move(*below));
                if (levels.size() - first_open > max_open_levels)
                    levels[first_open++].stream.reset();
                continue;
            }
            // Swapped for a link or a file since it was listed: removed as what it is now.
            if (below.failure().os_error_number != ENOTDIR &&
                below.failure().os_error_number != ELOOP)
                return std::move(below).take_error();
        }
        if (unlinkat(at, child.c_str(), 0) != 0)
            return base::last_os_error();
    }
    return base::ok();
}

// Removes `name` in the directory `parent`: a directory with everything in it, anything else
// (a link to a directory too) by itself.
base::Result<void> remove_entry(int parent, const std::string& name) {
    KESH_TRY_VOID(base::check_no_nul_byte(name));
    struct stat own {};
    if (fstatat(parent, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
        return base::last_os_error();
    if (!S_ISDIR(own.st_mode)) {
        if (unlinkat(parent, name.c_str(), 0) != 0)
            return base::last_os_error();
        return base::ok();
    }
    return remove_tree_below(parent, name);
}

base::Result<void> remove_path(const Target& target) {
    if (target.below_root()) {
        // Below the root, the directory holding the target is reached without leaving it; the
        // target itself is never followed.
        const base::UniqueFd parent = KESH_TRY(target.open_parent_below_root());
        return remove_entry(parent.get(), target.below_root()->back());
    }
    const std::string& path = target.path();
    KESH_TRY_VOID(base::check_no_nul_byte(path));
    struct stat status {};
    const bool is_directory = ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (!is_directory) {
        if (::unlink(path.c_str()) != 0)
            return base::last_os_error();
        return base::ok();
    }
    // The last component is removed relative to its parent so that a trailing "/" cannot make a
    // link to a directory look like the directory itself.
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    if (name.empty() || name == "." || name == "..")
        return base::os_error(EINVAL);
    const std::string parent_path = slash == std::string_view::npos ? std::string(".")
                                    : slash == 0                    ? std::string("/")
                                                 : std::string(trimmed.substr(0, slash));
    auto parent =
        KESH_TRY(base::open_file(parent_path, O_PATH | O_DIRECTORY, base::FollowLinks::yes));
    return remove_entry(parent.get(), name);
}

// The caller holds the update-gate operation until this returns.
base::Result<std::string> handle_file_remove(const FileRequest& request,
                                             base::Resolution resolution) {
    const Target target = KESH_TRY(Target::of(request, resolution));
    if (auto removed = remove_path(target); !removed)
        return base::with_prefix("Remove error: ", std::move(removed).take_error());
    return std::string(R"({"ok":true})");
}

base::Result<std::string> handle_write(const FileRequest& request, WriteMode mode,
                                       const EngineServices& services) {
    KESH_TRY_VOID(write_desktop_file(request.path, request.allowed_root, request.content, mode,
                                     *services.gate, services.resolution));
    return std::string(R"({"ok":true})");
}

} // namespace

base::Result<std::uint64_t> count_file_lines(std::string_view path, std::uint64_t size) {
    if (size == 0)
        return std::uint64_t{0};
    auto file = [&]() -> base::Result<base::UniqueFd> {
        KESH_TRY_VOID(base::check_no_nul_byte(path));
        return base::open_regular_file(std::string(path), O_RDONLY, base::FollowLinks::yes);
    }();
    if (!file)
        return base::with_prefix("Open error: ", std::move(file).take_error());
    return count_lines_of(file->get());
}

base::Result<FileRequest> read_desktop_file_request(const json& request) {
    FileRequest typed;
    typed.type = KESH_TRY(read_request_type(request));
    KESH_TRY_VOID(read_fields(Fields(request), typed));
    return typed;
}

base::Result<std::string> dispatch_desktop_file_request(const json& request,
                                                        const EngineServices& services) {
    const FileRequestType type = KESH_TRY(read_request_type(request));
    // A removal takes the operation before anything else, even before its fields are judged,
    // and holds it until the removal ends.
    std::optional<update::Operation> removal;
    if (type == FileRequestType::remove)
        removal.emplace(KESH_TRY(services.gate->take_operation()));
    const FileRequest typed = KESH_TRY(read_desktop_file_request(request));
    switch (typed.type) {
    case FileRequestType::stat:
        return handle_file_stat(typed, services.resolution);
    case FileRequestType::read:
        return handle_file_read(typed, services.resolution);
    case FileRequestType::write:
        return handle_write(typed, WriteMode::replace, services);
    case FileRequestType::append:
        return handle_write(typed, WriteMode::append, services);
    case FileRequestType::remove:
        return handle_file_remove(typed, services.resolution);
    case FileRequestType::list:
        return handle_file_list(typed, services.resolution);
    }
    return base::fail(base::ErrorKind::invalid_input, "Unsupported desktop file request type");
}

} // namespace desktop_files
