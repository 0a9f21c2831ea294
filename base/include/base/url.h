#pragma once
// A subset of the WHATWG URL Standard, as web engines parse URLs: special and non-special
// schemes, hosts (domains through IDNA, IPv4 in every legacy form, IPv6, opaque hosts), ports,
// paths, queries and fragments, origins, and application/x-www-form-urlencoded queries.
// GLib's RFC 3986 parser disagrees with the web engine on inputs such as
// "https://evil.example\@prod.host/", so every security decision goes through this one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base {

class Url {
public:
    // Parses `input` (absolute) or, with `base`, a reference relative to it.
    // Fails with "invalid URL: {reason}" where the standard reports a validation failure.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    const std::string& scheme() const { return m_scheme; } // lower case, no ":"
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    // The serialised host: a domain ("prod.host"), dotted IPv4 ("127.0.0.1"), "[::1]",
    // an opaque host, or the empty host; absent when the URL has none.
    const std::optional<std::string>& host() const { return m_host; }
    // The port, absent when none was given or it is the scheme's default.
    std::optional<std::uint16_t> port() const { return m_port; }
    // The port, or the scheme's default port when it has one.
    std::optional<std::uint16_t> port_or_default() const;
    // The serialised path ("/a/b"), or the opaque path of a non-special URL ("x@y" in
    // "mailto:x@y").
    const std::string& path() const { return m_path; }
    bool has_opaque_path() const { return m_opaque_path; }
    const std::optional<std::string>& query() const { return m_query; }       // without "?"
    const std::optional<std::string>& fragment() const { return m_fragment; } // without "#"

    bool is_special() const;
    // "scheme://host[:port]" for http, https, ws, wss, ftp (and the host of a "blob:" URL's
    // inner URL); "null" otherwise: an opaque origin.
    std::string origin() const;
    // The whole URL as the standard serialises it.
    std::string href() const;

    // Scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), if any.
    static std::optional<std::uint16_t> default_port(std::string_view scheme);

private:
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<std::uint16_t> m_port;
    std::string m_path;
    bool m_opaque_path = false;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;

    friend class UrlParser;
};

// application/x-www-form-urlencoded, as URLSearchParams reads and writes it.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
std::string
serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace base
