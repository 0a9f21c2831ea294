#include "diagnostics/environment_identity.h"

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

// The id file holds one UUID and some white space; anything longer is not an id. The read runs
// on the main thread, so it must never block or grow without bound: links are not followed (one
// to /dev/zero would never end), opening does not wait for a FIFO's writer, and anything but a
// regular file is refused before the first read.
constexpr std::size_t max_id_file_size = 4096;

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : m_descriptor(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

base::Result<std::string> read_file(const std::filesystem::path& path) {
    FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        return base::last_os_error();
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        return base::last_os_error();
    if (S_ISDIR(status.st_mode))
        return base::os_error(EISDIR);
    if (!S_ISREG(status.st_mode))
        return base::fail("the environment id file is not a regular file");
    std::string content;
    char buffer[max_id_file_size + 1];
    // One byte beyond the bound tells a file that is too large from one that just fits.
    while (content.size() <= max_id_file_size) {
        ssize_t count = ::read(file.get(), buffer, max_id_file_size + 1 - content.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return base::last_os_error();
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    if (content.size() > max_id_file_size)
        return base::fail("the environment id file is larger than " +
                          std::to_string(max_id_file_size) + " bytes");
    return content;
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

} // namespace environment_identity
