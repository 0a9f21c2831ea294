#pragma once
// The logging facade. Every module logs through a Target named
// "kesh_zarariza_desktop_lib::{module}"; lines go to standard error.
//
// The filter comes from KESH_LOG (default "info"): comma-separated directives, each a level
// ("warn"), a target ("kesh_zarariza_desktop_lib::pty", meaning every level) or both
// ("kesh_zarariza_desktop_lib::pty=debug"). The most specific matching target wins.
// Colouring comes from KESH_LOG_STYLE: "auto" (default), "always" or "never".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

inline constexpr std::string_view crate_name = "kesh_zarariza_desktop_lib";

// Reads KESH_LOG and KESH_LOG_STYLE. Call once, first thing in main.
void init_from_environment();
// Sets the filter and style explicitly (tests, or main after reading the environment).
void init(std::string_view filter, std::string_view style);

// Receives every line that passes the filter, in addition to standard error. For tests.
using Capture = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(Capture capture);

// The level that `filter` gives `target`; exposed for tests of the directive syntax.
Level level_for(std::string_view filter, std::string_view target);

class Target {
public:
    // `module` is the path below the crate name ("keep_awake"); empty means the crate itself.
    explicit Target(std::string_view module);

    const std::string& name() const { return m_name; }
    bool enabled(Level level) const;
    void write(Level level, std::string_view message) const;

    template <class... Args> void trace(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::trace, format, std::forward<Args>(args)...);
    }
    template <class... Args> void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::debug, format, std::forward<Args>(args)...);
    }
    template <class... Args> void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::info, format, std::forward<Args>(args)...);
    }
    template <class... Args> void warn(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::warn, format, std::forward<Args>(args)...);
    }
    template <class... Args> void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::error, format, std::forward<Args>(args)...);
    }

private:
    template <class... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
        if (enabled(level))
            write(level, fmt::format(format, std::forward<Args>(args)...));
    }

    std::string m_name;
};

} // namespace base::log
