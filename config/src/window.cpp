/*
 * Describes the main window, composes the content security policy text, and prepares a page for
 * serving with one-time nonces. serve_app_page takes a policy as text, parses it into an ordered
 * list of directives, puts nonces into the page, adds the same nonces to the directives and writes
 * them back as text. The page and the policy it returns therefore belong together and must be sent
 * as a pair. Randomness comes in through a callback, whose signature random_nonce fits.
 */
#include "config/window.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

#include "config/build_settings.h"

namespace config {

WindowDefinition main_window_definition() {
    WindowDefinition window;
    window.label = std::string(main_window_label);
    window.create_at_start = true;
    window.url = "index.html";
    window.title = std::string(product_name);
    window.width = 1280;
    window.height = 800;
    window.min_width = 900;
    window.min_height = 600;
    window.center = true;
    window.theme = Theme::dark;
    window.shell_drop_handler = false;
    window.background_throttling = "disabled";
    window.user_agent = std::string(user_agent);
    return window;
}

namespace {
using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Declared early because content_security_policy calls it before its definition further down.
std::string write_policy(const Directives& directives);
} // namespace

std::string content_security_policy() {
    // Copied into strings because a literal cannot be joined to a string_view with +.
    const std::string origin(build_settings::production_origin());
    const std::string production_host(build_settings::production_host());
    const std::string backend(build_settings::backend_host());
    const std::string realtime(build_settings::realtime_host());
    const Directives directives = {
        {"default-src", {"'self'", "http://localhost:*", origin, "https://" + backend}},
        {"script-src", {"'self'", "'unsafe-inline'", "http://localhost:*", origin}},
        {"style-src", {"'self'", "'unsafe-inline'", "http://localhost:*", origin}},
        {"img-src", {"'self'", "data:", "https:", "blob:"}},
        {"font-src", {"'self'", "data:", "https:"}},
        {"connect-src",
         {"'self'", "http://localhost:*", "ws://localhost:*", "http://127.0.0.1:*", origin,
          "wss://" + production_host, "https://" + backend, "wss://" + backend,
          "https://" + realtime, "wss://" + realtime}},
        {"frame-src", {"'self'", "blob:"}},
        {"media-src", {"'self'", "blob:"}},
    };
    // write_policy puts "; " only between directives, so the closing ";" is added here.
    // parse_policy accepts it, but the text written back by serve_app_page no longer has it.
    return write_policy(directives) + ";";
}

ZararizaPolicy zarariza_policy() {
    ZararizaPolicy policy;
    policy.content_zarariza_policy = content_security_policy();
    return policy;
}

std::uint64_t random_nonce() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked for: after 3 of 8, the next call asks for 5 at
    // offset 3.
    while (filled < sizeof value) {
        ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything, so it is simply
            // repeated.
            if (errno == EINTR)
                continue;
            std::abort(); // no random source: nothing safe to serve with
        }
        filled += static_cast<std::size_t>(got);
    }
    return value;
}

namespace {

// Splits at ";", trims each piece and splits it at single spaces: name, then sources.
Directives parse_policy(std::string_view policy) {
    Directives directives;
    while (!policy.empty()) {
        auto end = policy.find(';');
        auto piece = policy.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and substr would return the same text
        // again, looping forever.
        policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
        // The cast is needed because isspace is undefined for negative char values, which bytes
        // above 127 can be.
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
            piece.remove_prefix(1);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
            piece.remove_suffix(1);
        // Comes from ";;" or blanks after the last ";". Skipping it also guarantees at least one
        // part for parts.front() below.
        if (piece.empty())
            continue;
        std::vector<std::string> parts;
        while (true) {
            auto space = piece.find(' ');
            // Runs of spaces give empty parts, which are dropped.
            if (auto part = piece.substr(0, space); !part.empty())
                parts.emplace_back(part);
            if (space == std::string_view::npos)
                break;
            piece.remove_prefix(space + 1);
        }
        std::string name = std::move(parts.front());
        parts.erase(parts.begin());
        directives.emplace_back(std::move(name), std::move(parts));
    }
    return directives;
}

std::string write_policy(const Directives& directives) {
    std::string text;
    for (const auto& [name, sources] : directives) {
        if (!text.empty())
            text += "; ";
        text += name;
        for (const auto& source : sources)
            text += ' ' + source;
    }
    return text;
}

// Replaces every placeholder with a fresh nonce and returns the nonce sources in page order.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder,
                                        const std::function<std::uint64_t()>& next_nonce) {
    std::vector<std::string> sources;
    std::size_t position = 0;
    // The search resumes after the inserted nonce, so inserted text is not searched again. The
    // placeholder must not be empty, or it would be found without end.
    while ((position = page.find(placeholder, position)) != std::string::npos) {
        std::string nonce = std::to_string(next_nonce());
        page.replace(position, placeholder.size(), nonce);
        position += nonce.size();
        // The page and the policy must carry the same digits: nonce 42 is written into the page as
        // 42 and listed as 'nonce-42'.
        sources.push_back("'nonce-" + nonce + "'");
    }
    return sources;
}

// Adds to the first directive of that name, or appends a new one. For example "default-src 'self'"
// with script nonce 7 becomes "default-src 'self'; script-src 'self' 'nonce-7'".
void add_sources(Directives& directives, std::string_view name,
                 const std::vector<std::string>& nonces, const std::vector<std::string>& hashes) {
    // Leaving the directive alone matters: browsers that support nonces ignore 'unsafe-inline'
    // once a nonce or hash is listed, and a newly created directive would replace the fallback to
    // default-src.
    if (nonces.empty() && hashes.empty())
        return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const auto& directive) { return directive.first == name; });
    if (it == directives.end()) {
        directives.emplace_back(std::string(name), std::vector<std::string>{});
        // emplace_back may have moved the elements, so the iterator is taken anew.
        it = std::prev(directives.end());
    }
    auto& sources = it->second;
    // A new directive no longer inherits from default-src, so without 'self' the page's own files
    // would be blocked.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
        sources.emplace_back("'self'");
    sources.insert(sources.end(), nonces.begin(), nonces.end());
    sources.insert(sources.end(), hashes.begin(), hashes.end());
}

} // namespace

ServedPage serve_app_page(std::string_view page_text, std::string_view policy,
                          const PageHashSources& hashes,
                          const std::function<std::uint64_t()>& next_nonce) {
    // The nonces go into a copy, so the caller's text keeps its placeholders and can be served
    // again with new ones.
    ServedPage served{std::string(page_text), {}};
    auto directives = parse_policy(policy);
    auto script_nonces = replace_nonces(served.body, script_nonce_placeholder, next_nonce);
    add_sources(directives, "script-src", script_nonces, hashes.scripts);
    // Runs on the body already filled with script nonces, so next_nonce is called for all script
    // placeholders before the first style one.
    auto style_nonces = replace_nonces(served.body, style_nonce_placeholder, next_nonce);
    add_sources(directives, "style-src", style_nonces, hashes.styles);
    served.policy = write_policy(directives);
    return served;
}

} // namespace config
