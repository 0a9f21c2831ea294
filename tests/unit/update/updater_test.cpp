// The updater's pure parts: endpoint variables, target keys, manifest reading and the refusals
// of settings and signatures that cannot be used. The network and real signatures are covered
// by the integration tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "update/minisign.h"
#include "update/updater.h"

using update::PackageKind;
using update::Updater;
using update::UpdaterEnvironment;
using update::UpdaterSettings;

namespace {

std::string encoded_file(std::string_view algorithm, std::size_t payload) {
    std::string bytes(algorithm);
    bytes += std::string(payload, '\x01');
    return base::base64_encode(bytes);
}

// A public key file and a signature file of the right shape (they verify nothing).
std::string public_key() {
    return base::base64_encode("untrusted comment: minisign public key\n" +
                               encoded_file("Ed", 8 + 32) + "\n");
}
std::string signature() {
    return base::base64_encode("untrusted comment: signature\n" + encoded_file("ED", 8 + 64) +
                               "\ntrusted comment: timestamp:1\n" +
                               base::base64_encode(std::string(64, '\x02')) + "\n");
}

UpdaterEnvironment environment(PackageKind kind = PackageKind::appimage) {
    UpdaterEnvironment result;
    result.current_version = "0.4.0";
    result.arch = "x86_64";
    result.package_kind = kind;
    return result;
}

Updater build(PackageKind kind = PackageKind::appimage,
              std::optional<std::string> target = std::nullopt) {
    UpdaterSettings settings;
    settings.endpoints = {
        "https://updates.example/{{target}}/{{arch}}/{{current_version}}",
        "https://mirror.example/%7B%7Bbundle_type%7D%7D?v=%7b%7bcurrent_version%7d%7d"};
    settings.public_key = public_key();
    settings.target = std::move(target);
    auto updater = Updater::build(settings, environment(kind));
    EXPECT_TRUE(updater) << updater.error();
    return std::move(updater).value();
}

} // namespace

TEST(Updater, EndpointsAndTargetKeys) {
    EXPECT_EQ(build().endpoint_urls(),
              (std::vector<std::string>{"https://updates.example/linux/x86_64/0.4.0",
                                        "https://mirror.example/appimage?v=0.4.0"}));
    EXPECT_EQ(build(PackageKind::unknown, "custom").endpoint_urls().front(),
              "https://updates.example/custom/x86_64/0.4.0");
    EXPECT_EQ(build().target_keys(),
              (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
    EXPECT_EQ(build(PackageKind::unknown).target_keys(),
              (std::vector<std::string>{"linux-x86_64"}));
    EXPECT_EQ(build(PackageKind::deb, "custom").target_keys(),
              (std::vector<std::string>{"custom"}));
}

TEST(Updater, SettingsThatCannotBuildAnUpdater) {
    UpdaterSettings empty;
    empty.public_key = public_key();
    auto without_endpoints = Updater::build(empty, environment());
    ASSERT_FALSE(without_endpoints);
    EXPECT_EQ(without_endpoints.error(), "no update endpoints are configured");

    UpdaterSettings bad_key;
    bad_key.endpoints = {"https://updates.example/"};
    bad_key.public_key = base::base64_encode("not a key file");
    EXPECT_FALSE(Updater::build(bad_key, environment()));

    UpdaterSettings bad_header = bad_key;
    bad_header.public_key = public_key();
    bad_header.headers = {{"x-split\r\nhost", "a"}};
    EXPECT_FALSE(Updater::build(bad_header, environment()));

    Updater updater = build();
    EXPECT_FALSE(updater.add_header("cache-control", "no-cache\r\nx-injected: 1"));
    EXPECT_TRUE(updater.add_header("Cache-Control", "no-cache"));
}

TEST(Updater, ReadsManifests) {
    const std::string sig = signature();
    const std::string platforms =
        R"({"version":"0.5.0","notes":"n","platforms":{)"
        R"("linux-x86_64":{"url":"https://a/generic","signature":")" +
        sig + R"("},"linux-x86_64-appimage":{"url":"https://a/image","signature":")" + sig +
        R"("}}})";
    const std::string flat =
        R"({"version":"0.5.0","url":"https://a/flat","signature":")" + sig + R"("})";

    auto from_platforms = build().read_manifest(platforms);
    ASSERT_TRUE(from_platforms) << from_platforms.error();
    ASSERT_TRUE(*from_platforms);
    EXPECT_EQ((*from_platforms)->download_url, "https://a/image");
    EXPECT_EQ((*from_platforms)->notes, "n");
    EXPECT_EQ((*build(PackageKind::unknown).read_manifest(platforms))->download_url,
              "https://a/generic");
    EXPECT_EQ((*build().read_manifest(flat))->download_url, "https://a/flat");

    struct Case {
        const char* name;
        std::string manifest;
        bool update; // otherwise: no update, or an error when `error` is set
        bool error;
    };
    auto with_version = [&](std::string version) {
        return R"({"version":")" + version + R"(","url":"https://a/flat","signature":")" + sig +
               R"("})";
    };
    const std::vector<Case> cases = {
        {"equal version", with_version("0.4.0"), false, false},
        {"older version", with_version("0.3.9"), false, false},
        {"pre-release of the current version is older", with_version("0.4.0-rc.1"), false, false},
        {"pre-release of the next version is newer", with_version("0.4.1-alpha"), true, false},
        {"build metadata alone is not newer", with_version("0.4.0+build.7"), false, false},
        {"not JSON", "<html>", false, true},
        {"not an object", "[1]", false, true},
        {"malformed version", with_version("v0.5"), false, true},
        {"version not a text", R"({"version":5,"url":"u","signature":"s"})", false, true},
        {"no download for this platform",
         R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"u","signature":")" + sig +
             R"("}}})",
         false, true},
        {"no signature", R"({"version":"0.5.0","url":"https://a/flat"})", false, true},
        {"malformed signature", R"({"version":"0.5.0","url":"u","signature":"bm90IGEgc2ln"})",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = build().read_manifest(c.manifest);
        EXPECT_EQ(read.ok(), !c.error) << (read ? "" : read.error());
        if (read) {
            EXPECT_EQ(read->has_value(), c.update);
        }
    }
}

TEST(Minisign, RefusesFilesOfTheWrongShape) {
    const std::vector<std::string> signatures = {
        "",
        "untrusted comment: only one line\n",
        "untrusted comment: x\n" + encoded_file("XY", 8 + 64) + "\ntrusted comment: t\n" +
            base::base64_encode(std::string(64, 'a')),
        "untrusted comment: x\n" + encoded_file("ED", 8 + 63) + "\ntrusted comment: t\n" +
            base::base64_encode(std::string(64, 'a')),
        "untrusted comment: x\n" + encoded_file("ED", 8 + 64) + "\nno trusted comment\n" +
            base::base64_encode(std::string(64, 'a')),
        "untrusted comment: x\n" + encoded_file("ED", 8 + 64) + "\ntrusted comment: t\n!!",
    };
    for (const auto& text : signatures)
        EXPECT_FALSE(update::MinisignSignature::parse_file(text)) << text;
    EXPECT_FALSE(update::MinisignPublicKey::parse_file("untrusted comment: k\n" +
                                                       encoded_file("ED", 8 + 32)));
}
