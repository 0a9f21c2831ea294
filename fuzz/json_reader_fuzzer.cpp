// Feeds arbitrary bytes to the JSON reader the bridge uses for page requests. Nothing may crash
// or recurse without bound; an accepted document stays within the nesting limit, and its
// canonical text reads back to an equal value whose canonical text is the same again.

#include "base/canonical_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"

using fuzz_support::require;

namespace {

// Counted without recursion, so the check itself holds for any value the reader might build.
std::size_t nesting_depth(const nlohmann::json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [value, depth] = stack.back();
        stack.pop_back();
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& element : *value)
            stack.emplace_back(&element, depth + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    base::Result<nlohmann::json> lenient = base::parse_json(text);
    base::Result<nlohmann::json> strict = base::parse_json(text, base::DuplicateKeys::refuse);
    // Refusing duplicate keys only ever refuses more; what both accept is the same value.
    if (strict.ok()) {
        require(lenient.ok());
        require(*strict == *lenient);
    }
    if (!lenient.ok()) {
        require(!lenient.error().empty());
        return 0;
    }

    require(nesting_depth(*lenient) <= base::max_json_nesting_depth);
    base::Result<std::string> written = base::write_canonical_json(*lenient);
    require(written.ok());
    base::Result<nlohmann::json> again = base::parse_json(*written, base::DuplicateKeys::refuse);
    require(again.ok());
    require(*again == *lenient);
    // Equal values may still differ in kind (an integer against a double); the text may not.
    base::Result<std::string> rewritten = base::write_canonical_json(*again);
    require(rewritten.ok());
    require(*rewritten == *written);
    return 0;
}
