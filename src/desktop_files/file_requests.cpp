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
#include "base/json_text.h"
#include "base/os_error.h"
#include "desktop_files/file_write.h"
#include "text/stream_utf8.h"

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

// ---- Reading -----------------------------------------------------------------------------------

base::Result<struct stat> metadata(const std::string& path) {
    KESH_TRY_VOID(check_no_nul_byte(path));
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return base::last_os_error();
    return status;
}

// Read-only opens never wait: a FIFO swapped in after the metadata check must not hold the
// request, and a terminal never becomes the controlling one.
base::Result<base::UniqueFd> open_for_reading(const std::string& path) {
    KESH_TRY_VOID(check_no_nul_byte(path));
    return base::open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, base::FollowLinks::yes);
}

base::Result<std::size_t> read_some(int descriptor, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, size);
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return base::last_os_error();
    }
}

// Lines through one 8 KiB buffer. Only the part of a line that may still be answered is kept;
// the rest is consumed to find the next line, so memory follows the limits, never the file.
class LineReader {
public:
    explicit LineReader(int descriptor) : m_descriptor(descriptor) {}

    // Reads the next line (through its '\n', or to the end of the file) and keeps its first
    // `keep` bytes in `kept`. Answers the line's whole length: 0 at the end of the file.
    base::Result<std::uint64_t> next_line(std::string& kept, std::size_t keep) {
        kept.clear();
        std::uint64_t length = 0;
        for (;;) {
            if (m_start == m_end) {
                m_start = 0;
                m_end = KESH_TRY(read_some(m_descriptor, m_buffer, sizeof m_buffer));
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
            if (newline)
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
        const stream_utf8::LossyPiece piece = stream_utf8::next_lossy_piece(taken);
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
            if (limit - content.size() < stream_utf8::replacement_character.size())
                return Appended::truncated;
            content.append(stream_utf8::replacement_character);
        }
        taken.remove_prefix(piece.valid.size() + piece.invalid_length);
    }
    return Appended::whole_line;
}

struct ReadText {
    std::string content;
    bool truncated = false;
};

base::Result<ReadText> read_lines(const std::string& path, std::uint64_t start, std::int64_t end,
                                  std::uint64_t max_result) {
    auto file = open_for_reading(path);
    if (!file)
        return base::with_prefix("Open error: ", std::move(file).take_error());
    LineReader reader(file->get());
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
        auto length = reader.next_line(kept, keep);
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

base::Result<std::string> handle_file_read(const json& request) {
    const Fields fields(request);
    const std::string path = KESH_TRY(fields.required_text("path"));
    const std::uint64_t start = KESH_TRY(fields.optional_unsigned("range_start")).value_or(0);
    const std::int64_t end = KESH_TRY(fields.optional_signed("range_end")).value_or(-1);
    const std::uint64_t max_full =
        KESH_TRY(fields.optional_unsigned("max_full_bytes")).value_or(default_max_full_bytes);
    const std::uint64_t max_result =
        KESH_TRY(fields.optional_unsigned("max_result_bytes")).value_or(default_max_result_bytes);

    auto status = metadata(path);
    if (!status)
        return base::with_prefix("Metadata error: ", std::move(status).take_error());
    if (!S_ISREG(status->st_mode))
        return base::fail(base::ErrorKind::invalid_input, "Selected path is not a file");
    const auto size = static_cast<std::uint64_t>(status->st_size);

    std::uint64_t total_lines = 0;
    if (start == 0 || size <= max_full)
        total_lines = KESH_TRY(count_file_lines(path, size));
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
    const ReadText text = KESH_TRY(read_lines(path, start, end, max_result));
    return read_answer(path, size, start == 0 ? 1 : start, total_lines, text);
}

// ---- Stat, list, remove
// --------------------------------------------------------------------------

base::Result<std::string> handle_file_stat(const json& request) {
    const std::string path = KESH_TRY(Fields(request).required_text("path"));
    base::JsonRecord record;
    auto status = metadata(path);
    if (!status) {
        // Only "nothing there" is an answer; ENOTDIR below a regular file is a fault.
        if (status.error_kind() == base::ErrorKind::os &&
            status.failure().os_error_number == ENOENT)
            return record.text("kind", "missing").text("path", path).finish();
        return base::with_prefix("Metadata error: ", std::move(status).take_error());
    }
    if (!S_ISREG(status->st_mode))
        return record.text("kind", "not_file").text("path", path).finish();
    return record.text("kind", "file")
        .text("path", path)
        .unsigned_integer("sizeBytes", static_cast<std::uint64_t>(status->st_size))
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

base::Result<std::string> handle_file_list(const json& request) {
    const std::string path = KESH_TRY(Fields(request).required_text("path"));
    auto opened = [&]() -> base::Result<Directory> {
        KESH_TRY_VOID(check_no_nul_byte(path));
        auto descriptor =
            KESH_TRY(base::open_file(path, O_RDONLY | O_DIRECTORY, base::FollowLinks::yes));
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
        base::append_json_string(answer, stream_utf8::decode_lossy(entry->d_name));
        answer += '}';
    }
    answer += ']';
    return answer;
}

// Removes the directory `name` below `parent` with everything in it, never following a link:
// each directory is opened below the handle of its parent with O_NOFOLLOW, and a link, to a
// directory or not, is unlinked like a file. Iterative, so a deep tree cannot exhaust the stack.
base::Result<void> remove_tree_below(int parent, const std::string& name) {
    struct Level {
        Directory stream;
        std::string name; // in the directory one level up (in `parent` for the first)
        int passes = 0;
    };
    const auto open_level = [](int at, const std::string& entry) -> base::Result<Directory> {
        const int descriptor =
            openat(at, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            return base::last_os_error();
        return open_directory_stream(base::UniqueFd(descriptor));
    };
    std::vector<Level> levels;
    levels.push_back({KESH_TRY(open_level(parent, name)), name, 0});
    while (!levels.empty()) {
        DIR* directory = levels.back().stream.get();
        errno = 0;
        const dirent* entry = readdir(directory);
        if (!entry) {
            if (errno != 0)
                return base::last_os_error();
            Level& finished = levels.back();
            const int at =
                levels.size() == 1 ? parent : dirfd(levels[levels.size() - 2].stream.get());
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
                levels.push_back({std::move(*below), child, 0});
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

base::Result<void> remove_path(const std::string& path) {
    KESH_TRY_VOID(check_no_nul_byte(path));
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
    struct stat own {};
    if (fstatat(parent.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
        return base::last_os_error();
    if (!S_ISDIR(own.st_mode)) {
        if (unlinkat(parent.get(), name.c_str(), 0) != 0)
            return base::last_os_error();
        return base::ok();
    }
    return remove_tree_below(parent.get(), name);
}

base::Result<std::string> handle_file_remove(const json& request, update_safety::UpdateGate& gate) {
    // Before anything else, and held until the removal ends.
    const update_safety::Operation operation = KESH_TRY(gate.take_operation());
    const std::string path = KESH_TRY(Fields(request).required_text("path"));
    if (auto removed = remove_path(path); !removed)
        return base::with_prefix("Remove error: ", std::move(removed).take_error());
    return std::string(R"({"ok":true})");
}

base::Result<std::string> handle_write(const json& request, WriteMode mode,
                                       const EngineServices& services) {
    const Fields fields(request);
    const std::string path = KESH_TRY(fields.required_text("path"));
    std::string content = KESH_TRY(fields.required_text("content"));
    const bool is_base64 = KESH_TRY(fields.flag("is_base64"));
    const std::optional<std::string> allowed_root = KESH_TRY(fields.optional_text("allowed_root"));
    if (is_base64) {
        auto decoded = base::base64_decode(content);
        if (!decoded)
            return base::with_prefix("Base64 decode error: ", std::move(decoded).take_error());
        content.assign(decoded->begin(), decoded->end());
    }
    KESH_TRY_VOID(
        write_desktop_file(path, allowed_root, content, mode, *services.gate, services.resolution));
    return std::string(R"({"ok":true})");
}

} // namespace

base::Result<std::uint64_t> count_file_lines(std::string_view path, std::uint64_t size) {
    if (size == 0)
        return std::uint64_t{0};
    auto file = open_for_reading(std::string(path));
    if (!file)
        return base::with_prefix("Open error: ", std::move(file).take_error());
    constexpr std::size_t chunk = 65'536;
    const auto buffer = std::make_unique<char[]>(chunk);
    std::uint64_t lines = 0;
    char last = 0;
    for (;;) {
        auto count = read_some(file->get(), buffer.get(), chunk);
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

base::Result<std::string> dispatch_desktop_file_request(const json& request,
                                                        const EngineServices& services) {
    const json* type = nullptr;
    if (request.is_object())
        if (auto found = request.find("type"); found != request.end() && found->is_string())
            type = &*found;
    if (!type)
        return base::fail(base::ErrorKind::invalid_input, "Zozivud file request is missing a type");
    const auto& name = type->get_ref<const std::string&>();
    if (name == "file_stat")
        return handle_file_stat(request);
    if (name == "file_read")
        return handle_file_read(request);
    if (name == "file_write")
        return handle_write(request, WriteMode::replace, services);
    if (name == "file_append")
        return handle_write(request, WriteMode::append, services);
    if (name == "file_remove")
        return handle_file_remove(request, *services.gate);
    if (name == "file_list")
        return handle_file_list(request);
    return base::fail(base::ErrorKind::invalid_input,
                      "Unsupported desktop file request type: " + name);
}

} // namespace desktop_files
