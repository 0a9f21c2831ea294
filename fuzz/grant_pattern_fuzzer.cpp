// Compiles label and remote URL patterns of the grant table from arbitrary text and matches
// labels and URLs against them. Nothing may crash or hang; the label matcher agrees with a plain
// table-driven reference on short inputs; a remote pattern judges a URL the same from its text
// and from its parsed form, and a pattern written as a special URL's own text admits that URL.

#include "config/grants.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

#include "fuzz_support.h"

using fuzz_support::require;

namespace {

// The label syntax read again, one element per character position: nullopt is "*", otherwise
// the set of characters the position admits. Compared as char, as the matcher does.
std::optional<std::vector<std::optional<std::vector<bool>>>>
reference_elements(std::string_view text) {
    std::vector<std::optional<std::vector<bool>>> elements;
    const auto index = [](char c) { return static_cast<unsigned char>(c); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '*') {
            elements.emplace_back(std::nullopt);
            continue;
        }
        std::vector<bool> admits(256, false);
        if (c == '?') {
            admits.assign(256, true);
        } else if (c == '[') {
            std::size_t j = i + 1;
            bool negated = false;
            if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
                negated = true;
                ++j;
            }
            std::vector<bool> inside(256, false);
            for (bool first = true; j < text.size() && (first || text[j] != ']');
                 ++j, first = false) {
                char low = text[j];
                char high = low;
                if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
                    high = text[j + 2];
                    j += 2;
                }
                if (high < low)
                    return std::nullopt;
                for (int value = low; value <= high; ++value)
                    inside[index(static_cast<char>(value))] = true;
            }
            if (j >= text.size())
                return std::nullopt;
            for (int value = 0; value < 256; ++value)
                admits[value] = inside[value] != negated;
            i = j;
        } else if (c == '\\' && i + 1 < text.size()) {
            admits[index(text[++i])] = true;
        } else {
            admits[index(c)] = true;
        }
        elements.emplace_back(std::move(admits));
    }
    return elements;
}

// Whole-label match by dynamic programming over (element, character) positions.
bool reference_matches(const std::vector<std::optional<std::vector<bool>>>& elements,
                       std::string_view label) {
    // fits[j]: the elements from the current one on fit label[j..].
    std::vector<bool> fits(label.size() + 1, false);
    fits[label.size()] = true;
    for (std::size_t e = elements.size(); e-- > 0;) {
        std::vector<bool> next(label.size() + 1, false);
        for (std::size_t j = label.size() + 1; j-- > 0;) {
            if (!elements[e])
                next[j] = fits[j] || (j < label.size() && next[j + 1]);
            else
                next[j] = j < label.size() &&
                          (*elements[e])[static_cast<unsigned char>(label[j])] && fits[j + 1];
        }
        fits = std::move(next);
    }
    return fits[0];
}

void check_label_pattern(std::string_view pattern_text, std::string_view label) {
    base::Result<config::LabelPattern> pattern = config::LabelPattern::compile(pattern_text);
    const auto reference = reference_elements(pattern_text);
    require(pattern.ok() == reference.has_value());
    if (!pattern.ok())
        return;
    const bool matched = pattern->matches(label);
    if (pattern_text.size() <= 256 && label.size() <= 256)
        require(matched == reference_matches(*reference, label));
}

void check_remote_pattern(std::string_view pattern_text, std::string_view url_text) {
    base::Result<config::RemotePattern> pattern = config::RemotePattern::compile(pattern_text);
    base::Result<base::Url> url = base::Url::parse(url_text);
    if (pattern.ok()) {
        const bool matched = pattern->matches(url_text);
        require(url.ok() ? matched == pattern->matches(*url) : !matched);
    }
    // A special URL's own text, as a pattern, admits that URL (opaque hosts keep their letter
    // case while patterns lower it, so only special schemes hold this).
    if (url.ok() && url->is_special()) {
        base::Result<config::RemotePattern> own = config::RemotePattern::compile(url->href());
        if (own.ok())
            require(own->matches(*url));
    }
}

} // namespace

// Input: the first byte picks what is fuzzed; the rest is a pattern, a line feed, and the text
// to match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\n');
    const std::string_view pattern = rest.substr(0, split);
    const std::string_view subject =
        split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    if (data[0] % 2 == 0)
        check_label_pattern(pattern, subject);
    else
        check_remote_pattern(pattern, subject);
    return 0;
}
