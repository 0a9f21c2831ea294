#pragma once
// Random version-4 UUIDs, their simple and hyphenated text forms, and a parser that names the
// first problem it finds in a text it cannot read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The all-zero UUID.
    Uuid() = default;
    explicit Uuid(const Bytes& bytes) : m_bytes(bytes) {}

    // A new random version-4 UUID from the system's random source.
    static Uuid new_v4();

    // Reads a UUID in any of these forms, with hexadecimal digits of either case: 32 digits;
    // 8-4-4-4-12 digits separated by hyphens; the hyphenated form inside braces; the hyphenated
    // form after "urn:uuid:". The error names the first problem, for example
    // "invalid group count: expected 5, found 2".
    static Result<Uuid> parse(std::string_view text);

    // 32 lower-case hexadecimal digits.
    std::string simple() const;
    // 8-4-4-4-12 lower-case hexadecimal digits (36 characters).
    std::string hyphenated() const;

    // The version number: the high four bits of the seventh byte.
    unsigned version() const { return m_bytes[6] >> 4; }
    bool is_nil() const;
    const Bytes& bytes() const { return m_bytes; }

    bool operator==(const Uuid&) const = default;

private:
    Bytes m_bytes{};
};

} // namespace base
