// The updater's pure parts: endpoint variables, target keys, manifest reading and the refusals
// of settings and signatures that cannot be used. The network and real signatures are covered
// by the integration tests.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "update/minisign.h"
#include "update/updater.h"

using update::PackageKind;
using update::Updater;
using update::UpdaterEnvironment;
using update::UpdaterSettings;

namespace {

// Builds one base64 line from the algorithm tag followed by `payload` filler bytes. For example,
// "Ed" with 8 + 32 gives 42 bytes, which encode to 56 characters.
std::string encoded_file(std::string_view algorithm, std::size_t payload) {
    std::string bytes(algorithm);
    bytes += std::string(payload, '\x01');
    return base::base64_encode(bytes);
}

// A public key file and a signature file of the right shape (they verify nothing).
std::string public_key() {
    // The settings take the whole key file encoded once more, so the key line ends up under two
    // layers of base64.
    return base::base64_encode("untrusted comment: minisign public key\n" +
                               encoded_file("Ed", 8 + 32) + "\n");
}
// Four lines under an outer base64 layer: a comment, the signature line, the trusted comment and a
// second 64-byte signature. The tag is "ED" here but "Ed" in the key file, and the parsers tell
// the two apart.
std::string signature() {
    return base::base64_encode("untrusted comment: signature\n" + encoded_file("ED", 8 + 64) +
                               "\ntrusted comment: timestamp:1\n" +
                               base::base64_encode(std::string(64, '\x02')) + "\n");
}

UpdaterEnvironment environment(PackageKind kind = PackageKind::appimage) {
    UpdaterEnvironment result;
    // The installed version that the manifest cases below are compared with.
    result.current_version = "0.4.0";
    result.arch = "x86_64";
    result.package_kind = kind;
    return result;
}

Updater build(PackageKind kind = PackageKind::appimage,
              std::optional<std::string> target = std::nullopt) {
    UpdaterSettings settings;
    // The second address writes its braces percent-encoded, once as %7B and once as %7b, so
    // placeholders must be recognised in either spelling and in the query as well as the path.
    settings.endpoints = {
        "https://updates.example/{{target}}/{{arch}}/{{current_version}}",
        "https://mirror.example/%7B%7Bbundle_type%7D%7D?v=%7b%7bcurrent_version%7d%7d"};
    settings.public_key = public_key();
    settings.target = std::move(target);
    auto updater = Updater::build(settings, environment(kind));
    // The ASSERT macros need a function returning void, so a failed build can only be recorded
    // here and does not stop the helper.
    EXPECT_TRUE(updater) << updater.error();
    return std::move(updater).value();
}

} // namespace

TEST(Updater, EndpointsAndTargetKeys) {
    // Without a configured target, {{target}} becomes plain "linux", not the longer key with
    // architecture and package kind that manifests use.
    EXPECT_EQ(build().endpoint_urls(),
              (std::vector<std::string>{"https://updates.example/linux/x86_64/0.4.0",
                                        "https://mirror.example/appimage?v=0.4.0"}));
    EXPECT_EQ(build(PackageKind::unknown, "custom").endpoint_urls().front(),
              "https://updates.example/custom/x86_64/0.4.0");
    // The order matters: the key naming the package kind comes first, so a manifest entry made for
    // that kind wins over the generic one.
    EXPECT_EQ(build().target_keys(),
              (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
    EXPECT_EQ(build(PackageKind::unknown).target_keys(),
              (std::vector<std::string>{"linux-x86_64"}));
    // A configured target is used as the only key, with neither the architecture nor "deb"
    // appended.
    EXPECT_EQ(build(PackageKind::deb, "custom").target_keys(),
              (std::vector<std::string>{"custom"}));
}

TEST(Updater, SettingsThatCannotBuildAnUpdater) {
    // The key is valid, so the missing endpoints are the only reason left for the refusal.
    UpdaterSettings empty;
    empty.public_key = public_key();
    auto without_endpoints = Updater::build(empty, environment());
    ASSERT_FALSE(without_endpoints);
    EXPECT_EQ(without_endpoints.error(), "no update endpoints are configured");

    UpdaterSettings bad_key;
    bad_key.endpoints = {"https://updates.example/"};
    // This decodes as base64 without trouble; the refusal has to come from the decoded text not
    // being a key file.
    bad_key.public_key = base::base64_encode("not a key file");
    EXPECT_FALSE(Updater::build(bad_key, environment()));

    // Starts from the refused settings but repairs the key, leaving the header name as the only
    // fault.
    UpdaterSettings bad_header = bad_key;
    bad_header.public_key = public_key();
    bad_header.headers = {{"x-split\r\nhost", "a"}};
    EXPECT_FALSE(Updater::build(bad_header, environment()));

    Updater updater = build();
    // A line break in a value would end the header and start another one in the request, so values
    // are checked as well as names. The next call passes with a clean value, which shows that the
    // name was not the cause.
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
    // Two layers are checked in turn: the outer result fails on an unusable manifest, while the
    // inner optional is empty when there is no newer version.
    ASSERT_TRUE(*from_platforms);
    EXPECT_EQ((*from_platforms)->download_url, "https://a/image");
    EXPECT_EQ((*from_platforms)->notes, "n");
    // With an unknown package kind the only key is "linux-x86_64", so the same manifest now yields
    // the generic download.
    EXPECT_EQ((*build(PackageKind::unknown).read_manifest(platforms))->download_url,
              "https://a/generic");
    EXPECT_EQ((*build().read_manifest(flat))->download_url, "https://a/flat");

    struct Case {
        const char* name;
        std::string manifest;
        bool update; // otherwise: no update, or an error when `error` is set
        bool error;
    };
    // Keeps everything but the version fixed and usable, so the version alone decides these cases.
    auto with_version = [&](std::string version) {
        return R"({"version":")" + version + R"(","url":"https://a/flat","signature":")" + sig +
               R"("})";
    };
    // Versions are ordered as in semantic versioning against 0.4.0: 0.4.0-rc.1 comes before it,
    // 0.4.1-alpha after it, and +build.7 does not count. An older or equal version is a successful
    // read without an update, not an error.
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
        // Error cases stop here, so their `update` value is never looked at.
        if (read) {
            EXPECT_EQ(read->has_value(), c.update);
        }
    }
}

TEST(Minisign, RefusesFilesOfTheWrongShape) {
    // These are plain file texts, without the outer base64 layer that signature() adds. From the
    // third on, each breaks one thing: the tag, the length, the trusted comment line or the last
    // base64 line. The short one holds 73 bytes instead of 74, and both encode to 100 characters,
    // so only the decoded size tells them apart.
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
    // The size is right for a key, but the tag is the signature's "ED", so the comparison has to
    // respect case.
    EXPECT_FALSE(update::MinisignPublicKey::parse_file("untrusted comment: k\n" +
                                                       encoded_file("ED", 8 + 32)));
}

namespace {

namespace fs = std::filesystem;

// A folder standing in for the mounted image (APPDIR), a program inside it, one beside it.
class ImageFolders : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kesh-image-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
        // holds the real folder name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        fs::create_directories(folder / "mount" / "usr" / "bin");
        // The name begins with "mount" on purpose: a plain string prefix check would take its
        // program for one inside the image.
        fs::create_directories(folder / "mount-other");
        std::ofstream(folder / "mount" / "usr" / "bin" / "app") << "inside";
        std::ofstream(folder / "mount-other" / "app") << "beside";
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(ImageFolders, TheImageIsTrustedOnlyWhenTheProgramRunsFromInsideAppDir) {
    // This file is never created, so the accepted cases do not depend on the image existing.
    const std::string image = (folder / "Other.AppImage").string();
    const std::string mount = (folder / "mount").string();
    const fs::path inside = folder / "mount" / "usr" / "bin" / "app";
    const fs::path beside = folder / "mount-other" / "app";
    // The variables are raw pointers so that null can stand for an unset one, as getenv reports
    // it. They point into `image` and `mount`, which must outlive the table.
    const struct {
        const char* name;
        const char* appimage;
        const char* appdir;
        fs::path executable;
        bool trusted;
    } cases[] = {
        {"inside the mounted image", image.c_str(), mount.c_str(), inside, true},
        {"through a path with ..", image.c_str(), mount.c_str(),
         folder / "mount" / "usr" / ".." / "usr" / "bin" / "app", true},
        {"another folder sharing the prefix", image.c_str(), mount.c_str(), beside, false},
        {"the folder itself", image.c_str(), mount.c_str(), folder / "mount", false},
        {"no APPDIR", image.c_str(), nullptr, inside, false},
        {"empty APPDIR", image.c_str(), "", inside, false},
        {"APPDIR that does not exist", image.c_str(), "/nonexistent-kesh-appdir", inside, false},
        {"no APPIMAGE", nullptr, mount.c_str(), inside, false},
        {"relative APPIMAGE", "Other.AppImage", mount.c_str(), inside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto trusted = update::running_application_image(c.appimage, c.appdir, c.executable);
        EXPECT_EQ(trusted.has_value(), c.trusted);
        if (trusted) {
            // The result is the APPIMAGE path, not the executable that was checked.
            EXPECT_EQ(*trusted, fs::path(image));
        }
    }
}

// The exit comes while an installation writes: whether it is caught writing or has just
// finished, no partial file stays beside the image, and the image is the old or the whole new one.
TEST_F(ImageFolders, AnExitDuringAnInstallationLeavesNoPartialFile) {
    const fs::path image = folder / "App.AppImage";
    std::ofstream(image) << "old";
    EXPECT_FALSE(update::abandon_installation(std::chrono::milliseconds(0))); // nothing runs
    // 64 MiB, or 67,108,864 bytes, to keep the writer busy long enough for the loop below to have
    // a chance of catching it.
    const std::string package(64 << 20, 'n');
    std::atomic<bool> finished{false};
    base::Result<void> installed = base::ok();
    // `installed` is a plain variable written by this thread, so it may be read only after the
    // join.
    std::thread installer([&] {
        installed = update::replace_application_image(image, package);
        finished = true;
    });
    bool abandoned = false;
    // Each call waits zero milliseconds and returns false while there is nothing to abandon, so
    // the loop keeps asking until it catches the writer or the writer finishes.
    while (!finished && !abandoned)
        abandoned = update::abandon_installation(std::chrono::milliseconds(0));
    installer.join();

    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    const auto size = fs::file_size(image);
    // Thread timing picks the branch, and both are valid outcomes. The size must be exactly 3, the
    // length of "old", or the full package length; anything between would be a torn image.
    if (abandoned) {
        EXPECT_FALSE(installed);
        EXPECT_EQ(size, 3u);
    } else {
        EXPECT_TRUE(installed) << installed.error();
        EXPECT_EQ(size, package.size());
    }
}

} // namespace
