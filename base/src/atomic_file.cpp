#include "base/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "base/file.h"
#include "base/os_error.h"

namespace base::atomic_file {
namespace {

std::filesystem::path directory_of(const std::filesystem::path& target) {
    std::filesystem::path directory = target.parent_path();
    return directory.empty() ? std::filesystem::path(".") : directory;
}

// An open temporary file. Unless released, dropping it closes the descriptor and removes the
// name, so no failure path can leave the temporary file behind.
class Temporary {
public:
    Temporary(std::filesystem::path path, UniqueFd file)
        : m_path(std::move(path)), m_file(std::move(file)) {}
    Temporary(Temporary&& other) noexcept
        : m_path(std::move(other.m_path)), m_file(std::move(other.m_file)),
          m_remove(std::exchange(other.m_remove, false)) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        close_descriptor();
        if (m_remove)
            ::unlink(m_path.c_str()); // failures ignored: the name is ours and random
    }

    const std::filesystem::path& path() const { return m_path; }
    int descriptor() const { return m_file.get(); }
    // The name has been renamed away: nothing is left to remove.
    void keep_name() { m_remove = false; }

    // The content was synced before this is called, so an error of close itself tells nothing
    // about the data and is not reported.
    void close_descriptor() { m_file.reset(); }

private:
    std::filesystem::path m_path;
    UniqueFd m_file;
    bool m_remove = true;
};

Result<Temporary> open_temporary(const std::filesystem::path& target, const TemporaryName& name,
                                 mode_t mode) {
    std::filesystem::path path = temporary_path(target, name, name.uuid.value_or(Uuid::new_v4()));
    UniqueFd file = KESH_TRY(open_file(path, O_WRONLY | O_CREAT | O_EXCL, FollowLinks::no, mode));
    return Temporary(std::move(path), std::move(file));
}

Result<void> sync(int descriptor) {
    if (::fsync(descriptor) != 0)
        return last_os_error();
    return ok();
}

// Makes the new directory entry itself durable. Best effort: the entry is already visible, and
// some file systems cannot sync a directory at all, so a failure here is not the caller's.
void sync_directory(const std::filesystem::path& directory) {
    const auto directory_file = open_file(directory, O_RDONLY | O_DIRECTORY, FollowLinks::yes);
    if (directory_file)
        ::fsync(directory_file->get());
}

Result<void> fill(Temporary& temporary, std::string_view content) {
    KESH_TRY_VOID(write_all(temporary.descriptor(), content));
    return sync(temporary.descriptor());
}

} // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, const TemporaryName& name,
                                     const Uuid& uuid) {
    std::string prefix = name.prefix.empty() ? "." + target.filename().string() + "-" : name.prefix;
    return directory_of(target) / (prefix + uuid.hyphenated() + name.suffix);
}

Result<void> replace(const std::filesystem::path& target, std::string_view content,
                     const TemporaryName& name, mode_t mode) {
    Temporary temporary = KESH_TRY(open_temporary(target, name, mode));
    KESH_TRY_VOID(fill(temporary, content));
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return last_os_error();
    temporary.keep_name();
    temporary.close_descriptor();
    sync_directory(directory_of(target));
    return ok();
}

Result<CreateOutcome> create_if_absent(const std::filesystem::path& target,
                                       std::string_view content, const TemporaryName& name,
                                       mode_t mode) {
    Temporary temporary = KESH_TRY(open_temporary(target, name, mode));
    KESH_TRY_VOID(fill(temporary, content));
    // link() never replaces an existing entry, unlike rename().
    if (::link(temporary.path().c_str(), target.c_str()) != 0) {
        if (errno == EEXIST)
            return CreateOutcome::already_exists;
        return last_os_error();
    }
    sync_directory(directory_of(target));
    return CreateOutcome::created;
}

} // namespace base::atomic_file
