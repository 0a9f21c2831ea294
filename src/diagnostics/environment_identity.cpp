#include "diagnostics/environment_identity.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/unicode_text.h"
#include "base/uuid.h"

namespace diagnostics {
namespace {

// The id file holds one UUID and some white space; anything longer is not an id. The read runs
// on the main thread, so it must never block or grow without bound: links are not followed (one
// to /dev/zero would never end), opening does not wait for a FIFO's writer, and anything but a
// regular file is refused before the first read.
constexpr std::size_t max_id_file_size = 4096;

base::Result<std::string> read_file(const std::filesystem::path& path) {
    auto content = base::read_bounded_file(path, max_id_file_size);
    if (content)
        return content;
    switch (content.error_kind()) {
    case base::ErrorKind::invalid_input:
        return base::fail("the environment id file is not a regular file");
    case base::ErrorKind::too_large:
        return base::fail("the environment id file is larger than " +
                          std::to_string(max_id_file_size) + " bytes");
    default:
        return std::move(content).take_error();
    }
}

} // namespace

base::Result<std::string> read_id(const std::filesystem::path& path) {
    std::string content = KESH_TRY(read_file(path));
    if (!base::is_valid_utf8(content))
        return base::fail("stream did not contain valid UTF-8");
    base::Uuid id = KESH_TRY(base::Uuid::parse(base::trim_unicode_white_space(content)));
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
    // The entry itself, not what a link under its name points to: a link is read (and refused)
    // rather than replaced.
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0)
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

} // namespace diagnostics
