#pragma once
// Minisign signatures, checked with libsodium: the public key and signature files, and the
// verification of a whole package held in memory. A signature is accepted only when its
// algorithm is known (Ed25519 over the BLAKE2b-512 prehash of the file, or the legacy form over
// the file itself), its key id is the key's, the signature verifies, and the global signature
// covers the signature together with its trusted comment, so that comment cannot be swapped.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace update {

class MinisignPublicKey {
public:
    using KeyId = std::array<std::uint8_t, 8>;

    // The key as the configuration holds it: standard Base64 of the public key file
    // ("untrusted comment: …" line, then the Base64 key line).
    static base::Result<MinisignPublicKey> parse_encoded_file(std::string_view base64_file);
    // The public key file's text itself.
    static base::Result<MinisignPublicKey> parse_file(std::string_view text);

    const KeyId& key_id() const { return m_key_id; }
    const std::array<std::uint8_t, 32>& key() const { return m_key; }

private:
    KeyId m_key_id{};
    std::array<std::uint8_t, 32> m_key{};
};

class MinisignSignature {
public:
    enum class Algorithm {
        prehashed, // "ED": the signature covers the BLAKE2b-512 digest of the file
        legacy,    // "Ed": the signature covers the file itself
    };

    // The signature as a manifest carries it: standard Base64 of the signature file.
    static base::Result<MinisignSignature> parse_encoded_file(std::string_view base64_file);
    // The signature file's text: untrusted comment, signature line, trusted comment, global
    // signature line.
    static base::Result<MinisignSignature> parse_file(std::string_view text);

    Algorithm algorithm() const { return m_algorithm; }
    const MinisignPublicKey::KeyId& key_id() const { return m_key_id; }
    const std::string& trusted_comment() const { return m_trusted_comment; }

    // Checks `data` against this signature and `key`; the error names the first check that failed.
    base::Result<void> verify(std::string_view data, const MinisignPublicKey& key) const;

private:
    Algorithm m_algorithm = Algorithm::prehashed;
    MinisignPublicKey::KeyId m_key_id{};
    std::array<std::uint8_t, 64> m_signature{};
    std::string m_trusted_comment;
    std::array<std::uint8_t, 64> m_global_signature{};
};

} // namespace update
