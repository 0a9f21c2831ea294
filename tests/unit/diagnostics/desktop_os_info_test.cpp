/*
 * Checks how facts about the machine become the JSON text handed to the application. Release text
 * is reduced to a version or a fallback phrase and host names are repaired to valid UTF-8; these
 * facts, a page generation and optional lifecycle diagnostics then go through collect() and
 * to_json_text(). The answers are mostly compared as whole strings, so key order is part of what
 * is checked. Tests that need files work in a temporary folder with a fresh UUID in its name, so
 * runs do not collide.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "diagnostics/desktop_os_info.h"

namespace fs = std::filesystem;
using namespace diagnostics;
using diagnostics::LifecycleDiagnostics;
using diagnostics::WebProcessTermination;

namespace {

TEST(DesktopOsRelease, VersionTextFromOsReleaseFile) {
    // A missing text stands for no file at all, kept apart from a file that is empty, though both
    // answer "Unknown".
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string expected;
    };
    // One to three numeric parts are padded with zeros to three and lose leading zeros, so 22.04
    // becomes 22.4.0. Four parts, a suffix, or a number above 18446744073709551615 leave the text
    // as it was. Of two assignments the later counts: "1" and then "3.1" gives 3.1.0.
    const Case cases[] = {
        {"numeric major only",
         "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "12.0.0"},
        {"major and minor, leading zero", "VERSION_ID=22.04\n", "22.4.0"},
        {"three parts, single quotes", "VERSION_ID='7.9.2009'\n", "7.9.2009"},
        {"four parts are other text", "VERSION_ID=\"1.2.3.4\"\n", "1.2.3.4"},
        {"other text unchanged", "VERSION_ID=\"15-SP5\"\n", "15-SP5"},
        {"rolling release without a name", "NAME=\"Arch Linux\"\nBUILD_ID=rolling\n",
         "Rolling Release"},
        {"testing branch with a code name",
         "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nVERSION_CODENAME=trixie\n",
         "Rolling Release (trixie)"},
        {"rolling with a version-like build", "VERSION_ID=rolling\nVERSION_CODENAME=\"edge\"\n",
         "Rolling Release (edge)"},
        {"only VERSION", "VERSION=\"Tumbleweed\"\n", "Tumbleweed"},
        {"comments, blanks and the last assignment win",
         "# VERSION_ID=9\n\n  VERSION_ID=\"1\"\nVERSION_ID=\"3.1\"  \n", "3.1.0"},
        {"escaped quote in double quotes", "VERSION_ID=\"a\\\"b\"\n", "a\"b"},
        {"number beyond 64 bits is text", "VERSION_ID=99999999999999999999\n",
         "99999999999999999999"},
        {"nothing useful", "NAME=Something\n", "Unknown"},
        {"empty file", "", "Unknown"},
        {"no file", std::nullopt, "Unknown"},
        {"bytes that are not UTF-8", std::string("VERSION_ID=\"v\xff\"\n"), "v\xEF\xBF\xBD"},
    };
    for (const auto& entry : cases) {
        // The view borrows from the table entry, which outlives the call, and stays empty when the
        // entry has no text.
        std::optional<std::string_view> text;
        if (entry.text)
            text = *entry.text;
        EXPECT_EQ(format_release(text), entry.expected) << entry.name;
    }
}

TEST(DesktopOsRelease, HostNameBytesThatAreNotUtf8BecomeReplacementCharacters) {
    EXPECT_EQ(hostname_text("workstation"), "workstation");
    // The byte E9 announces a three-byte UTF-8 sequence but "-" follows, so that single byte
    // becomes U+FFFD, encoded as EF BF BD, and the rest of the name is kept.
    EXPECT_EQ(hostname_text("caf\xe9-box"), "caf\xEF\xBF\xBD-box");
}

TEST(DesktopOsRelease, SystemFactsReadTheFirstReadableFile) {
    fs::path root = fs::temp_directory_path() / ("os-release-" + base::Uuid::new_v4().simple());
    fs::create_directories(root);
    std::ofstream(root / "os-release") << "VERSION_ID=\"12\"\n";
    // The first path does not exist, so the answer has to come from the second; an unreadable
    // candidate is passed over, not reported.
    SystemFacts facts = read_system_facts({root / "missing", root / "os-release"});
    EXPECT_EQ(facts.release, "12.0.0");
    // The host name belongs to the machine running the test, so it can be checked only for being
    // present.
    EXPECT_FALSE(facts.hostname.empty());
    EXPECT_EQ(read_system_facts({root / "missing"}).release, "Unknown");
    fs::remove_all(root);
}

TEST(DesktopOsInfoAnswer, WithoutLifecycleTheKeyIsLeftOut) {
    // The page generation 5 is passed but does not appear in the answer, because it is written
    // inside the lifecycle object that a null pointer leaves out.
    DesktopOsInfo info = collect(5, SystemFacts{"12.0.0", "host"}, nullptr);
    EXPECT_EQ(to_json_text(info),
              R"({"platform":"linux","arch":"x64","release":"12.0.0","hostname":"host"})");
}

TEST(DesktopOsInfoAnswer, LifecycleFieldsInTheirOrder) {
    fs::path root = fs::temp_directory_path() / ("os-info-" + base::Uuid::new_v4().simple());
    fs::path directory = root / "com.kesh.zarariza";
    // The previous run was killed after its web process ran out of memory.
    auto previous = LifecycleDiagnostics::start(directory).diagnostics;
    // No clean exit is recorded for this run, so the next start on the same directory finds an
    // unclean exit together with this termination.
    previous->record_termination(WebProcessTermination::memory_limit);

    auto diagnostics = LifecycleDiagnostics::start(directory).diagnostics;
    diagnostics->record_termination(WebProcessTermination::crashed);

    DesktopOsInfo info =
        collect(3, SystemFacts{"Rolling Release", "caf\xEF\xBF\xBD"}, diagnostics.get());
    // A raw string does not interpret escapes, so the replacement character sits in an ordinary
    // literal between two raw ones. The launch id is new for each start and has to be spliced in.
    EXPECT_EQ(to_json_text(info),
              R"({"platform":"linux","arch":"x64","release":"Rolling Release","hostname":"caf)"
              "\xEF\xBF\xBD"
              R"(","lifecycle":{"launchId":")" +
                  diagnostics->launch_id() +
                  R"(","previousExit":"unclean","previousWebProcessTermination":"memory_limit",)"
                  R"("pageGeneration":3,"webProcessTermination":"crashed"}})");
    fs::remove_all(root);
}

TEST(DesktopOsInfoAnswer, PageGenerationKeepsSixtyFourBits) {
    auto diagnostics = LifecycleDiagnostics::start(std::nullopt).diagnostics;
    // The value is 2^64 - 1, the largest that 64 unsigned bits hold; passing through a double or a
    // signed integer would change it.
    auto text =
        to_json_text(collect(18446744073709551615ull, SystemFacts{"x", "y"}, diagnostics.get()));
    auto answer = nlohmann::json::parse(text);
    EXPECT_EQ(answer["lifecycle"]["pageGeneration"].get<std::uint64_t>(), 18446744073709551615ull);
    // Started without a directory, the diagnostics had nowhere to look for an earlier run, so both
    // earlier findings are "unknown".
    EXPECT_EQ(answer["lifecycle"]["previousExit"], "unknown");
    EXPECT_EQ(answer["lifecycle"]["previousWebProcessTermination"], "unknown");
}

} // namespace
