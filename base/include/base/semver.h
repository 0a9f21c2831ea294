#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers
    std::vector<std::string> build;       // dot-separated identifiers; ignored by ordering

    static Result<SemanticVersion> parse(std::string_view text);
    std::string to_string() const;

    // Precedence: numbers, then pre-release (a version without one is greater).
    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

} // namespace base
