#include "environment_identity/environment_identity.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/uuid.h"

namespace environment_identity {
namespace {

// Decodes the UTF-8 sequence at `text[index]`; nullopt when it is not well formed.
std::optional<char32_t> decode_at(std::string_view text, std::size_t index, std::size_t& length) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(index);
    char32_t value = lead;
    char32_t minimum = 0;
    length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else if (lead >= 0x80) {
        return std::nullopt;
    }
    if (index + length > text.size())
        return std::nullopt;
    for (std::size_t offset = 1; offset < length; ++offset) {
        unsigned char continuation = byte(index + offset);
        if ((continuation & 0xC0) != 0x80)
            return std::nullopt;
        value = value << 6 | (continuation & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return value;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t index = 0, length = 0; index < text.size(); index += length)
        if (!decode_at(text, index, length))
            return false;
    return true;
}

// Unicode White_Space.
bool is_white_space(char32_t code_point) {
    return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
           code_point == 0xA0 || code_point == 0x1680 ||
           (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
           code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && is_white_space(*decode_at(text, 0, length)))
        text.remove_prefix(length);
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_white_space(*decode_at(text, start, length)))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

base::Result<std::string> read_file(const std::filesystem::path& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return base::last_os_error();
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            ::close(descriptor);
            return base::os_error(error);
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return content;
}

} // namespace

base::Result<std::string> read_id(const std::filesystem::path& path) {
    std::string content = KESH_TRY(read_file(path));
    if (!valid_utf8(content))
        return base::fail("stream did not contain valid UTF-8");
    base::Uuid id = KESH_TRY(base::Uuid::parse(trim(content)));
    if (id.version() != 4)
        return base::fail("Invalid environment identity version");
    return id.hyphenated();
}

base::Result<std::string> get_environment_id(const std::filesystem::path& data_directory) {
    std::error_code error;
    std::filesystem::create_directories(data_directory, error);
    if (error)
        return base::os_error(error.value());

    std::filesystem::path path = data_directory / file_name;
    struct stat status;
    if (::stat(path.c_str(), &status) == 0)
        return read_id(path);
    if (errno != ENOENT)
        return base::last_os_error();

    // Exclusive creation of a randomly named file and a hard link (which never replaces an
    // existing entry) let any number of racing instances create the id: one link wins, and
    // every caller answers what the file holds.
    base::Uuid id = base::Uuid::new_v4();
    base::atomic_file::TemporaryName temporary{".environment-id-", "", id};
    KESH_TRY(base::atomic_file::create_if_absent(path, id.hyphenated() + "\n", temporary));
    return read_id(path);
}

} // namespace environment_identity
