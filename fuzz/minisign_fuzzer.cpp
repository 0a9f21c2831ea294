// Feeds arbitrary text to the minisign public key and signature readers, and verifies what they
// accept. A key pair made at start-up signs one package; the input is tried as a signature of that
// package, as a key for its signature, and as the package itself. Nothing the fuzzer can make may
// verify unless it is the signed package under the genuine key and signature, and a verified
// signature always carries the trusted comment that was signed (the global signature covers it).

#include "update/minisign.h"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"

#include "fuzz_support.h"

using fuzz_support::require;

namespace {

constexpr std::string_view package = "the signed package\n";
constexpr std::string_view trusted_comment = "timestamp:1 file:package";

struct Genuine {
    std::string key_file;
    std::string signature_file;
    std::string legacy_signature_file;
};

std::string with_prefix(std::string_view prefix, const std::uint8_t* bytes, std::size_t size) {
    std::string raw(prefix);
    raw.append(reinterpret_cast<const char*>(bytes), size);
    return raw;
}

// The signature file of `package` in one of the two algorithms.
std::string signature_file(bool prehashed, const std::array<std::uint8_t, 8>& key_id,
                           const std::uint8_t* secret_key) {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(),
                           reinterpret_cast<const std::uint8_t*>(package.data()), package.size(),
                           nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key);
    } else {
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const std::uint8_t*>(package.data()), package.size(),
                             secret_key);
    }
    std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_message += trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(global_message.data()),
                         global_message.size(), secret_key);
    std::string line = with_prefix(prehashed ? "ED" : "Ed", key_id.data(), key_id.size());
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    return "untrusted comment: signature\n" + base::base64_encode(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           base::base64_encode(global.data(), global.size()) + "\n";
}

const Genuine& genuine() {
    static const Genuine made = [] {
        require(sodium_init() >= 0);
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7); // the same key every run, so a found input reproduces
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        const std::array<std::uint8_t, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};
        std::string key_line = with_prefix("Ed", key_id.data(), key_id.size());
        key_line.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
        return Genuine{"untrusted comment: minisign public key\n" + base::base64_encode(key_line) +
                           "\n",
                       signature_file(true, key_id, secret_key.data()),
                       signature_file(false, key_id, secret_key.data())};
    }();
    return made;
}

void check_signature(const update::MinisignSignature& signature,
                     const update::MinisignPublicKey& key, std::string_view data) {
    if (signature.verify(data, key).ok()) {
        require(data == package);
        require(signature.trusted_comment() == trusted_comment);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Genuine& files = genuine();
    const auto key = update::MinisignPublicKey::parse_file(files.key_file).value();
    const auto signature = update::MinisignSignature::parse_file(files.signature_file).value();
    const auto legacy = update::MinisignSignature::parse_file(files.legacy_signature_file).value();
    require(signature.verify(package, key).ok() && legacy.verify(package, key).ok());

    // The input as the package: only the signed bytes verify, in either algorithm.
    check_signature(signature, key, input);
    check_signature(legacy, key, input);

    // The input as a signature file, plain and as the manifest's Base64 of one.
    for (auto parsed : {update::MinisignSignature::parse_file(input),
                        update::MinisignSignature::parse_encoded_file(input)}) {
        if (parsed.ok())
            check_signature(*parsed, key, package);
        else
            require(!parsed.error().empty());
    }

    // The input as a key: a key that verifies the genuine signature is the genuine key.
    for (auto parsed : {update::MinisignPublicKey::parse_file(input),
                        update::MinisignPublicKey::parse_encoded_file(input)}) {
        if (!parsed.ok()) {
            require(!parsed.error().empty());
            continue;
        }
        if (signature.verify(package, *parsed).ok()) {
            require(parsed->key() == key.key());
            require(parsed->key_id() == key.key_id());
        }
    }
    return 0;
}
