#pragma once
// The one policy that decides whether a web origin belongs to the service: a list of allowed
// hosts (replaceable through KESH_ALLOWED_HOSTS) and the rule that turns it into a yes or no.
// Nothing is cached: every check reads the environment of that moment. Every trust decision of
// the program asks here: the approval endpoint (authorization.h) and the trusted-page check of
// the keep-awake commands (and, once built, the notification commands), each given the caller URL
// the bridge verified for the call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace approval {

inline constexpr std::string_view allowed_hosts_variable_name = "KESH_ALLOWED_HOSTS";

// The value of KESH_ALLOWED_HOSTS as one check sees it; std::nullopt when it is unset. The
// overloads that take it let callers (and tests) decide without touching the environment.
using AllowedHostsVariable = std::optional<std::string_view>;

// KESH_ALLOWED_HOSTS from the process environment, read now.
std::optional<std::string> read_allowed_hosts_variable();

// The allowed hosts: the variable's comma-separated pieces, each trimmed of Unicode white space,
// in order, empty pieces included; or, when it is unset or not valid UTF-8, the production host
// and "localhost".
std::vector<std::string> get_allowed_hosts();
std::vector<std::string> get_allowed_hosts(AllowedHostsVariable variable);

// True when `text` parses as an absolute URL whose host equals an allowed host byte for byte and
// whose scheme is https, or http with the host "localhost". Port, path, query, fragment and user
// information are never looked at.
bool validate_origin(std::string_view text);
bool validate_origin(std::string_view text, AllowedHostsVariable variable);

// True when the ASCII serialization of `url`'s origin passes validate_origin.
bool is_trusted_url(std::string_view url);
bool is_trusted_url(std::string_view url, AllowedHostsVariable variable);

// The trusted-page check for a call, given its web view's label and the caller URL the bridge
// verified (std::nullopt when there is none): only "main" with a trusted URL passes.
bool is_trusted_webview(std::string_view label, std::optional<std::string_view> current_url);
bool is_trusted_webview(std::string_view label, std::optional<std::string_view> current_url,
                        AllowedHostsVariable variable);

} // namespace approval
