#pragma once
// Atomic file writes: the content goes into a hidden temporary file next to the target, created
// exclusively under a random UUID name, written in full and synced, and only then put in place.
// A reader therefore sees the old file or the whole new one, never a part; a crash leaves at
// most a stray temporary file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"

namespace base::atomic_file {

// The temporary file's name in the target's directory: "{prefix}{uuid}{suffix}", the UUID in
// hyphenated lower-case form. An empty prefix stands for "." + the target's file name + "-".
struct TemporaryName {
    std::string prefix;
    std::string suffix = ".tmp";
    // The UUID to use; a fresh random one when absent.
    std::optional<Uuid> uuid;
};

// The path of the temporary file for `target` under `name`, with `uuid` filled in.
std::filesystem::path temporary_path(const std::filesystem::path& target, const TemporaryName& name,
                                     const Uuid& uuid);

// Replaces `target` (or creates it) with `content` by renaming the synced temporary file over
// it. `mode` applies before the umask. Errors are the system's text for the failed step; the
// temporary file is removed on every failure.
Result<void> replace(const std::filesystem::path& target, std::string_view content,
                     const TemporaryName& name = {}, mode_t mode = 0666);

enum class CreateOutcome {
    created,        // `target` now holds `content`
    already_exists, // `target` existed (or another writer won the race); it was left untouched
};

// Creates `target` with `content` only if nothing exists under that name: the synced temporary
// file is hard-linked to `target`, which never replaces an existing entry, so among racing
// writers exactly one wins. The temporary name is removed whatever the outcome.
Result<CreateOutcome> create_if_absent(const std::filesystem::path& target,
                                       std::string_view content, const TemporaryName& name = {},
                                       mode_t mode = 0666);

} // namespace base::atomic_file
