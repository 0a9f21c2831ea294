// The URL parser the web engine uses, re-stated so that every decision this program takes about a
// page's origin or a link's host sees the same host the engine does. The parser below is the
// engine's state machine, one state per case of `UrlParser::step`; input is processed byte by
// byte, which is exact because every byte of a multi-byte UTF-8 sequence is treated the same way
// as the code point it belongs to (percent-encoded, or copied into a host buffer).

#include "base/url.h"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "base/unicode_text.h"

namespace base {

namespace {

// Bytes of the input are read as 0 to 255, so -1 cannot be mistaken for one. The character tests
// below take an int for this reason and answer false for it, which lets the state machine treat
// the end as one more character.
constexpr int end_of_input = -1;

Error url_failure(std::string_view reason) {
    return fail("invalid URL: " + std::string(reason));
}

bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(int c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
char to_ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Expects a character that `is_ascii_hex_digit` has accepted; others fall through to the
// upper-case branch and give a meaningless number. For 'f' the result is 102 - 97 + 10 = 15.
int hex_value(int c) {
    if (is_ascii_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        c = to_ascii_lower(c);
    return lowered;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (to_ascii_lower(left[index]) != to_ascii_lower(right[index]))
            return false;
    }
    return true;
}

// Returns at least one part, even for empty text, so callers may use `back()` unchecked. Adjacent
// separators give empty parts: "a..b" becomes "a", "" and "b". The parts are views and stay valid
// only as long as the storage behind `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet {
    // Lists no printable character of its own. What it encodes are the controls, DEL and non-ASCII
    // bytes that `needs_encoding` encodes for all sets.
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

bool needs_encoding(unsigned char c, EncodeSet set) {
    // Settles controls, DEL and non-ASCII bytes before the lists are consulted. It also keeps a
    // zero byte away from `strchr`, which would find the list's terminator and report a match.
    if (c < 0x20 || c > 0x7E)
        return true;
    auto listed = [c](const char* characters) { return std::strchr(characters, c) != nullptr; };
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return listed(" \"<>`");
    case EncodeSet::Query:
        return listed(" \"#<>");
    case EncodeSet::SpecialQuery:
        return listed(" \"#<>'");
    case EncodeSet::Path:
        // '%' is left out, so an escape already present in a path is kept: "a%20b" does not turn
        // into "a%2520b".
        return listed(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
        return listed(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
        // Unlike the sets above, this one and the form set contain '%', so a literal percent sign
        // is written as "%25" and decodes back to itself.
        return listed(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::FormUrlencoded:
        return listed(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
    }
    return true;
}

// Writes the high half of the byte first, with upper-case digits: 0xE9 gives 14 and 9, hence
// "%E9".
void append_percent_encoded_byte(std::string& output, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    output.push_back('%');
    output.push_back(digits[c >> 4]);
    output.push_back(digits[c & 0x0F]);
}

void append_encoded(std::string& output, unsigned char c, EncodeSet set) {
    if (needs_encoding(c, set))
        append_percent_encoded_byte(output, c);
    else
        output.push_back(static_cast<char>(c));
}

void append_encoded(std::string& output, std::string_view text, EncodeSet set) {
    for (char c : text)
        append_encoded(output, static_cast<unsigned char>(c), set);
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A '%' without two hexadecimal
// digits after it is copied as it stands. The result is raw bytes that need not be valid UTF-8,
// which callers have to deal with.
std::string percent_decode(std::string_view input) {
    std::string output;
    output.reserve(input.size());
    for (std::size_t index = 0; index < input.size(); ++index) {
        if (input[index] == '%' && index + 2 < input.size() &&
            is_ascii_hex_digit(static_cast<unsigned char>(input[index + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(input[index + 2]))) {
            output.push_back(
                static_cast<char>(hex_value(input[index + 1]) * 16 + hex_value(input[index + 2])));
            index += 2;
        } else {
            output.push_back(input[index]);
        }
    }
    return output;
}

// ---------------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(unsigned char c) {
    return c == 0x00 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// '%' is forbidden here but not in the host set above: a domain has been percent-decoded by the
// time it is checked, while an opaque host keeps its escapes.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of a legacy IPv4 address: decimal, octal with a leading "0", or hexadecimal with
// "0x". Values are clamped just above 2^32, which every caller rejects anyway, so that long
// digit runs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part is no number, which makes `parse_ipv4` refuse "1..2".
    if (input.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        // What remains may be empty, so "0x" alone counts as zero. A lone "0" is too short for
        // either prefix and is read as decimal.
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // With this cap the largest intermediate value is 2^33 * 16 + 15, far below the 64-bit limit,
    // however many digits follow.
    constexpr std::uint64_t clamp = (std::uint64_t{1} << 33);
    std::uint64_t value = 0;
    for (char c : input) {
        auto byte = static_cast<unsigned char>(c);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(byte))
            digit = static_cast<unsigned>(hex_value(byte));
        else if (radix == 10 && is_ascii_digit(byte))
            digit = byte - '0';
        else if (radix == 8 && byte >= '0' && byte <= '7')
            digit = byte - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        if (value > clamp)
            value = clamp;
    }
    return value;
}

// Whether the last label of a domain is numeric, which makes the whole host an IPv4 address
// (or a failure), so "0x7f.1" cannot pass as a domain name.
bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split(input, '.');
    // One trailing dot is ignored, so "1.2.3.4." is still an address. Only one is removed: "1.."
    // leaves an empty last label and does not count as numeric.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // All-digit labels are tested apart from `parse_ipv4_number` because "09" is not valid octal.
    // It still has to count as numeric, so that the host goes on to `parse_ipv4` and fails there
    // instead of passing as a name.
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last)
            all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
        if (all_digits)
            return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. The leading parts are one byte each and the last one fills all bytes
// that remain, so "1.2.3" means 1.2.0.3.
Result<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return url_failure("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        std::optional<std::uint64_t> number = parse_ipv4_number(part);
        if (!number)
            return url_failure("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t index = 0; index + 1 < numbers.size(); ++index) {
        if (numbers[index] > 255)
            return url_failure("invalid IPv4 address");
    }
    std::uint64_t last = numbers.back();
    // The last of n parts covers 5 - n bytes. With one part the limit is 2^32, with four it is
    // 256. Clamped values from `parse_ipv4_number` exceed even the largest limit and are refused
    // here.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return url_failure("invalid IPv4 address");
    std::uint64_t address = last;
    // The first part goes to the top byte, the next one below it. For "0x7f.1" this adds 127 << 24
    // to 1, which is 127.0.0.1.
    for (std::size_t index = 0; index + 1 < numbers.size(); ++index)
        address += numbers[index] << (8 * (3 - index));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Reads pieces from left to right into the lowest free slots and remembers in `compress` where
// "::" stood. Only at the end are the pieces after it moved to the back. The input comes without
// its brackets.
Result<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto at = [&](std::size_t position) {
        return position < input.size() ? static_cast<unsigned char>(input[position]) : end_of_input;
    };
    const Error invalid = url_failure("invalid IPv6 address");

    // A leading colon is valid only as part of "::". The compression takes a slot of its own, so
    // `compress` is the index of the first piece after it.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return invalid;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != end_of_input) {
        // All eight slots are taken but input remains, as in an address with nine pieces.
        if (piece_index == 8)
            return invalid;
        // The colon that ends a piece is consumed further down, so a colon seen at this point is
        // the second one of a "::". A second compression would leave the number of omitted zeros
        // ambiguous.
        if (at(pointer) == ':') {
            if (compress)
                return invalid;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0)
                return invalid;
            // The digits were just read as hexadecimal, so step back and read them again as
            // decimal.
            pointer -= length;
            // Two slots have to be free for the four bytes.
            if (piece_index > 6)
                return invalid;
            int numbers_seen = 0;
            while (at(pointer) != end_of_input) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return invalid;
                }
                if (!is_ascii_digit(at(pointer)))
                    return invalid;
                while (is_ascii_digit(at(pointer))) {
                    unsigned number = static_cast<unsigned>(at(pointer) - '0');
                    // The optional tells "no digit yet" from a value of zero. A digit after a
                    // leading zero is refused, so "01" is not taken for either octal or decimal.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return invalid;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return invalid;
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return invalid;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single trailing colon, as in "1:", is an error. In "1::" a second colon follows,
            // which the top of the loop takes.
            if (at(pointer) == end_of_input)
                return invalid;
        } else if (at(pointer) != end_of_input) {
            return invalid;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, and the zeros they swap with
        // close the gap. For "::1" `compress` is 1 and `piece_index` 2, so one swap exchanges slot
        // 1 with slot 7.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid;
    }
    return address;
}

// Lower-case hexadecimal pieces with the first longest run of two or more zero pieces written
// as "::".
std::string serialize_ipv6(const Ipv6Address& address) {
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison
    // below keeps the first of two equally long runs.
    std::size_t longest = 1;
    for (std::size_t start = 0; start < 8;) {
        if (address[start] != 0) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - start > longest) {
            longest = end - start;
            compress = start;
        }
        start = end;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string output;
    bool ignore_zero = false;
    for (std::size_t index = 0; index < 8; ++index) {
        if (ignore_zero && address[index] == 0)
            continue;
        ignore_zero = false;
        if (compress && *compress == index) {
            // After an earlier piece its own ':' is already in the output, so one more completes
            // the "::". At index 0 nothing has been written and both are needed: 1 followed by
            // seven zeros gives "1::", seven zeros and a 1 give "::1".
            output += index == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        std::uint16_t value = address[index];
        // A do-while loop, so that a zero piece outside the compressed run still prints "0".
        do {
            piece.insert(piece.begin(), digits[value & 0x0F]);
            value = static_cast<std::uint16_t>(value >> 4);
        } while (value != 0);
        output += piece;
        if (index != 7)
            output += ':';
    }
    return output;
}

// Used for schemes that are not special. The host is neither decoded nor lower-cased, and an empty
// one is accepted. The check runs on the raw text, so a space is refused while "%20" passes.
Result<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
            return url_failure("forbidden character in host");
    }
    std::string output;
    append_encoded(output, input, EncodeSet::C0Control);
    return output;
}

// Owns a string allocated by libidn2, which has to be released with the library's own function.
// The null default keeps the destructor harmless when a call fails before it sets the pointer.
struct Idn2Buffer {
    char* text = nullptr;
    ~Idn2Buffer() { idn2_free(text); }
};

// One label through UTS 46 (non-transitional, without the STD3 rules), as libidn2 does it.
// libidn2's own A-label round trip applies the stricter IDNA2008 rules, so it stays off here and
// `check_a_label` does the round trip instead.
Result<std::string> label_to_ascii(const std::string& label) {
    Idn2Buffer converted;
    int status = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                reinterpret_cast<std::uint8_t**>(&converted.text),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
    if (status != IDN2_OK)
        return url_failure("invalid international domain name");
    return std::string(converted.text);
}

// An "xn--" label given in ASCII must be the exact encoding of a valid non-ASCII label. libidn2's
// decoder skips characters it cannot decode, so the decoded label is encoded again and compared.
Result<void> check_a_label(const std::string& label) {
    // The label has to be lower-case already, because the comparison at the end is exact;
    // `domain_to_ascii` sees to that for labels given in ASCII.
    Idn2Buffer decoded;
    if (idn2_to_unicode_8z8z(label.c_str(), &decoded.text, 0) != IDN2_OK)
        return url_failure("invalid international domain name");
    std::string unicode(decoded.text);
    bool ascii = true;
    for (char c : unicode)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // An A-label that decodes to plain ASCII would be a second spelling of an ordinary name, so it
    // is refused.
    if (ascii)
        return url_failure("invalid international domain name");
    std::string encoded = KESH_TRY(label_to_ascii(unicode));
    if (encoded != label)
        return url_failure("invalid international domain name");
    return ok();
}

// The label separators that IDNA maps to "." (ideographic, full-width and half-width full stops),
// as UTF-8; splitting on them first keeps pure-ASCII labels away from libidn2.
std::size_t label_separator_length(std::string_view domain, std::size_t position) {
    // Expects `position` to lie inside the domain. The return value is in bytes: 1 for ".", 3 for
    // the other separators and 0 for anything else.
    if (domain[position] == '.')
        return 1;
    std::string_view rest = domain.substr(position);
    for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
        if (rest.substr(0, stop.size()) == stop)
            return stop.size();
    }
    return 0;
}

// Domain to ASCII with the web's options (no hyphen checks, no STD3 rules, no DNS length limit).
// Pure-ASCII labels only need lower-casing, except A-labels ("xn--"), which must round-trip.
// libidn2 applies hyphen and length checks to the labels it converts, and cannot decode A-labels
// that carry ASCII symbols ("xn--~-9fa"); such non-ASCII labels ("é-", "ａ-", "é~") fail here
// though the engine would accept them, which errs on the side of refusing a host, never on the
// side of reading a different one.
Result<std::string> domain_to_ascii(std::string_view domain) {
    // Percent-decoding can produce a NUL, and labels reach libidn2 as C strings, which would end
    // there. The check at the end of the function would come too late to see the part that was cut
    // off.
    if (domain.find('\0') != std::string_view::npos)
        return url_failure("forbidden character in host");
    std::string result;
    std::size_t label_start = 0;
    for (std::size_t position = 0; position <= domain.size();) {
        // The end of the text counts as a separator of length 1, so the last label takes the same
        // path as the others, and `position` then passes the size and ends the loop. A trailing
        // dot is followed by an empty label and is therefore kept: "a." stays "a.".
        std::size_t separator =
            position < domain.size() ? label_separator_length(domain, position) : 1;
        if (separator == 0) {
            ++position;
            continue;
        }
        std::string label(domain.substr(label_start, position - label_start));
        bool ascii = true;
        for (char c : label)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            // Lower-casing has to come before the prefix test, so that "XN--" is recognised as an
            // A-label too.
            label = ascii_lowercase(label);
            if (label.rfind("xn--", 0) == 0)
                KESH_TRY_VOID(check_a_label(label));
        } else {
            label = KESH_TRY(label_to_ascii(label));
            // Only names that read back the same are accepted, so a serialised URL parses again
            // to itself.
            for (std::string_view converted : split(label, '.')) {
                if (converted.substr(0, 4) == "xn--")
                    KESH_TRY_VOID(check_a_label(std::string(converted)));
            }
        }
        result += label;
        if (position < domain.size())
            result += '.';
        position += separator;
        label_start = position;
    }
    if (result.empty())
        return url_failure("empty host");
    // Runs on the finished name, because decoding and conversion can bring in characters that the
    // raw input did not show. "a%2Fb" reaches this point as "a/b" and is refused.
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return url_failure("forbidden character in host");
    }
    return result;
}

// Parses a host and returns it serialised. Special schemes get domains, IPv4 and IPv6; others get
// an opaque host (or IPv6).
Result<std::string> parse_host(std::string_view input, bool special) {
    // Brackets are tested before the scheme matters, since both kinds of URL may hold an IPv6
    // address. Their content is not percent-decoded.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return url_failure("invalid IPv6 address");
        Ipv6Address address = KESH_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return "[" + serialize_ipv6(address) + "]";
    }
    if (!special)
        return parse_opaque_host(input);
    // Decoding comes first so that an escaped name and a plain one give the same host: "%61.com"
    // becomes "a.com". The bytes may form invalid UTF-8, so they are checked before any label is
    // converted.
    std::string domain = percent_decode(input);
    if (!is_valid_utf8(domain))
        return url_failure("host is not valid UTF-8");
    std::string ascii_domain = KESH_TRY(domain_to_ascii(domain));
    // The numeric test looks at the converted name and not at the input, so digits written as
    // escapes are recognised as well. Once it holds, a failure in `parse_ipv4` fails the whole
    // host; there is no way back to a domain name.
    if (ends_in_a_number(ascii_domain)) {
        std::uint32_t address = KESH_TRY(parse_ipv4(ascii_domain));
        return serialize_ipv4(address);
    }
    return ascii_domain;
}

// ---------------------------------------------------------------------------------------------
// Schemes and paths

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Accepts "C:" as well as the older form "C|", which `path_step` rewrites to "C:" when it stores
// the segment.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
           (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

// The drive letter has to be a whole segment: "C:/x" and "C:" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
        return false;
    if (text.size() == 2)
        return true;
    char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// The path set does not decode escapes, so a dot may still be spelled "%2e" or "%2E" in the
// buffer.
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
           equals_ignoring_ascii_case(segment, "%2e.") ||
           equals_ignoring_ascii_case(segment, "%2e%2e");
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as
// controls.
bool is_c0_control_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The parser

class UrlParser {
public:
    // `base` is not copied, so it has to outlive the parser; null means that there is none. An
    // opaque base path has no segments and is copied as text in `NoScheme` instead.
    UrlParser(std::string input, const Url* base) : m_input(std::move(input)), m_base(base) {
        if (m_base) {
            m_base_segments =
                m_base->m_opaque_path ? std::vector<std::string>{} : split_path(m_base->m_path);
        }
    }

    // Feeds `step` one byte at a time and then the end marker. A state that wants the next state
    // to see the same byte decrements `m_pointer`, which the increment of the loop cancels. The
    // parser is good for one run, because `finish` moves the result out.
    Result<Url> run() {
        const auto end = static_cast<std::ptrdiff_t>(m_input.size());
        for (m_pointer = 0;; ++m_pointer) {
            int c = m_pointer >= 0 && m_pointer < end
                        ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(m_pointer)])
                        : end_of_input;
            KESH_TRY_VOID(step(c));
            if (m_pointer >= end)
                break;
        }
        return finish();
    }

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // The reverse of the joining in `finish`. An empty path has no segments, while "/" has one
    // empty segment, and the two have to stay distinct. The first character is dropped as the
    // leading slash.
    static std::vector<std::string> split_path(std::string_view serialized) {
        std::vector<std::string> segments;
        if (serialized.empty())
            return segments;
        for (std::string_view segment : split(serialized.substr(1), '/'))
            segments.emplace_back(segment);
        return segments;
    }

    bool special() const { return is_special_scheme(m_url.m_scheme); }

    // The text after the current byte, used to look ahead; empty at the end of the input.
    std::string_view remaining() const {
        auto next = static_cast<std::size_t>(m_pointer + 1);
        return next < m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
    }

    // The input from the current position on (the "remaining" text including the current byte).
    std::string_view from_pointer() const {
        auto position = static_cast<std::size_t>(m_pointer);
        return position < m_input.size() ? std::string_view(m_input).substr(position)
                                         : std::string_view();
    }

    void copy_base_authority() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }

    void shorten_path() {
        if (m_url.m_scheme == "file" && m_segments.size() == 1 &&
            is_normalized_windows_drive_letter(m_segments[0]))
            return;
        if (!m_segments.empty())
            m_segments.pop_back();
    }

    // Handles one byte, or `end_of_input`, in the current state. It may change the state, move
    // `m_pointer` and fill `m_url`; an error ends the parse.
    Result<void> step(int c) {
        switch (m_state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                m_buffer.push_back(to_ascii_lower(static_cast<char>(c)));
                m_state = State::Scheme;
            } else {
                m_state = State::NoScheme;
                // The byte is not part of a scheme, so `NoScheme` has to see it again.
                --m_pointer;
            }
            return ok();

        case State::Scheme:
            if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                m_buffer.push_back(to_ascii_lower(static_cast<char>(c)));
            } else if (c == ':') {
                m_url.m_scheme = std::move(m_buffer);
                // A moved-from string has unspecified content, so it is cleared before later
                // states collect text in it.
                m_buffer.clear();
                if (m_url.m_scheme == "file") {
                    m_state = State::File;
                } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                    m_state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    m_state = State::SpecialAuthoritySlashes;
                } else if (remaining().substr(0, 1) == "/") {
                    m_state = State::PathOrAuthority;
                    // Skips the slash just seen. `PathOrAuthority` then looks at the byte after
                    // it, and a second slash there starts an authority.
                    ++m_pointer;
                } else {
                    m_url.m_opaque_path = true;
                    m_state = State::OpaquePath;
                }
            } else {
                // Not a scheme after all: read the whole input again as a relative reference.
                m_buffer.clear();
                m_state = State::NoScheme;
                // The loop increments this to 0, so reading starts again at the first byte. This
                // is one reason why `m_pointer` is signed.
                m_pointer = -1;
            }
            return ok();

        case State::NoScheme:
            if (!m_base)
                return url_failure("relative URL without a base");
            // An opaque path has no segments to resolve against, so the one reference that works
            // is a fragment, which leaves the rest of the base as it is.
            if (m_base->m_opaque_path && c != '#')
                return url_failure("relative URL against a base that cannot have one");
            if (m_base->m_opaque_path) {
                m_url.m_scheme = m_base->m_scheme;
                m_url.m_opaque_path = true;
                // Goes to the parser's own member and not to `m_url`, because `finish` overwrites
                // the URL's path with it.
                m_opaque_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                m_url.m_fragment = "";
                m_state = State::Fragment;
            } else if (m_base->m_scheme != "file") {
                m_state = State::Relative;
                // `Relative` and `File` decide on this same byte, so it is handed on. The fragment
                // branch above has consumed its '#' and does not step back.
                --m_pointer;
            } else {
                m_state = State::File;
                --m_pointer;
            }
            return ok();

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining().substr(0, 1) == "/") {
                m_state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
            } else {
                m_state = State::Relative;
                --m_pointer;
            }
            return ok();

        case State::PathOrAuthority:
            if (c == '/') {
                m_state = State::Authority;
            } else {
                m_state = State::Path;
                --m_pointer;
            }
            return ok();

        case State::Relative:
            // States that lead here have made sure that there is a base.
            m_url.m_scheme = m_base->m_scheme;
            if (c == '/' || (special() && c == '\\')) {
                m_state = State::RelativeSlash;
            } else {
                copy_base_authority();
                // Starts from a full copy of the base and then drops what the reference replaces.
                // An empty reference changes nothing more, so it keeps the path and query of the
                // base but not its fragment.
                m_segments = m_base_segments;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = "";
                    m_state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = "";
                    m_state = State::Fragment;
                } else if (c != end_of_input) {
                    // A new path invalidates the old query, and the last base segment gives way to
                    // the reference: "c" against "/a/b" pops "b" and yields "/a/c".
                    m_url.m_query.reset();
                    shorten_path();
                    m_state = State::Path;
                    --m_pointer;
                }
            }
            return ok();

        case State::RelativeSlash:
            if (special() && (c == '/' || c == '\\')) {
                // Two slashes start a new authority, so only the scheme comes from the base.
                m_state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                m_state = State::Authority;
            } else {
                // After one slash the authority of the base is kept but its segments are not, so
                // the path starts from the root.
                copy_base_authority();
                m_state = State::Path;
                --m_pointer;
            }
            return ok();

        case State::SpecialAuthoritySlashes:
            m_state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining().substr(0, 1) == "/")
                ++m_pointer;
            else
                --m_pointer;
            return ok();

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                m_state = State::Authority;
                --m_pointer;
            }
            return ok();

        case State::Authority:
            return authority_step(c);

        case State::Host:
            return host_step(c);

        case State::Port:
            return port_step(c);

        case State::File:
            m_url.m_scheme = "file";
            m_url.m_host = "";
            if (c == '/' || c == '\\') {
                m_state = State::FileSlash;
            } else if (m_base && m_base->m_scheme == "file") {
                m_url.m_host = m_base->m_host;
                m_segments = m_base_segments;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = "";
                    m_state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = "";
                    m_state = State::Fragment;
                } else if (c != end_of_input) {
                    m_url.m_query.reset();
                    // A reference that begins with a drive letter is absolute, so the base path is
                    // dropped completely instead of losing just its last segment.
                    if (!starts_with_windows_drive_letter(from_pointer()))
                        shorten_path();
                    else
                        m_segments.clear();
                    m_state = State::Path;
                    --m_pointer;
                }
            } else {
                m_state = State::Path;
                --m_pointer;
            }
            return ok();

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                m_state = State::FileHost;
            } else {
                if (m_base && m_base->m_scheme == "file") {
                    m_url.m_host = m_base->m_host;
                    if (!starts_with_windows_drive_letter(from_pointer()) &&
                        !m_base_segments.empty() &&
                        is_normalized_windows_drive_letter(m_base_segments[0]))
                        m_segments.push_back(m_base_segments[0]);
                }
                m_state = State::Path;
                --m_pointer;
            }
            return ok();

        case State::FileHost:
            if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
                // The delimiter belongs to the path, query or fragment, so the next state reads it
                // again.
                --m_pointer;
                if (is_windows_drive_letter(m_buffer)) {
                    // "file://C:/" names a drive, not a host: the buffer becomes the first
                    // path segment.
                    m_state = State::Path;
                } else if (m_buffer.empty()) {
                    m_url.m_host = "";
                    m_state = State::PathStart;
                } else {
                    std::string host = KESH_TRY(parse_host(m_buffer, true));
                    if (host == "localhost")
                        host.clear();
                    m_url.m_host = std::move(host);
                    m_buffer.clear();
                    m_state = State::PathStart;
                }
            } else {
                m_buffer.push_back(static_cast<char>(c));
            }
            return ok();

        case State::PathStart:
            if (special()) {
                m_state = State::Path;
                if (c != '/' && c != '\\')
                    --m_pointer;
            } else if (c == '?') {
                m_url.m_query = "";
                m_state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = "";
                m_state = State::Fragment;
            } else if (c != end_of_input) {
                m_state = State::Path;
                if (c != '/')
                    --m_pointer;
            }
            return ok();

        case State::Path:
            path_step(c);
            return ok();

        case State::OpaquePath:
            if (c == '?') {
                m_url.m_query = "";
                m_state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = "";
                m_state = State::Fragment;
            } else if (c == ' ') {
                // A space right before "?" or "#" is encoded so that it survives serialisation
                // and re-parsing unchanged.
                std::string_view rest = remaining();
                if (!rest.empty() && (rest[0] == '?' || rest[0] == '#'))
                    m_opaque_path += "%20";
                else
                    m_opaque_path += ' ';
            } else if (c != end_of_input) {
                append_encoded(m_opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
            }
            return ok();

        case State::Query:
            // The query is collected first and encoded here in one go, with the set that the
            // scheme calls for.
            if (c == '#' || c == end_of_input) {
                if (!m_url.m_query)
                    m_url.m_query = "";
                append_encoded(*m_url.m_query, m_buffer,
                               special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                m_buffer.clear();
                if (c == '#') {
                    m_url.m_fragment = "";
                    m_state = State::Fragment;
                }
            } else {
                m_buffer.push_back(static_cast<char>(c));
            }
            return ok();

        case State::Fragment:
            if (c != end_of_input) {
                if (!m_url.m_fragment)
                    m_url.m_fragment = "";
                append_encoded(*m_url.m_fragment, static_cast<unsigned char>(c),
                               EncodeSet::Fragment);
            }
            return ok();
        }
        return ok();
    }

    Result<void> authority_step(int c) {
        if (c == '@') {
            // Every "@" closes the credentials read so far; an earlier "@" belongs to them, so
            // the host is whatever follows the last one.
            if (m_at_sign_seen)
                m_buffer.insert(0, "%40");
            // The flag is set after the test above, so the first "@" adds nothing. In "a@b@c" the
            // second one turns the buffer into "%40b", the user name becomes "a%40b", and "c" is
            // left for the host.
            m_at_sign_seen = true;
            for (char byte : m_buffer) {
                // Only the first colon separates user name from password; later ones are encoded.
                // "u:p:q@h" gives the user name "u" and the password "p%3Aq".
                if (byte == ':' && !m_password_token_seen) {
                    m_password_token_seen = true;
                    continue;
                }
                append_encoded(m_password_token_seen ? m_url.m_password : m_url.m_username,
                               static_cast<unsigned char>(byte), EncodeSet::Userinfo);
            }
            m_buffer.clear();
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' ||
                   (special() && c == '\\')) {
            if (m_at_sign_seen && m_buffer.empty())
                return url_failure("credentials without a host");
            m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
            m_buffer.clear();
            m_state = State::Host;
        } else {
            m_buffer.push_back(static_cast<char>(c));
        }
        return ok();
    }

    Result<void> host_step(int c) {
        // Colons inside brackets belong to an IPv6 address; the first one outside starts the port.
        if (c == ':' && !m_inside_brackets) {
            if (m_buffer.empty())
                return url_failure("missing host");
            m_url.m_host = KESH_TRY(parse_host(m_buffer, special()));
            m_buffer.clear();
            m_state = State::Port;
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' ||
                   (special() && c == '\\')) {
            --m_pointer;
            if (special() && m_buffer.empty())
                return url_failure("missing host");
            m_url.m_host = KESH_TRY(parse_host(m_buffer, special()));
            m_buffer.clear();
            m_state = State::PathStart;
        } else {
            if (c == '[')
                m_inside_brackets = true;
            if (c == ']')
                m_inside_brackets = false;
            m_buffer.push_back(static_cast<char>(c));
        }
        return ok();
    }

    Result<void> port_step(int c) {
        if (is_ascii_digit(c)) {
            m_buffer.push_back(static_cast<char>(c));
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' ||
                   (special() && c == '\\')) {
            if (!m_buffer.empty()) {
                std::uint32_t port = 0;
                for (char digit : m_buffer) {
                    port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                    // Checked after each digit, so the value cannot overflow however long the
                    // digit run is. Leading zeros do no harm.
                    if (port > 65535)
                        return url_failure("port out of range");
                }
                if (Url::default_port(m_url.m_scheme) == port)
                    m_url.m_port.reset();
                else
                    m_url.m_port = static_cast<std::uint16_t>(port);
                m_buffer.clear();
            }
            m_state = State::PathStart;
            --m_pointer;
        } else {
            return url_failure("invalid port");
        }
        return ok();
    }

    // Collects one segment in `m_buffer` and files it when a delimiter arrives. For special
    // schemes a backslash is a delimiter just like a slash.
    void path_step(int c) {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == end_of_input || slash || c == '?' || c == '#') {
            if (is_double_dot_segment(m_buffer)) {
                // Without a slash after it, ".." still names a directory, so an empty segment is
                // added to keep the trailing slash: "/a/b/.." becomes "/a/". With a slash, the
                // next segment fills that place.
                shorten_path();
                if (!slash)
                    m_segments.emplace_back();
            } else if (is_single_dot_segment(m_buffer) && !slash) {
                // A final "." leaves a trailing slash in the same way. In the middle of a path it
                // adds nothing, so "/a/./b" is "/a/b".
                m_segments.emplace_back();
            } else if (!is_single_dot_segment(m_buffer)) {
                // Only the first segment of a file URL can be a drive. Writing "C|" as "C:" here
                // is what allows the checks for the normalised form to recognise it later.
                if (m_url.m_scheme == "file" && m_segments.empty() &&
                    is_windows_drive_letter(m_buffer))
                    m_buffer[1] = ':';
                m_segments.push_back(m_buffer);
            }
            m_buffer.clear();
            if (c == '?') {
                m_url.m_query = "";
                m_state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = "";
                m_state = State::Fragment;
            }
        } else {
            // Encoded as it is collected, so the buffer holds the segment in its final spelling.
            append_encoded(m_buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
    }

    // Joins the segments with a slash before each one, so no segments give an empty path and a
    // single empty one gives "/".
    Url finish() {
        if (m_url.m_opaque_path) {
            m_url.m_path = std::move(m_opaque_path);
        } else {
            m_url.m_path.clear();
            for (const std::string& segment : m_segments) {
                m_url.m_path += '/';
                m_url.m_path += segment;
            }
        }
        return std::move(m_url);
    }

    std::string m_input;
    // Borrowed from the caller; null when parsing without a base.
    const Url* m_base;
    std::vector<std::string> m_base_segments;
    Url m_url;
    // The path under construction. It stays in pieces until `finish`, so that ".." can remove one.
    std::vector<std::string> m_segments;
    std::string m_opaque_path;
    State m_state = State::SchemeStart;
    // Index of the current byte. Signed, because stepping back from the first byte makes it -1
    // until the loop increments it.
    std::ptrdiff_t m_pointer = 0;
    // Shared by the scheme, authority, host, port, path and query states. Each one clears it
    // before handing over, except that `FileHost` leaves a drive letter in it for `Path`.
    std::string m_buffer;
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    // Stays set across a later "@", so text after it still goes to the password.
    bool m_password_token_seen = false;
};

// ---------------------------------------------------------------------------------------------
// Url

Result<Url> Url::parse(std::string_view input, const Url* base) {
    // Checked once for the whole input, since the parser works on bytes and does not look at
    // sequences again.
    if (!is_valid_utf8(input))
        return url_failure("not valid UTF-8");
    // Surrounding controls and spaces are dropped, and tabs and newlines anywhere, as a browser's
    // address bar and link handling do.
    while (!input.empty() && is_c0_control_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back()))
        input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned.push_back(c);
    }
    // Cleaning has to be finished before this point: the parser steps back by buffer lengths and
    // looks ahead by single bytes, which relies on no byte being skipped.
    return UrlParser(std::move(cleaned), base).run();
}

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// Empty when the URL names no port and its scheme has no default.
std::optional<std::uint16_t> Url::port_or_default() const {
    if (m_port)
        return m_port;
    return default_port(m_scheme);
}

bool Url::is_special() const {
    return is_special_scheme(m_scheme);
}

std::string Url::origin() const {
    if (m_scheme == "blob") {
        // A blob URL belongs to the page that created it, whose URL the blob URL's path holds.
        Result<Url> inner = Url::parse(m_path);
        // The inner URL has to be http or https, which also means that the nested call cannot
        // reach the blob branch again.
        if (inner.ok() && (inner->scheme() == "http" || inner->scheme() == "https"))
            return inner->origin();
        return "null";
    }
    // File URLs and schemes not listed here get "null", as a page without a usable origin does.
    // Credentials, path and query do not take part in an origin.
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
        m_scheme == "ftp") {
        std::string origin = m_scheme + "://" + m_host.value_or("");
        // A stored port is one that differs from the default, so it has to be shown.
        if (m_port)
            origin += ":" + std::to_string(*m_port);
        return origin;
    }
    return "null";
}

std::string Url::href() const {
    std::string output = m_scheme + ":";
    if (m_host) {
        output += "//";
        if (!m_username.empty() || !m_password.empty()) {
            output += m_username;
            if (!m_password.empty())
                output += ":" + m_password;
            output += "@";
        }
        output += *m_host;
        if (m_port)
            output += ":" + std::to_string(*m_port);
    }
    // Without a host, a path beginning with an empty segment ("//x") would read back as an
    // authority; "/." keeps it a path.
    if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0] == '/' && m_path[1] == '/')
        output += "/.";
    // With the "/." above, a path of "//x" under the scheme "foo" is written "foo:/.//x". Parsing
    // that drops the "." segment and gives the path "//x" again.
    output += m_path;
    // A query that is present but empty keeps its "?", and the same holds for the fragment and
    // "#".
    if (m_query)
        output += "?" + *m_query;
    if (m_fragment)
        output += "#" + *m_fragment;
    return output;
}

// ---------------------------------------------------------------------------------------------
// application/x-www-form-urlencoded

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view text) {
        std::string spaced(text);
        // Has to happen before percent-decoding, so that an escaped plus, "%2B", stays a plus and
        // does not become a space.
        for (char& c : spaced) {
            if (c == '+')
                c = ' ';
        }
        // Each maximal invalid subsequence becomes one U+FFFD, as the web decodes UTF-8.
        return decode_utf8_lossy(percent_decode(spaced));
    };
    for (std::string_view sequence : split(input, '&')) {
        // Skips the empty pieces that "a=1&&b=2" or a trailing '&' produces.
        if (sequence.empty())
            continue;
        // Only the first '=' separates, so "a=b=c" has the value "b=c". Without one the whole
        // piece is the name and the value is empty.
        std::size_t equals = sequence.find('=');
        std::string_view name = sequence.substr(0, equals);
        std::string_view value =
            equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

std::string
serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string output;
    // A space is taken out before the form set sees it, which would write it as "%20". A literal
    // plus is in that set and becomes "%2B", so the two stay distinct when parsed again.
    auto encode = [&output](std::string_view text) {
        for (char c : text) {
            if (c == ' ')
                output.push_back('+');
            else
                append_encoded(output, static_cast<unsigned char>(c), EncodeSet::FormUrlencoded);
        }
    };
    for (const auto& [name, value] : pairs) {
        // Works even when the first pair is empty, because its '=' has already been written.
        if (!output.empty())
            output.push_back('&');
        encode(name);
        output.push_back('=');
        encode(value);
    }
    return output;
}

} // namespace base
