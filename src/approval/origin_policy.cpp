/*
 * Decides whether a web origin may be trusted by comparing its host with a list that comes from an
 * environment variable or from built-in defaults. Most functions come in pairs: the short overload
 * reads the variable once and passes a view of it to the overload that decides, so one check works
 * on one reading. The web-view check hands its URL to the URL check, which reduces it to its
 * origin and passes that to the origin check, where the host and scheme rules are applied.
 */
#include "approval/origin_policy.h"

#include <algorithm>
#include <cstdlib>

#include "base/unicode_text.h"
#include "base/url.h"
#include "config/build_settings.h"

namespace approval {

namespace {

std::vector<std::string> default_allowed_hosts() {
    return {std::string(config::build_settings::production_host()), "localhost"};
}

} // namespace

std::optional<std::string> read_allowed_hosts_variable() {
    // The program never changes this variable, so reading it races with no writer.
    const char* value = std::getenv(std::string(allowed_hosts_variable_name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::vector<std::string> get_allowed_hosts() {
    const auto variable = read_allowed_hosts_variable();
    // The view points into the local `variable`, which outlives the call, and the returned hosts
    // are strings of their own.
    return get_allowed_hosts(variable ? AllowedHostsVariable(*variable) : std::nullopt);
}

// Set but empty differs from unset: it gives a list with one empty piece and neither default.
std::vector<std::string> get_allowed_hosts(AllowedHostsVariable variable) {
    if (!variable)
        return default_allowed_hosts();
    if (!base::is_valid_utf8(*variable))
        return default_allowed_hosts();

    std::vector<std::string> hosts;
    std::string_view rest = *variable;
    while (true) {
        // A comma is one byte that never occurs inside a multi-byte character.
        const std::size_t comma = rest.find(',');
        // On the last piece `comma` is npos and substr takes all that is left. "a.example,
        // ,b.example" gives "a.example", "" and "b.example".
        hosts.emplace_back(base::trim_unicode_white_space(rest.substr(0, comma)));
        if (comma == std::string_view::npos)
            return hosts;
        rest.remove_prefix(comma + 1);
    }
}

bool validate_origin(std::string_view text) {
    const auto variable = read_allowed_hosts_variable();
    return validate_origin(text, variable ? AllowedHostsVariable(*variable) : std::nullopt);
}

bool validate_origin(std::string_view text, AllowedHostsVariable variable) {
    const auto url = base::Url::parse(text);
    if (!url)
        return false;
    const std::string host = url->host().value_or(std::string());
    const auto hosts = get_allowed_hosts(variable);
    const bool host_allowed = std::find(hosts.begin(), hosts.end(), host) != hosts.end();
    const bool scheme_allowed =
        url->scheme() == "https" || (url->scheme() == "http" && host == "localhost");
    return host_allowed && scheme_allowed;
}

bool is_trusted_url(std::string_view url) {
    const auto variable = read_allowed_hosts_variable();
    return is_trusted_url(url, variable ? AllowedHostsVariable(*variable) : std::nullopt);
}

bool is_trusted_url(std::string_view url, AllowedHostsVariable variable) {
    const auto parsed = base::Url::parse(url);
    if (!parsed)
        return false;
    // An opaque origin, such as that of a data: URL, serializes as "null", which is no absolute
    // URL and so is refused.
    return validate_origin(parsed->origin(), variable);
}

bool is_trusted_webview(std::string_view label, std::optional<std::string_view> current_url) {
    const auto variable = read_allowed_hosts_variable();
    return is_trusted_webview(label, current_url,
                              variable ? AllowedHostsVariable(*variable) : std::nullopt);
}

bool is_trusted_webview(std::string_view label, std::optional<std::string_view> current_url,
                        AllowedHostsVariable variable) {
    return label == "main" && current_url && is_trusted_url(*current_url, variable);
}

} // namespace approval
