#include "keep_awake/keep_awake.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/thread.h"
#include "keep_awake/idle_inhibitor.h"

namespace keep_awake {
namespace {

// The worker keeps only the controller and a few small buffers on its stack.
constexpr std::size_t worker_stack_size = 2 * 1024 * 1024;

// Reads the preference strictly: only `enabled` at the top level is looked at; other keys and
// their values are skipped, but a second `enabled` or a non-boolean value refuses the whole.
class PreferenceReader : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<bool> result() const { return m_enabled; }

    bool null() override { return value(std::nullopt); }
    bool boolean(bool flag) override { return value(flag); }
    bool number_integer(number_integer_t) override { return value(std::nullopt); }
    bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
    bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
    bool string(string_t&) override { return value(std::nullopt); }
    bool binary(binary_t&) override { return value(std::nullopt); }

    bool start_object(std::size_t) override { return open(Container::object); }
    bool start_array(std::size_t) override { return open(Container::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (m_depth == 1 && name == "enabled") {
            if (m_seen_enabled)
                return false; // a duplicate `enabled`
            m_seen_enabled = true;
            m_next_is_enabled = true;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Container { none, object, array };

    bool open(Container container) {
        if (m_depth == 0) {
            m_top = container;
        } else if (!value(std::nullopt)) {
            return false;
        }
        ++m_depth;
        return true;
    }

    bool close() {
        --m_depth;
        return true;
    }

    // A value at any depth; `flag` holds it when it is a boolean.
    bool value(std::optional<bool> flag) {
        if (m_depth == 0)
            return false; // a lone scalar is no preference
        if (m_depth > 1)
            return true;
        if (m_top == Container::object) {
            if (!m_next_is_enabled)
                return true;
            m_next_is_enabled = false;
            m_enabled = flag;
            return flag.has_value();
        }
        // The array form holds exactly one element, the boolean.
        if (++m_elements > 1 || !flag)
            return false;
        m_enabled = flag;
        return true;
    }

    Container m_top = Container::none;
    int m_depth = 0;
    bool m_seen_enabled = false;
    bool m_next_is_enabled = false;
    int m_elements = 0;
    std::optional<bool> m_enabled;
};

} // namespace

const base::log::Target& log_target() {
    static const base::log::Target target("keep_awake");
    return target;
}

std::shared_ptr<KeepAwake> KeepAwake::start(std::optional<std::filesystem::path> settings_dir) {
    return start_with(std::move(settings_dir), lock);
}

std::shared_ptr<KeepAwake>
KeepAwake::start_worker(std::optional<std::filesystem::path> settings_dir, WorkerBody body) {
    bool preference = settings_dir ? read_preference(*settings_dir) : true;

    Channel channel = Channel::create();
    // base::Thread takes a copyable body; the receiver moves through a shared holder.
    auto receiver = std::make_shared<std::optional<Receiver>>(std::move(channel.receiver));
    base::Result<base::Thread> worker =
        base::Thread::spawn("keep-awake", worker_stack_size, [body = std::move(body), receiver] {
            Receiver owned = std::move(**receiver);
            receiver->reset();
            body(std::move(owned));
        });
    if (worker) {
        // The worker owns everything it uses and answers Shutdown before it ends, so nobody
        // needs to join it; at exit the process may end while it still stops an inhibitor.
        worker->detach();
    } else {
        receiver->reset(); // closes the channel: messages are dropped from now on
        log_target().warn("Zozivud keep-awake unavailable (thread_spawn_failed)");
    }

    std::shared_ptr<KeepAwake> handle(
        new KeepAwake(std::move(channel.sender), std::move(settings_dir)));
    handle->apply(preference);
    return handle;
}

void KeepAwake::apply(bool enabled) {
    m_enabled.exchange(enabled);
    m_sender.send(SetEnabled{enabled});
}

void KeepAwake::touch() const {
    m_sender.send(Touch{});
}

Activity KeepAwake::begin_activity() const {
    return Activity(m_sender);
}

bool KeepAwake::shutdown(std::chrono::milliseconds timeout) const {
    std::promise<void> reply;
    std::future<void> answer = reply.get_future();
    if (!m_sender.send(Shutdown{std::move(reply)}))
        return false;
    return answer.wait_for(timeout) == std::future_status::ready;
}

Activity::Activity(Sender sender) : m_sender(std::move(sender)) {
    m_sender->send(ActivityBegun{});
}

Activity& Activity::operator=(Activity&& other) noexcept {
    if (this != &other) {
        if (m_sender)
            m_sender->send(ActivityEnded{});
        m_sender = std::move(other.m_sender);
        other.m_sender.reset();
    }
    return *this;
}

Activity::~Activity() {
    if (m_sender)
        m_sender->send(ActivityEnded{});
}

base::Result<bool> get_keep_awake_enabled(PageTrust trust, const KeepAwake& keep_awake) {
    if (trust != PageTrust::trusted)
        return base::fail(std::string(untrusted_page_refusal));
    return keep_awake.enabled();
}

base::Result<bool> set_keep_awake_enabled(PageTrust trust, KeepAwake& keep_awake, bool enabled) {
    if (trust != PageTrust::trusted)
        return base::fail(std::string(untrusted_page_refusal));
    base::Result<void> saved = save_preference(keep_awake.settings_dir(), enabled);
    if (!saved) {
        log_target().warn("Zozivud keep-awake setting not saved ({})", saved.error());
        return base::fail(std::string(save_failure));
    }
    keep_awake.apply(enabled);
    if (enabled)
        log_target().info("Zozivud keep-awake turned on");
    else
        log_target().info("Zozivud keep-awake turned off");
    return keep_awake.enabled();
}

std::optional<bool> parse_preference(std::string_view content) {
    // The JSON library would skip a byte-order mark; the preference is written without one.
    if (content.substr(0, 3) == "\xEF\xBB\xBF")
        return std::nullopt;
    PreferenceReader reader;
    try {
        if (!nlohmann::json::sax_parse(content, &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.result();
}

bool read_preference(const std::filesystem::path& settings_dir) {
    std::filesystem::path path = settings_dir / preference_file_name;
    // A link, a FIFO, another file type or an oversized file all read as the default.
    const auto content = base::read_bounded_file(path, preference_size_limit);
    if (!content)
        return true;
    return parse_preference(*content).value_or(true);
}

base::Result<void> save_preference(const std::optional<std::filesystem::path>& settings_dir,
                                   bool enabled) {
    if (!settings_dir)
        return base::fail("unavailable");
    std::error_code error;
    std::filesystem::create_directories(*settings_dir, error);
    if (error)
        return base::fail("save_failed");
    base::atomic_file::TemporaryName temporary{".keep-awake-", ".tmp", std::nullopt};
    base::Result<void> written = base::atomic_file::replace(
        *settings_dir / preference_file_name,
        enabled ? R"({"enabled":true})" : R"({"enabled":false})", temporary);
    if (!written)
        return base::fail("save_failed");
    return base::ok();
}

} // namespace keep_awake
