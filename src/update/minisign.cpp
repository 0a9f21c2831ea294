/*
 * Parses minisign key and signature texts into fixed-size fields and checks a package against them
 * with libsodium. Both parsers work the same way: an optional outer Base64 layer is removed, the
 * text is split into lines, and the line count, prefixes and decoded sizes are checked before
 * bytes are copied. `verify` then works on the parsed fields alone, so a malformed file is refused
 * before cryptography starts.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/crypto.h"

namespace update {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Must run before the first libsodium call; the function-local static makes `sodium_init` run
// once, however often `verify` is called.
void ensure_sodium() {
    // sodium_init is safe to call more than once and from several threads; a failure means the
    // library has no randomness source, which verification does not need, but it also refuses to
    // work at all then, so treat it as a broken environment.
    static const int initialised = sodium_init();
    if (initialised < 0)
        std::abort();
}

// The file's lines without their line ends ("\n" or "\r\n"); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so they are valid only while the caller keeps it. "a\r\nb\n"
    // gives "a" and "b", while a further "\n" would add an empty third line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        // Without this break, `npos + 1` would wrap to 0, nothing would be removed and the loop
        // would not end.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

base::Result<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size,
                                                     std::string_view what) {
    auto bytes = base::base64_decode(text);
    if (!bytes)
        return base::fail(base::ErrorKind::invalid_input,
                          std::string(what) + " is not Base64: " + bytes.error());
    // This exact size is what keeps the fixed-length copies in the parsers within bounds.
    if (bytes->size() != size)
        return base::fail(base::ErrorKind::invalid_input,
                          std::string(what) + " has " + std::to_string(bytes->size()) +
                              " bytes instead of " + std::to_string(size));
    return std::move(bytes).value();
}

// Removes the outer Base64 layer only; the key and signature lines inside the text are Base64
// again and go through `decode_exact`.
base::Result<std::string> decode_file(std::string_view base64_file, std::string_view what) {
    auto bytes = base::base64_decode(base64_file);
    if (!bytes)
        return base::fail(base::ErrorKind::invalid_input,
                          std::string(what) + " is not Base64: " + bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

} // namespace

base::Result<MinisignPublicKey>
MinisignPublicKey::parse_encoded_file(std::string_view base64_file) {
    std::string text = KESH_TRY(decode_file(base64_file, "the public key"));
    return parse_file(text);
}

base::Result<MinisignPublicKey> MinisignPublicKey::parse_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return base::fail(base::ErrorKind::invalid_input,
                          "the public key is not a minisign public key file");
    // 42 bytes: the algorithm in 0-1, the key id in 2-9 and the key in 10-41.
    auto bytes = KESH_TRY(decode_exact(lines[1], 2 + 8 + 32, "the public key"));
    if (bytes[0] != 'E' || bytes[1] != 'd')
        return base::fail(base::ErrorKind::invalid_input,
                          "the public key's algorithm is not Ed25519");
    MinisignPublicKey key;
    std::copy_n(bytes.begin() + 2, 8, key.m_key_id.begin());
    std::copy_n(bytes.begin() + 10, 32, key.m_key.begin());
    return key;
}

base::Result<MinisignSignature>
MinisignSignature::parse_encoded_file(std::string_view base64_file) {
    std::string text = KESH_TRY(decode_file(base64_file, "the signature"));
    return parse_file(text);
}

base::Result<MinisignSignature> MinisignSignature::parse_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return base::fail(base::ErrorKind::invalid_input,
                          "the signature is not a minisign signature file");
    // 74 bytes: the algorithm in 0-1, the key id in 2-9 and the signature in 10-73.
    auto bytes = KESH_TRY(decode_exact(lines[1], 2 + 8 + 64, "the signature"));
    MinisignSignature signature;
    // The two algorithms differ only in the case of the second letter, and that letter decides
    // what `verify` feeds to the signature check.
    if (bytes[0] == 'E' && bytes[1] == 'D')
        signature.m_algorithm = Algorithm::prehashed;
    else if (bytes[0] == 'E' && bytes[1] == 'd')
        signature.m_algorithm = Algorithm::legacy;
    else
        return base::fail(base::ErrorKind::invalid_input,
                          "the signature's algorithm is not supported");
    std::copy_n(bytes.begin() + 2, 8, signature.m_key_id.begin());
    std::copy_n(bytes.begin() + 10, 64, signature.m_signature.begin());
    // Kept without prefix and line end, because exactly these characters are part of the globally
    // signed message.
    signature.m_trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = KESH_TRY(decode_exact(lines[3], 64, "the global signature"));
    std::copy_n(global.begin(), 64, signature.m_global_signature.begin());
    return signature;
}

base::Result<void> MinisignSignature::verify(std::string_view data,
                                             const MinisignPublicKey& key) const {
    ensure_sodium();
    // A matching id only shows that the right key was picked; the proof comes from the two
    // signature checks below.
    if (m_key_id != key.key_id())
        return base::fail(base::ErrorKind::refused,
                          "the signature was made with a different key (key id " +
                              base::hex_encode(m_key_id.data(), m_key_id.size()) + ")");

    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int verified = -1;
    if (m_algorithm == Algorithm::prehashed) {
        // The maximum size, 64 bytes, gives the BLAKE2b-512 digest, and the null key makes it an
        // unkeyed hash. Another length would give a different digest and fail good signatures.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(m_signature.data(), digest.data(), digest.size(),
                                               key.key().data());
    } else {
        verified =
            crypto_sign_verify_detached(m_signature.data(), bytes, data.size(), key.key().data());
    }
    if (verified != 0)
        return base::fail(base::ErrorKind::refused, "the signature does not match the file");

    // The message is the 64 raw signature bytes followed directly by the comment, so a 20-byte
    // comment gives 84 bytes.
    std::string global_message(m_signature.begin(), m_signature.end());
    global_message += m_trusted_comment;
    if (crypto_sign_verify_detached(m_global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key().data()) != 0)
        return base::fail(base::ErrorKind::refused,
                          "the global signature does not match the trusted comment");
    return base::ok();
}

} // namespace update
