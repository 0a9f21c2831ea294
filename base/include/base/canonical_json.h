#pragma once
// JSON read and written byte-exactly where another party recomputes the same text: the reader
// classifies numbers the way the canonical writer expects them, bounds nesting so no input can
// exhaust the stack, and can refuse duplicate keys; the writer gives the compact canonical text
// whose SHA-256 the authorization service checks.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base {

// Arrays and objects nested deeper than this are refused by both the reader and the writer, so
// everything the reader accepts the writer can write, and neither recurses without bound.
inline constexpr std::size_t max_json_nesting_depth = 128;

enum class DuplicateKeys {
    keep_last, // a key named twice in an object keeps its last value
    refuse,    // a key named twice makes the whole document invalid
};

// Reads exactly one JSON document (surrounding whitespace allowed). Numbers: an integer literal
// (no fraction, no exponent) that fits becomes an unsigned or, when negative, a signed 64-bit
// integer; every other number (fraction, exponent, beyond 64 bits, and "-0") becomes a double.
// Numbers too large for a double are refused. Errors read "{cause} at line {l} column {c}".
Result<nlohmann::json> parse_json(std::string_view text,
                                  DuplicateKeys duplicates = DuplicateKeys::keep_last);

// The compact canonical text: no whitespace, object members in ascending byte order of their
// keys, only the short escapes for quotation mark, backslash, \b \t \n \f \r and \u00XX for the
// other control bytes; integers in plain decimal; doubles with their shortest round-trip
// digits, in plain notation from 1e-5 up to below 1e16 (integral values get ".0"), otherwise in
// scientific notation without a plus sign ("1e16", "1.5e-7"). Fails for values JSON cannot hold
// (NaN, infinities, binary data, text that is not UTF-8) and for nesting beyond the limit.
Result<std::string> write_canonical_json(const nlohmann::json& value);

// One double as the canonical writer writes it; fails for NaN and infinities.
Result<std::string> format_canonical_double(double value);

} // namespace base
