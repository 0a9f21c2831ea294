/*
 * Fetches an update manifest over HTTP, picks the entry for this machine, downloads and verifies
 * the package, and swaps it in for the running application image. Updater::build comes first,
 * since it parses the public key and checks the configured headers. check then fills an Update
 * with the URL, signature, headers and time-out that download reads back. install writes the bytes
 * it is given without looking at a signature, so verify has to precede it. One process-wide record
 * of the temporary file connects the installer with abandon_installation, which another thread may
 * call while the program exits.
 */
#include "update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/os_error.h"
#include "base/semver.h"
#include "base/uuid.h"

namespace update {

namespace {

using nlohmann::json;

// Folds ASCII letters independently of the locale. add_header stores names through this, so
// "Accept" and "accept" share one map entry.
std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// RFC 9110 token characters: a header name made of anything else could split the request.
bool valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                         std::string_view::npos;
        if (!token)
            return false;
    }
    return true;
}

// Rejects control characters, carriage return and line feed among them, because a line break would
// end the header and begin another. Tab and bytes from 0x80 up are accepted, and so is an empty
// value.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty, as an empty text matches at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// State that http_get shares with on_body through curl's user pointer. The flag records that the
// limit ended the transfer, which curl itself reports as a plain write error.
struct Transfer {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // Tested before appending: with a limit of 10 and 8 bytes held, a chunk of 2 is accepted and a
    // chunk of 3 is refused. Returning a number other than the chunk's length makes curl stop.
    if (transfer->body.size() + length > transfer->limit) {
        transfer->too_large = true;
        return 0; // ends the transfer before the body can grow past the limit
    }
    transfer->body.append(data, length);
    return length;
}

struct CurlDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One GET with a total time-out. Only http and https are spoken, also after a redirect, so a
// manifest cannot point the download at a local file.
base::Result<HttpAnswer> http_get(const std::string& url, const RequestHeaders& headers,
                                  std::chrono::milliseconds timeout, std::size_t limit,
                                  std::string_view user_agent) {
    // curl's global set-up has to run before the first handle is created. call_once also makes
    // concurrent first callers wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy)
        return base::fail("the HTTP client could not be created");
    std::unique_ptr<curl_slist, HeaderListDeleter> list;
    for (const auto& [name, value] : headers) {
        std::string line = name + ": " + value;
        // On failure the append returns null and leaves the old list alone, so `list` still owns
        // and frees it. On success the result is the head of the same list; ownership is released
        // before the reset, because resetting directly would free the nodes just extended.
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (appended == nullptr)
            return base::fail("the HTTP client could not be created");
        (void)list.release();
        list.reset(appended);
    }
    Transfer transfer;
    transfer.limit = limit;
    // curl writes its detailed message here during the transfer, so the buffer has to live until
    // the call returns. It starts out empty, which lets the error path below tell whether a
    // message was written.
    char error_text[CURL_ERROR_SIZE] = {};
    std::string agent(user_agent);
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for its time-outs, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Refuses early when the server announces a size above the limit. An answer without an
    // announced length is caught by on_body instead.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    CURLcode code = curl_easy_perform(handle);
    // Comes before the general error check, since a stop by on_body arrives as a write error and
    // would otherwise be reported without the real reason.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return base::fail(base::ErrorKind::too_large,
                          "the answer is larger than " + std::to_string(limit) + " bytes");
    if (code != CURLE_OK) {
        std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return base::fail(code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::timed_out
                                                           : base::ErrorKind::other,
                          "request to " + url + " failed: " + text);
    }
    HttpAnswer answer;
    // An HTTP error status is still a completed transfer for curl, so a 404 gets this far. Judging
    // the status is left to check and download.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.body);
    return answer;
}

// Turns the kernel's machine name into the spelling used in manifest keys and endpoint URLs:
// "i586" becomes "i686" and "armv7l" becomes "armv7", while names such as "x86_64" pass through
// unchanged.
std::string arch_name() {
    struct utsname name {};
    if (uname(&name) != 0)
        return "unknown";
    std::string machine = name.machine;
    if (machine == "i386" || machine == "i486" || machine == "i586")
        return "i686";
    if (machine.starts_with("armv7"))
        return "armv7";
    return machine;
}

base::Result<std::string> string_field(const json& object, const char* name) {
    auto field = object.find(name);
    if (field == object.end() || !field->is_string())
        return base::fail(base::ErrorKind::invalid_input,
                          std::string("the manifest has no text \"") + name + "\"");
    return field->get<std::string>();
}

// A value of another type, null included, counts as absent. Unusable notes or dates therefore do
// not stop an update, unlike the fields read with string_field.
std::optional<std::string> optional_string(const json& object, const char* name) {
    auto field = object.find(name);
    if (field == object.end() || !field->is_string())
        return std::nullopt;
    return field->get<std::string>();
}

} // namespace

// These names become part of the manifest keys and endpoint URLs, so changing one changes which
// download is found.
std::string_view package_kind_name(PackageKind kind) {
    switch (kind) {
    case PackageKind::appimage:
        return "appimage";
    case PackageKind::deb:
        return "deb";
    case PackageKind::rpm:
        return "rpm";
    case PackageKind::unknown:
        break;
    }
    return "unknown";
}

UpdaterEnvironment UpdaterEnvironment::detect(std::string current_version) {
    UpdaterEnvironment environment;
    environment.current_version = std::move(current_version);
    environment.arch = arch_name();
    // If the executable cannot be determined the path is empty, which running_application_image
    // turns down, so no image is recorded for installation.
    const std::filesystem::path executable = base::running_executable().value_or(std::string());
    if (auto image =
            running_application_image(std::getenv("APPIMAGE"), std::getenv("APPDIR"), executable)) {
        environment.package_kind = PackageKind::appimage;
        environment.executable = std::move(*image);
    }
    return environment;
}

// Both variables can be inherited from a parent process, so they are believed only when the
// running executable really lies inside the mounted directory. Unset variables, a relative
// APPIMAGE or a path that cannot be resolved give no image.
std::optional<std::filesystem::path>
running_application_image(const char* appimage, const char* appdir,
                          const std::filesystem::path& executable) {
    if (appimage == nullptr || *appimage != '/' || appdir == nullptr || *appdir == '\0' ||
        executable.empty())
        return std::nullopt;
    std::error_code error;
    // Both sides are resolved to real paths, because a symbolic link in either one would make the
    // comparison below fail for the same place.
    const std::filesystem::path mounted = std::filesystem::canonical(appdir, error);
    if (error)
        return std::nullopt;
    const std::filesystem::path running = std::filesystem::canonical(executable, error);
    if (error)
        return std::nullopt;
    // Inside by whole components, and strictly below: APPDIR itself is no executable.
    auto inside = running.begin();
    // With APPDIR at /tmp/app, the executable /tmp/app2/bin/run is rejected at the component
    // "app2", although a plain text prefix would match.
    for (const auto& component : mounted) {
        if (inside == running.end() || *inside != component)
            return std::nullopt;
        ++inside;
    }
    if (inside == running.end())
        return std::nullopt;
    // The answer is the image file outside the mount, since that is what an installation replaces,
    // not the executable within it.
    return std::filesystem::path(appimage);
}

std::string substitute_endpoint(std::string url, std::string_view current_version,
                                std::string_view target, std::string_view arch,
                                std::string_view bundle_type) {
    const std::pair<std::string_view, std::string_view> variables[] = {
        {"current_version", current_version},
        {"target", target},
        {"arch", arch},
        {"bundle_type", bundle_type},
    };
    // Each placeholder is looked for in plain form and with its braces percent-encoded, in upper
    // or lower case hex. With target "linux" and version 1.2.0, "/{{target}}/{{current_version}}"
    // becomes "/linux/1.2.0".
    for (const auto& [name, value] : variables) {
        std::string plain = "{{" + std::string(name) + "}}";
        replace_all(url, plain, value);
        replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
        replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", value);
    }
    return url;
}

Updater::Updater(UpdaterSettings settings, UpdaterEnvironment environment, MinisignPublicKey key)
    : m_settings(std::move(settings)), m_environment(std::move(environment)), m_key(key) {}

base::Result<Updater> Updater::build(UpdaterSettings settings, UpdaterEnvironment environment) {
    if (settings.endpoints.empty())
        return base::fail("no update endpoints are configured");
    // Parsed before any request is made, so an unusable key is reported here and not after a
    // download.
    auto key = MinisignPublicKey::parse_encoded_file(settings.public_key);
    if (!key)
        return base::fail("the updater's public key cannot be used: " + key.error());
    Updater updater(std::move(settings), std::move(environment), *key);
    // Configured headers take the same path as later ones, so they are checked and stored in lower
    // case. The loop reads the updater's copy because `settings` has been moved from.
    for (const auto& [name, value] : updater.m_settings.headers)
        KESH_TRY_VOID(updater.add_header(name, value));
    return updater;
}

base::Result<void> Updater::add_header(std::string_view name, std::string_view value) {
    if (!valid_header_name(name) || !valid_header_value(value))
        return base::fail(base::ErrorKind::invalid_input,
                          "invalid request header \"" + std::string(name) + "\"");
    // Assignment replaces an earlier value, so a header added later wins over a configured one of
    // the same name, whatever its case.
    m_headers[lower(name)] = std::string(value);
    return base::ok();
}

std::vector<std::string> Updater::endpoint_urls() const {
    // The default is the bare system name, as the architecture has its own placeholder. This
    // differs from target_keys, whose default joins the two.
    std::string target = m_settings.target.value_or("linux");
    std::vector<std::string> urls;
    for (const auto& endpoint : m_settings.endpoints)
        urls.push_back(substitute_endpoint(endpoint, m_environment.current_version, target,
                                           m_environment.arch,
                                           package_kind_name(m_environment.package_kind)));
    return urls;
}

// Lists manifest keys from most to least specific: an AppImage on x86_64 gives
// "linux-x86_64-appimage", then "linux-x86_64". A configured target stands alone, without a
// fallback.
std::vector<std::string> Updater::target_keys() const {
    if (m_settings.target)
        return {*m_settings.target};
    std::string platform = "linux-" + m_environment.arch;
    if (m_environment.package_kind == PackageKind::unknown)
        return {platform};
    return {platform + "-" + std::string(package_kind_name(m_environment.package_kind)), platform};
}

// An empty optional means the manifest was read and offers nothing newer; an error means it could
// not be used.
base::Result<std::optional<Update>> Updater::read_manifest(std::string_view body) const {
    // With exceptions switched off, a syntax error yields a discarded value, which the next test
    // turns into an error.
    json manifest = json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return base::fail(base::ErrorKind::invalid_input, "the manifest is not a JSON object");
    Update update;
    update.version = KESH_TRY(string_field(manifest, "version"));
    auto version = base::SemanticVersion::parse(update.version);
    if (!version)
        return base::fail(base::ErrorKind::invalid_input,
                          "the manifest's version \"" + update.version +
                              "\" is not valid: " + version.error());
    auto current = base::SemanticVersion::parse(m_environment.current_version);
    if (!current)
        return base::fail("the running version is not valid: " + current.error());
    // Compared as semantic versions, not as text: 1.10.0 is newer than 1.9.0, and an equal version
    // is not offered.
    if (!(*version > *current))
        return std::optional<Update>(); // not newer: nothing else of the manifest matters
    update.notes = optional_string(manifest, "notes");
    update.pub_date = optional_string(manifest, "pub_date");

    const json* entry = nullptr;
    // Two layouts are accepted: a "platforms" object with one entry per key, or a manifest that
    // carries the URL and signature at its top level.
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object())
            return base::fail(base::ErrorKind::invalid_input,
                              "the manifest's platforms are not an object");
        for (const auto& key : target_keys()) {
            // The first key present settles the choice. If its value is not an object, the check
            // after the loop reports an error and no less specific key is tried.
            if (auto found = platforms->find(key); found != platforms->end()) {
                entry = &*found;
                break;
            }
        }
        if (entry == nullptr || !entry->is_object())
            return base::fail(base::ErrorKind::not_found,
                              "the manifest has no download for " + target_keys().front());
    } else {
        entry = &manifest;
    }
    update.download_url = KESH_TRY(string_field(*entry, "url"));
    update.signature = KESH_TRY(string_field(*entry, "signature"));
    // A signature that cannot be read can never verify: say so now instead of downloading.
    if (auto signature = MinisignSignature::parse_encoded_file(update.signature); !signature)
        return base::fail(base::ErrorKind::invalid_input,
                          "the manifest's signature is not valid: " + signature.error());
    // Headers and time-out travel with the Update, and download uses these copies, so a caller can
    // give the download other values than the check had.
    update.headers = m_headers;
    update.timeout = m_timeout;
    return std::optional<Update>(std::move(update));
}

// Tries the endpoints in order. A failed request or a status outside 200 to 299 moves on to the
// next one, and the last such error is returned when none is left. The first usable answer is
// final: a faulty manifest is reported without asking another endpoint.
base::Result<std::optional<Update>> Updater::check() const {
    RequestHeaders headers = m_headers;
    headers.emplace("accept", "application/json"); // only when none is configured
    std::string agent = "kesh-zarariza-desktop/" + m_environment.current_version;
    base::Error last = base::fail("no update endpoint answered");
    for (const auto& url : endpoint_urls()) {
        auto answer = http_get(url, headers, m_timeout, manifest_limit, agent);
        if (!answer) {
            last = std::move(answer).take_error();
            continue;
        }
        // Handled ahead of the general success range, because 204 means no update and has no body
        // to parse as a manifest.
        if (answer->status == 204)
            return std::optional<Update>();
        if (answer->status < 200 || answer->status > 299) {
            last = base::fail("the update endpoint " + url + " answered status " +
                              std::to_string(answer->status));
            continue;
        }
        return read_manifest(answer->body);
    }
    return last;
}

base::Result<std::string> Updater::download(const Update& update) const {
    RequestHeaders headers = update.headers;
    // emplace leaves an existing entry alone, so a configured "accept" header is kept; this relies
    // on the lower-case keys made by add_header.
    headers.emplace("accept", "application/octet-stream");
    auto answer = KESH_TRY(http_get(update.download_url, headers, update.timeout, m_download_limit,
                                    "kesh-zarariza-desktop/" + m_environment.current_version));
    if (answer.status < 200 || answer.status > 299)
        return base::fail("the download answered status " + std::to_string(answer.status));
    // Runs before the body is handed out, so a caller gets either a verified package or an error.
    KESH_TRY_VOID(verify(update, answer.body));
    return std::move(answer.body);
}

// Depends on nothing but the Update, the package bytes and the key, so the same package can be
// verified again just before it is installed.
base::Result<void> Updater::verify(const Update& update, std::string_view package) const {
    auto signature = MinisignSignature::parse_encoded_file(update.signature);
    if (!signature)
        return base::fail(base::ErrorKind::invalid_input,
                          "the update's signature is not valid: " + signature.error());
    auto verified = signature->verify(package, m_key);
    if (!verified)
        return base::fail(base::ErrorKind::refused,
                          "the update's signature does not verify: " + verified.error());
    return base::ok();
}

base::Result<std::filesystem::path> Updater::install(std::string_view package) const {
    if (m_environment.package_kind != PackageKind::appimage || !m_environment.executable)
        return base::fail(base::ErrorKind::refused,
                          "this build cannot install a package of kind " +
                              std::string(package_kind_name(m_environment.package_kind)));
    KESH_TRY_VOID(replace_application_image(*m_environment.executable, package));
    // The image keeps its path, so the path returned for the restart now leads to the new package.
    return *m_environment.executable;
}

namespace {

// The temporary file of the installation under way, if any: the installer registers it while it
// writes, the exit work waits for it to go.
struct Installation {
    // Guards `temporary`, whose empty state means that no installation is under way. There is a
    // single slot, so installations must not overlap: a second one would overwrite the first one's
    // path.
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<std::filesystem::path> temporary;
};

Installation& installation() {
    // Created on first use, which the language makes thread-safe, and then shared by the installer
    // and the exit work.
    static Installation state;
    return state;
}

// Registers the temporary file for as long as the installer works on it.
class InstallationGuard {
public:
    explicit InstallationGuard(const std::filesystem::path& temporary) {
        std::lock_guard lock(installation().mutex);
        installation().temporary = temporary;
    }
    ~InstallationGuard() {
        {
            // The inner scope drops the lock before the notification, so a woken waiter does not
            // run straight into a held mutex.
            std::lock_guard lock(installation().mutex);
            installation().temporary.reset();
        }
        installation().ended.notify_all();
    }
    InstallationGuard(const InstallationGuard&) = delete;
    InstallationGuard& operator=(const InstallationGuard&) = delete;
};

} // namespace

// Gives a running installation up to `limit` to finish, then removes its temporary file. True
// means a file was removed; false covers no installation, one that ended in time, and a file that
// could not be removed.
bool abandon_installation(std::chrono::milliseconds limit) {
    std::unique_lock lock(installation().mutex);
    // The wait gives up the mutex while it sleeps, which lets the guard's destructor clear the
    // path. With nothing registered it returns at once.
    if (installation().ended.wait_for(lock, limit, [] { return !installation().temporary; }))
        return false;
    // Removed under the lock, so the installer cannot register another file meanwhile; if it
    // renamed this one a moment ago, there is nothing left to remove.
    return ::unlink(installation().temporary->c_str()) == 0;
}

// Writes the package to a temporary file beside the image and renames it over the image, so the
// image's path leads to either the complete old file or the complete new one. Up to the rename, a
// failure leaves the old image as it was.
base::Result<void> replace_application_image(const std::filesystem::path& image,
                                             std::string_view package) {
    std::filesystem::path folder = image.parent_path();
    // A bare file name has an empty parent path, which could not be opened as a directory further
    // down.
    if (folder.empty())
        folder = ".";
    // The same folder keeps both names on one file system, which rename needs. For app.AppImage
    // the name is ".app.AppImage-", a fresh UUID and ".tmp".
    std::filesystem::path temporary = folder / ("." + image.filename().string() + "-" +
                                                base::Uuid::new_v4().hyphenated() + ".tmp");
    // O_EXCL refuses a name that already exists, so no other file is overwritten, and the mode
    // keeps the unfinished file private to its owner.
    auto file =
        base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, base::FollowLinks::no, 0700);
    if (!file)
        return base::fail(base::ErrorKind::os,
                          "cannot create " + temporary.string() + ": " + file.error());
    // Lives until the function returns, so the exit work sees the file as in progress through
    // writing, syncing and renaming, and every return path unregisters it.
    const InstallationGuard guard(temporary);
    auto fail_with = [&](std::string step) -> base::Error {
        // Saved first, because closing and unlinking below may change errno.
        int number = errno;
        std::string text = step + ": " + base::os_error_text(number);
        file->reset();
        ::unlink(temporary.c_str());
        base::Error error = base::fail(base::ErrorKind::os, std::move(text));
        error.os_error_number = number;
        return error;
    };
    std::string_view rest = package;
    // A write may take less than it was offered: if 60 of 100 bytes go out, the next round offers
    // the remaining 40. An interrupted call is repeated with the same rest.
    while (!rest.empty()) {
        ssize_t written = ::write(file->get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail_with("cannot write the new application image");
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // The mode is set explicitly: the umask must not leave the new image without its execute bits.
    if (::fchmod(file->get(), 0755) != 0)
        return fail_with("cannot make the new application image executable");
    // The contents must reach the disk before the rename; otherwise a crash could leave the
    // image's name on an incomplete file.
    if (::fsync(file->get()) != 0)
        return fail_with("cannot sync the new application image");
    // Replaces the old image in one step. If abandon_installation has already removed the
    // temporary file, this fails and the old image stays.
    if (::rename(temporary.c_str(), image.c_str()) != 0)
        return fail_with("cannot put the new application image in place");
    file->reset();
    // The rename itself is made durable too, so a crash cannot bring the old image back.
    if (auto directory = base::open_file(folder, O_RDONLY | O_DIRECTORY, base::FollowLinks::yes))
        ::fsync(directory->get());
    return base::ok();
}

} // namespace update
