/*
 * Decides per target whether a message is wanted, and writes messages to standard error through
 * spdlog and to an optional capture callback. A single state behind one mutex holds the filter,
 * the logger and the callback. The filter is kept as text and parsed again on every check, so a
 * new one takes effect at once. Checking and writing are separate steps: write does not consult
 * the filter, so callers ask enabled first. Logging works without init, using the default filter
 * and a logger made on the first write.
 */
#include "base/log.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace base::log {
namespace {

struct State {
    // Guards the three fields below.
    std::mutex mutex;
    std::string filter = "info";
    std::shared_ptr<spdlog::logger> logger;
    Capture capture;
};

// The first call may come from several threads at once, as a local static is initialised only
// once.
State& state() {
    static State* instance = new State(); // never destroyed: logging works during exit
    return *instance;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Leaves level untouched when the word is unknown.
bool parse_level(std::string_view text, Level& level) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
    for (const auto& [name, value] : names) {
        // Sizes are compared first because this form of std::equal does not check the end of name.
        // Setting bit 0x20 lowers a letter, so 'W' (0x57) matches 'w' (0x77).
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(),
                       [](char a, char b) { return (a | 0x20) == b; })) {
            level = value;
            return true;
        }
    }
    return false;
}

// A target matches a directive's target when equal, or when it continues it with "::".
bool target_matches(std::string_view target, std::string_view directive) {
    if (target.substr(0, directive.size()) != directive)
        return false;
    // The directive "kesh" takes "kesh" and "kesh::net" but not "keshet".
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::trace:
        return spdlog::level::trace;
    case Level::debug:
        return spdlog::level::debug;
    case Level::info:
        return spdlog::level::info;
    case Level::warn:
        return spdlog::level::warn;
    case Level::error:
        return spdlog::level::err;
    case Level::off:
        return spdlog::level::off;
    }
    return spdlog::level::off;
}

// Any style other than the two words below means colour only when the output supports it.
std::shared_ptr<spdlog::logger> make_logger(std::string_view style) {
    auto mode = spdlog::color_mode::automatic;
    if (style == "always")
        mode = spdlog::color_mode::always;
    else if (style == "never")
        mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>("kesh", std::move(sink));
    // The colour covers just the level word, between %^ and %$. The literal Z is right only
    // because the time is formatted as UTC.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace); // filtering happens per target, before this
    // Each message is flushed at once, so a crash does not lose buffered lines.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

} // namespace

// The longest matching target wins, and the later one on a tie; a bare level is only the fallback,
// wherever it stands. With "kesh=info,kesh::net=debug,warn", "kesh::net::tcp" gets debug,
// "kesh::disk" gets info and "other" gets warn.
Level level_for(std::string_view filter, std::string_view target) {
    Level level = Level::error; // a filter with directives but no bare level: errors only
    bool saw_default = false;
    std::size_t best_length = 0;
    bool saw_target = false;
    Level default_level = Level::error;
    while (!filter.empty()) {
        auto comma = filter.find(',');
        auto directive = trim(filter.substr(0, comma));
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
        if (directive.empty())
            continue;
        Level parsed;
        auto equals = directive.find('=');
        if (equals == std::string_view::npos) {
            // A level word is taken as the default before it is considered as a target; a later
            // one replaces an earlier one.
            if (parse_level(directive, parsed)) {
                default_level = parsed;
                saw_default = true;
                continue;
            }
            // A bare target enables every level for it.
            if (target_matches(target, directive) && directive.size() >= best_length) {
                best_length = directive.size();
                level = Level::trace;
                saw_target = true;
            }
            continue;
        }
        auto name = trim(directive.substr(0, equals));
        if (!parse_level(trim(directive.substr(equals + 1)), parsed))
            continue; // unknown level words are ignored, as a typo should not silence logging
        if (target_matches(target, name) && name.size() >= best_length) {
            best_length = name.size();
            level = parsed;
            saw_target = true;
        }
    }
    if (saw_target)
        return level;
    return saw_default ? default_level : Level::error;
}

// Can be called again: a write that already copied the old logger finishes with it.
void init(std::string_view filter, std::string_view style) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.filter = std::string(filter);
    s.logger = make_logger(style);
}

void init_from_environment() {
    const char* filter = std::getenv("KESH_LOG");
    const char* style = std::getenv("KESH_LOG_STYLE");
    // A variable that is set but empty counts as unset.
    init(filter && *filter ? filter : "info", style && *style ? style : "auto");
}

void set_capture(Capture capture) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.capture = std::move(capture);
}

Target::Target(std::string_view module) : m_name(crate_name) {
    if (!module.empty()) {
        m_name += "::";
        m_name += module;
    }
}

bool Target::enabled(Level level) const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The comparison needs Level to rise from trace to off. Off is excluded first, as it would
    // otherwise pass under an off filter.
    return level != Level::off && level >= level_for(s.filter, m_name);
}

void Target::write(Level level, std::string_view message) const {
    auto& s = state();
    std::shared_ptr<spdlog::logger> logger;
    Capture capture;
    {
        // The logger and the callback are copied under the lock and used after it is released. A
        // callback can thus log or call set_capture without deadlocking on the mutex, but it may
        // run in several threads at once, and once more after being replaced.
        std::lock_guard lock(s.mutex);
        if (!s.logger)
            s.logger = make_logger("auto");
        logger = s.logger;
        capture = s.capture;
    }
    logger->log(to_spdlog(level), "{}: {}", m_name, message);
    if (capture)
        capture(level, m_name, message);
}

} // namespace base::log
