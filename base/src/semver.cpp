/*
 * Parses, prints and orders semantic versions. Parsing cuts the optional tails off first, build
 * and then pre-release, and reads the three numbers from what remains; the first broken rule ends
 * it with an error. Printing puts the same pieces back in order. The ordering relies on the parser
 * having refused leading zeros in numeric pre-release identifiers, so a version filled in by hand
 * must keep that rule too. Build identifiers are kept and printed but play no part in the
 * ordering.
 */
#include "base/semver.h"

#include <charconv>
#include <tuple>

namespace base {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (!is_digit(c))
            return false;
    // Empty text is not a number, so "1..3" fails in parse_number.
    return !text.empty();
}

Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    if (!all_digits(text))
        return fail("invalid version: " + std::string(what) + " is not a number");
    if (text.size() > 1 && text.front() == '0')
        return fail("invalid version: " + std::string(what) + " has a leading zero");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text holds only digits by now, so what can still fail is a value beyond 64 bits.
    if (error != std::errc() || end != text.data() + text.size())
        return fail("invalid version: " + std::string(what) + " is too large");
    return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_rules) {
    std::vector<std::string> identifiers;
    while (true) {
        auto dot = text.find('.');
        auto identifier = text.substr(0, dot);
        // Also catches a tail with nothing in it, such as "1.0.0-", and a dot at either end.
        if (identifier.empty())
            return fail("invalid version: empty identifier");
        for (char c : identifier)
            if (!is_identifier_char(c))
                return fail("invalid version: unexpected character in identifier");
        // A lone "0" passes, as does "01a", which is not numeric. Build identifiers skip the rule,
        // so "+001" is accepted and keeps its zeros.
        if (numeric_rules && all_digits(identifier) && identifier.size() > 1 &&
            identifier[0] == '0')
            return fail("invalid version: numeric identifier has a leading zero");
        identifiers.emplace_back(identifier);
        if (dot == std::string_view::npos)
            return identifiers;
        text.remove_prefix(dot + 1);
    }
}

} // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion version;
    // The build goes first because it may hold dashes: in "1.0.0+a-b" a search for "-" would
    // otherwise find a pre-release "b".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = KESH_TRY(parse_identifiers(text.substr(plus + 1), false));
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = KESH_TRY(parse_identifiers(text.substr(dash + 1), true));
        text = text.substr(0, dash);
    }
    std::string_view parts[3];
    for (int index = 0; index < 3; ++index) {
        auto dot = text.find('.');
        if ((index < 2) == (dot == std::string_view::npos))
            return fail("invalid version: expected major.minor.patch");
        parts[index] = text.substr(0, dot);
        text = index < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    version.major = KESH_TRY(parse_number(parts[0], "major"));
    version.minor = KESH_TRY(parse_number(parts[1], "minor"));
    version.patch = KESH_TRY(parse_number(parts[2], "patch"));
    return version;
}

std::string SemanticVersion::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    auto join = [&](char lead, const std::vector<std::string>& identifiers) {
        // The lead stands before the first identifier only, so "rc" and "1" print as "-rc.1"; an
        // empty list prints nothing.
        for (std::size_t i = 0; i < identifiers.size(); ++i)
            text += (i == 0 ? lead : '.') + identifiers[i];
    };
    join('-', pre_release);
    join('+', build);
    return text;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
    if (auto order =
            std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        order != 0)
        return order;
    // False sorts before true, so a version with a pre-release comes before the one without:
    // 1.0.0-rc is less than 1.0.0. Two without are equal.
    if (pre_release.empty() || other.pre_release.empty())
        return pre_release.empty() <=> other.pre_release.empty();
    for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i) {
        const auto& a = pre_release[i];
        const auto& b = other.pre_release[i];
        bool a_numeric = all_digits(a);
        bool b_numeric = all_digits(b);
        if (a_numeric && b_numeric) {
            // Without leading zeros the longer number is the larger, and equal lengths compare as
            // text. So "9" comes before "10", and numbers too long for an integer type still
            // compare correctly.
            if (auto order = a.size() <=> b.size(); order != 0)
                return order;
            if (auto order = a <=> b; order != 0)
                return order;
        } else if (a_numeric != b_numeric) {
            // Numeric identifiers sort before the others: "1.0.0-1" is less than "1.0.0-a".
            return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto order = a <=> b; order != 0) {
            return order;
        }
    }
    // All shared identifiers are equal, so the shorter list comes first: "rc" before "rc.1".
    return pre_release.size() <=> other.pre_release.size();
}

} // namespace base
