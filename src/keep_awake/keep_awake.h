#pragma once
// Keep-awake: while the agent works on this computer, the desktop session is kept from going
// idle by an inhibitor held on the "keep-awake" worker thread. Everything else only sends that
// thread messages, so no caller ever waits on the inhibitor. The user's choice to turn it off is
// saved in "keep-awake.json" in the application data directory.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "keep_awake/channel.h"
#include "keep_awake/controller.h"

namespace keep_awake {

inline constexpr char preference_file_name[] = "keep-awake.json";
// The largest preference file that is read.
inline constexpr std::size_t preference_size_limit = 256;

inline constexpr std::string_view untrusted_page_refusal =
    "Keep awake is unavailable for this page";
inline constexpr std::string_view save_failure = "Could not save this setting. Try again.";

class Activity;

// The handle, one per process, built and kept by the program's composition root.
class KeepAwake {
public:
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // Setup: reads the saved preference from `settings_dir` (absent when the application data
    // directory could not be resolved), starts the worker with an inhibitor made by `make_lock`
    // and applies the preference. If the worker cannot start, this is logged and the handle is
    // still returned; its messages then go nowhere.
    template <class MakeLock>
    static std::shared_ptr<KeepAwake> start_with(std::optional<std::filesystem::path> settings_dir,
                                                 MakeLock make_lock);
    // start_with the system's inhibitor.
    static std::shared_ptr<KeepAwake> start(std::optional<std::filesystem::path> settings_dir);

    // Stores `enabled` and tells the worker, also when the value did not change.
    void apply(bool enabled);
    // Reports agent activity (an approved authorization).
    void touch() const;
    // Reports a running piece of agent work until the Activity is released.
    Activity begin_activity() const;
    // Exit: asks the worker to release the inhibitor and end, and waits at most `timeout` for
    // its answer. False when the worker is gone or did not answer in time.
    bool shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(1)) const;

    bool enabled() const { return m_enabled.load(); }
    const std::optional<std::filesystem::path>& settings_dir() const { return m_settings_dir; }
    const Sender& sender() const { return m_sender; }

private:
    using WorkerBody = std::function<void(Receiver)>;
    KeepAwake(Sender sender, std::optional<std::filesystem::path> settings_dir)
        : m_sender(std::move(sender)), m_settings_dir(std::move(settings_dir)) {}
    static std::shared_ptr<KeepAwake>
    start_worker(std::optional<std::filesystem::path> settings_dir, WorkerBody body);

    Sender m_sender;
    std::optional<std::filesystem::path> m_settings_dir;
    std::atomic<bool> m_enabled{true};
};

// One running piece of agent work: begun when made, ended when released. Each begin is matched
// by exactly one end, wherever the guard goes out of scope.
class Activity {
public:
    explicit Activity(Sender sender);
    Activity(Activity&& other) noexcept = default;
    Activity& operator=(Activity&& other) noexcept;
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;
    ~Activity();

private:
    std::optional<Sender> m_sender;
};

// Whether the calling page may use the keep-awake commands (the command surface decides, from
// the caller URL the bridge verified and the origin policy).
enum class PageTrust { trusted, untrusted };

// Page command `get_keep_awake_enabled`.
base::Result<bool> get_keep_awake_enabled(PageTrust trust, const KeepAwake& keep_awake);
// Page command `set_keep_awake_enabled`: saves the choice, and only once it is saved applies it.
base::Result<bool> set_keep_awake_enabled(PageTrust trust, KeepAwake& keep_awake, bool enabled);

// The saved preference: `enabled` from the content of "keep-awake.json", or nullopt when the
// content is not a valid preference (an object naming `enabled` exactly once with a boolean, or
// a one-element array holding the boolean; nothing may follow).
std::optional<bool> parse_preference(std::string_view content);
// Reads "keep-awake.json" in `settings_dir`: a regular file (not a symbolic link) of at most 256
// bytes. Any problem means keep-awake is on.
bool read_preference(const std::filesystem::path& settings_dir);
// Saves the preference atomically. The error is the reason for the log: "unavailable" without
// a directory, "save_failed" otherwise.
base::Result<void> save_preference(const std::optional<std::filesystem::path>& settings_dir,
                                   bool enabled);

template <class MakeLock>
std::shared_ptr<KeepAwake> KeepAwake::start_with(std::optional<std::filesystem::path> settings_dir,
                                                 MakeLock make_lock) {
    using Lock = std::invoke_result_t<MakeLock&>;
    static_assert(SleepLock<Lock>);
    return start_worker(std::move(settings_dir),
                        [make_lock = std::move(make_lock)](Receiver receiver) mutable {
                            Controller<Lock> controller(make_lock());
                            run_worker(controller, std::move(receiver));
                        });
}

} // namespace keep_awake
