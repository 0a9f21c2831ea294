#pragma once
// The updater: asks the update service's endpoints, in order, for a manifest; reports an update
// only when the manifest's version is greater than the running one; downloads the package into
// memory and verifies its minisign signature against the configured key before anything may
// install it; installs an application image beside the running one.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/minisign.h"

namespace update {

// How the running program was installed; only an application image can replace itself here.
enum class PackageKind { appimage, deb, rpm, unknown };
std::string_view package_kind_name(PackageKind kind);

// Header names compare without regard to case; the map keeps the lower-case name.
using RequestHeaders = std::map<std::string, std::string>;

// A download larger than this is refused rather than held in memory.
inline constexpr std::size_t default_download_limit = std::size_t{1} << 30; // 1 GiB
// A manifest is a small JSON object; anything larger is not one.
inline constexpr std::size_t manifest_limit = std::size_t{1} << 20;

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string public_key; // Base64 of the minisign public key file
    RequestHeaders headers;
    std::optional<std::string> target; // replaces the platform key when set
};

// Where this process runs: the values put into the endpoints and the target key.
struct UpdaterEnvironment {
    std::string current_version;
    std::string arch; // "x86_64", "aarch64", …
    PackageKind package_kind = PackageKind::unknown;
    std::optional<std::filesystem::path> executable; // the running application image
    // The environment of this process: APPIMAGE names the image (see running_application_image),
    // uname gives the architecture.
    static UpdaterEnvironment detect(std::string current_version);
};

// The application image this process runs from, as `appimage` (APPIMAGE) names it, but only when
// `executable` (the running program, /proc/self/exe) lies inside `appdir` (APPDIR, where the
// image is mounted): otherwise the variables were not set by this program's own image, and an
// update would replace whatever file they name. Nothing when either is unset or empty, when
// APPIMAGE is not absolute, or when a path cannot be resolved.
std::optional<std::filesystem::path>
running_application_image(const char* appimage, const char* appdir,
                          const std::filesystem::path& executable);

struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string download_url;
    std::string signature; // Base64 of the minisign signature file, as the manifest gave it
    RequestHeaders headers;
    std::chrono::milliseconds timeout{0};
};

class Updater {
public:
    // Fails without endpoints or with a public key that is not a minisign key.
    static base::Result<Updater> build(UpdaterSettings settings, UpdaterEnvironment environment);

    // Adds a request header of the check; refused when it is not a valid header.
    base::Result<void> add_header(std::string_view name, std::string_view value);
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    void set_download_limit(std::size_t limit) { m_download_limit = limit; }

    // The endpoints with their variables substituted, in order.
    std::vector<std::string> endpoint_urls() const;
    // The manifest keys looked up for this platform, in order.
    std::vector<std::string> target_keys() const;

    // One check: an update, none (204, or a version not greater than the running one), or the
    // error of the last endpoint tried.
    base::Result<std::optional<Update>> check() const;
    // The package, in memory, only once its signature verified.
    base::Result<std::string> download(const Update& update) const;
    base::Result<void> verify(const Update& update, std::string_view package) const;
    // Replaces the running package with `package`; answers the executable to start anew.
    base::Result<std::filesystem::path> install(std::string_view package) const;

    // What a 2xx answer's body says, for `current_version`.
    base::Result<std::optional<Update>> read_manifest(std::string_view body) const;

private:
    Updater(UpdaterSettings settings, UpdaterEnvironment environment, MinisignPublicKey key);

    UpdaterSettings m_settings;
    UpdaterEnvironment m_environment;
    MinisignPublicKey m_key;
    RequestHeaders m_headers;
    std::chrono::milliseconds m_timeout{30000};
    std::size_t m_download_limit = default_download_limit;
};

// Writes `package` into a new file beside `image` (mode 0755, synced) and renames it over
// `image`, so the image is either the old one or the whole new one. While it runs, the
// temporary file is the installation under way (see abandon_installation).
base::Result<void> replace_application_image(const std::filesystem::path& image,
                                             std::string_view package);

// The exit work's step for an installation under way: waits up to `limit` for it to end, then
// removes the temporary file of one still running, so a quit never leaves a partial image
// beside the real one. (The installation's own rename then fails; the old image stays.)
// Answers whether a temporary file had to be removed.
bool abandon_installation(std::chrono::milliseconds limit);

// The endpoint `url` with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}"
// replaced, in their plain and percent-encoded forms.
std::string substitute_endpoint(std::string url, std::string_view current_version,
                                std::string_view target, std::string_view arch,
                                std::string_view bundle_type);

} // namespace update
