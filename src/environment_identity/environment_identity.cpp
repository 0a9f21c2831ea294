/*
 * Gives a data directory a lasting random id: the first call creates the file that holds it, and
 * later calls read it back. Both paths end in read_id, so even a new id is answered only after it
 * has been read from the file and checked. A file that exists but holds no valid id gives an error
 * and is not replaced.
 */
#include "environment_identity/environment_identity.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/unicode_text.h"
#include "base/uuid.h"

namespace environment_identity {
namespace {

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
            // Saved first, because close may overwrite errno.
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
    if (!base::is_valid_utf8(content))
        return base::fail("stream did not contain valid UTF-8");
    // Trimming drops the newline that get_environment_id writes after the id.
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
    struct stat status;
    if (::stat(path.c_str(), &status) == 0)
        return read_id(path);
    // Only a missing entry leads on to creation; another failure, such as denied permission, is
    // returned and not taken for a first run.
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
