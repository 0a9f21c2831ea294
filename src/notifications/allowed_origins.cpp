/*
 * Decides whether an origin, a URL or a webview is trusted, using a host list from an environment
 * variable or built-in defaults. Each public check has a form that reads the variable and a form
 * that is given its value, so one call works with one reading of it. The checks nest: the webview
 * check tests the label and passes the URL on, the URL check reduces it to its origin, and the
 * origin check compares host and scheme. The list is split only after the whole value has proved
 * to be valid UTF-8, because the trimming relies on that.
 */
#include "notifications/allowed_origins.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/url.h"
#include "config/build_settings.h"

namespace notifications {

namespace {

// One decoded UTF-8 character: its code point and its length in bytes.
struct Character {
    std::uint32_t code_point;
    std::size_t length;
};

// Decodes the well-formed character at the start of `text`; std::nullopt for anything else
// (overlong forms, surrogates, code points above U+10FFFF, truncated sequences).
std::optional<Character> decode_first(std::string_view text) {
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    // The first byte is read without a length check, so `text` must not be empty. The callers here
    // test for that or pass at least one byte.
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return Character{lead, 1};
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    // C0 and C1 are left out because they could only start overlong two-byte forms. That is why
    // the overlong test further down covers just lengths 3 and 4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() < length)
        return std::nullopt;
    for (std::size_t index = 1; index < length; ++index) {
        if ((byte(index) & 0xC0) != 0x80)
            return std::nullopt;
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 and
        // then to 0x20AC.
        code_point = (code_point << 6) | (byte(index) & 0x3F);
    }
    // A longer form can also spell a value that fits a shorter one: E0 80 AF comes out as 0x2F,
    // which is below 0x800 and so is refused.
    const bool overlong =
        (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // The upper bound is needed because lead byte F4 can go past it: F4 90 80 80 gives 0x110000.
    if (overlong || surrogate || code_point > 0x10FFFF)
        return std::nullopt;
    return Character{code_point, length};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto character = decode_first(text);
        if (!character)
            return false;
        // A decoded character is at least one byte long, so the loop always comes to an end.
        text.remove_prefix(character->length);
    }
    return true;
}

// Unicode's White_Space property.
bool is_white_space(std::uint32_t code_point) {
    return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
           code_point == 0xA0 || code_point == 0x1680 ||
           (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
           code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

// `piece` (valid UTF-8) without leading and trailing white space.
std::string_view trim_white_space(std::string_view piece) {
    while (!piece.empty()) {
        // The result is used unchecked here and in the second loop, which is sound only for valid
        // UTF-8. get_allowed_hosts verifies the whole value before it splits and trims.
        const auto character = decode_first(piece);
        if (!is_white_space(character->code_point))
            break;
        piece.remove_prefix(character->length);
    }
    while (!piece.empty()) {
        std::size_t start = piece.size() - 1;
        // Steps back over continuation bytes to the lead byte, so the last character is decoded
        // whole. For "a" followed by E3 80 80 (U+3000), `start` goes from 3 to 1 and three bytes
        // are removed.
        while (start > 0 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80)
            --start;
        const auto character = decode_first(piece.substr(start));
        if (!is_white_space(character->code_point))
            break;
        piece.remove_suffix(piece.size() - start);
    }
    return piece;
}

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
    return get_allowed_hosts(variable ? AllowedHostsVariable(*variable) : std::nullopt);
}

std::vector<std::string> get_allowed_hosts(AllowedHostsVariable variable) {
    if (!variable)
        return default_allowed_hosts();
    // One malformed sequence discards the whole variable, and no part of the list is used.
    if (!is_valid_utf8(*variable))
        return default_allowed_hosts();

    std::vector<std::string> hosts;
    std::string_view rest = *variable;
    while (true) {
        // A comma is one byte that never occurs inside a multi-byte character.
        const std::size_t comma = rest.find(',');
        // For "a.example, b.example" the first pass stores "a.example" and the second trims "
        // b.example" to "b.example". Without a further comma, substr takes everything that is
        // left.
        hosts.emplace_back(trim_white_space(rest.substr(0, comma)));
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
    // The whole host must equal an entry, so an entry does not cover its subdomains.
    const bool host_allowed = std::find(hosts.begin(), hosts.end(), host) != hosts.end();
    // Plain http is accepted for localhost alone, and localhost must still be in the list: if the
    // list is just "b.example", http on localhost fails the host test.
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
    // Only the origin is passed on, so the path and the query have no influence on the result.
    return validate_origin(parsed->origin(), variable);
}

bool is_trusted_webview(std::string_view label, std::optional<std::string_view> current_url) {
    const auto variable = read_allowed_hosts_variable();
    return is_trusted_webview(label, current_url,
                              variable ? AllowedHostsVariable(*variable) : std::nullopt);
}

bool is_trusted_webview(std::string_view label, std::optional<std::string_view> current_url,
                        AllowedHostsVariable variable) {
    // The presence test has to come before the dereference; a webview without a URL is not
    // trusted.
    return label == "main" && current_url && is_trusted_url(*current_url, variable);
}

} // namespace notifications
