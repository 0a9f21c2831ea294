// "plugin:os|…": the user's locale on request; the fixed OS values reach the page without a call.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gtk/native_handles.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

static const base::log::Target log_target("shell::os");

#if defined(__x86_64__)
constexpr const char* architecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* architecture = "aarch64";
#elif defined(__i386__)
constexpr const char* architecture = "x86";
#elif defined(__arm__)
constexpr const char* architecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* architecture = "riscv64";
#else
constexpr const char* architecture = "unknown";
#endif

// The value of `key` in an os-release file (KEY=value, the value possibly quoted).
std::optional<std::string> os_release_value(const std::string& key) {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream stream(file);
        if (!stream)
            continue;
        std::string line;
        while (std::getline(stream, line)) {
            if (line.compare(0, key.size() + 1, key + "=") != 0)
                continue;
            std::string value = line.substr(key.size() + 1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
        return std::nullopt; // the first file that exists is the system's
    }
    return std::nullopt;
}

// The system's version: "major.minor.patch" when it is numeric, "Rolling Release" for a rolling
// distribution, other text unchanged, "Unknown" when the system names none.
std::string os_version() {
    auto version = os_release_value("VERSION_ID");
    if (!version || version->empty()) {
        if (os_release_value("BUILD_ID") == std::optional<std::string>("rolling"))
            return "Rolling Release";
        return "Unknown";
    }
    std::vector<unsigned long> numbers;
    std::size_t start = 0;
    bool numeric = true;
    while (numeric && start <= version->size() && numbers.size() < 4) {
        std::size_t end = version->find('.', start);
        if (end == std::string::npos)
            end = version->size();
        std::string part = version->substr(start, end - start);
        numeric =
            !part.empty() && part.size() <= 9 &&
            std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); });
        if (numeric)
            numbers.push_back(std::stoul(part));
        start = end + 1;
    }
    if (!numeric || numbers.size() > 3)
        return *version;
    numbers.resize(3, 0);
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]);
}

// The locale from LC_ALL, LC_MESSAGES or LANG (the first one set) in BCP-47 form: "de_DE.UTF-8"
// and "de_DE@euro" become "de-DE". The "C" and "POSIX" locales name no language.
std::optional<std::string> locale_from_environment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string locale = value;
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale.empty() || locale == "C" || locale == "POSIX")
            return std::nullopt;
        for (char& c : locale)
            if (c == '_')
                c = '-';
        return locale;
    }
    return std::nullopt;
}

class OsPlugin final : public Plugin {
public:
    std::string name() const override { return "os"; }

    void on_ready(App& app) override {
        const std::string script = os_information_script();
        for (const auto& view : app.webviews()) {
            auto* native = native_webview(*view);
            if (!native)
                continue;
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(native);
            WebKitUserScript* user_script = webkit_user_script_new(
                script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, user_script);
            webkit_user_script_unref(user_script);
        }
        log_target.debug("OS information added to {} web view(s)", app.webviews().size());
    }

    const CommandTable& commands() const override { return m_commands; }

private:
    // The fixed values come with the page's script; only the locale is asked for.
    const CommandTable m_commands{
        {"locale",
         [](App&, const InvocationPtr& invocation) {
             auto locale = locale_from_environment();
             invocation->resolve(locale ? nlohmann::json(*locale) : nlohmann::json(nullptr));
         }},
    };
};

} // namespace

std::string os_information_script() {
    nlohmann::json values = {{"arch", architecture}, {"exeExtension", ""},
                             {"family", "unix"},     {"osType", "linux"},
                             {"platform", "linux"},  {"version", os_version()}};
    const std::string text = values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "if (!Object.prototype.hasOwnProperty.call(window, '__KESH_OS__')) "
           "Object.defineProperty(window, '__KESH_OS__', { value: Object.freeze(" +
           text + "), writable: false, enumerable: false, configurable: false });";
}

std::unique_ptr<Plugin> os_information() {
    return std::make_unique<OsPlugin>();
}

} // namespace shell::plugins
