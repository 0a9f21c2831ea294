// The shell-open validation pattern is matched by hand; libstdc++'s regular-expression engine
// is the reference for inputs short enough for its recursion. Any length must answer at once.

#include "config/scopes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks a prefix, so the interesting side of each alternative is reached at
    // once.
    static const char* const prefixes[] = {"", "mailto:", "tel:", "http://", "https://", "http:/"};
    std::string path = prefixes[data[0] % std::size(prefixes)];
    path.append(reinterpret_cast<const char*>(data + 1), size - 1);
    size = path.size();
    const bool matched = config::matches_shell_open_validation_pattern(path);
    if (config::validate_shell_open_target(path).ok() != matched)
        std::abort();
    if (size < 200) {
        static const std::regex reference(std::string(config::shell_open_validation_pattern),
                                          std::regex::ECMAScript);
        if (std::regex_search(path.begin(), path.end(), reference) != matched)
            std::abort();
    }
    return 0;
}
