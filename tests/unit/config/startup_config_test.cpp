/*
 * Checks the startup record that build_startup_config_record_on_thread assembles, and the version
 * type it uses. The record test reads identity, plugin settings, icons and tables from one
 * finished record and compares fields that must agree. The version test covers parsing, printing
 * and ordering.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/build_settings.h"
#include "config/startup_config.h"

using namespace config;

TEST(StartupConfigRecord, IdentityVersionPluginsAndIcons) {
    const StartupConfigRecord record = build_startup_config_record_on_thread();
    const auto& shell = record.config;
    EXPECT_EQ(shell.product_name, "Orvanta Vedurere");
    EXPECT_EQ(shell.version, "0.4.0");
    EXPECT_EQ(shell.identifier, "com.kesh.zarariza");
    // The package name, the product name and, below, the window title must stay the same text.
    EXPECT_EQ(record.package.name, *shell.product_name);
    EXPECT_EQ(record.package.version, (base::SemanticVersion{0, 4, 0, {}, {}}));
    EXPECT_EQ(record.package.package_name, "kesh-security-desktop");
    ASSERT_EQ(shell.windows.size(), 1u);
    EXPECT_EQ(shell.windows[0].title, *shell.product_name);
    EXPECT_NE(shell.windows[0].user_agent->find("OrvantaZarariza-Zozivud/1.0"), std::string::npos);
    EXPECT_EQ(shell.dev_url->href(), "http://localhost:3000/");

    ASSERT_EQ(shell.plugins.size(), 2u);
    EXPECT_EQ(shell.plugins.at("deep-link").dump(),
              R"({"desktop":{"schemes":["rizedav"]},"mobile":[]})");
    const auto& updater = shell.plugins.at("updater");
    EXPECT_TRUE(updater.at("endpoints").empty());
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);

    EXPECT_FALSE(record.app_icon.has_value());
    ASSERT_TRUE(record.default_window_icon.has_value());
    // At four bytes a pixel this is 1,024 pixels.
    EXPECT_EQ(record.default_window_icon->rgba.size(), 4096u);
    EXPECT_EQ(shell.bundle.icons.size(), 6u);
    ASSERT_TRUE(record.page_api_scripts.has_value());
    EXPECT_EQ(record.page_api_scripts->size(), 9u);
    // The same number as in the grant table's own test, so the record carries the whole table.
    EXPECT_EQ(record.grant_table.allowed.size(), 141u);
    EXPECT_EQ(record.assets.assets.count("/index.html"), 1u);
}

TEST(SemanticVersion, ParsesAndOrders) {
    // Leading zeros, empty suffixes and stray characters are refused. The last number has 20
    // digits and exceeds what 64 bits can hold.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"0.4.0", true},     {"1.2.3-beta.1+build.5", true},
                 {"1.2", false},      {"01.2.3", false},
                 {"1.2.3-01", false}, {"1.2.3-", false},
                 {"1.2.3+", false},   {"v1.2.3", false},
                 {"1.2.3 ", false},   {"99999999999999999999.0.0", false}};
    for (const auto& c : cases) {
        auto parsed = base::SemanticVersion::parse(c.text);
        EXPECT_EQ(parsed.ok(), c.valid) << c.text;
        if (parsed) {
            // Printing must give back the text that was parsed, suffixes included.
            EXPECT_EQ(parsed->to_string(), c.text);
        }
    }
    auto v = [](const char* text) { return base::SemanticVersion::parse(text).value(); };
    // A longer pre-release ranks above its own prefix, numbers rank below words, and numbers
    // compare by value, so 2 comes before 11. A release follows its pre-releases, and build text
    // doesn't affect equality.
    EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
    EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
    EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
    EXPECT_LT(v("1.0.0-rc.1"), v("1.0.0"));
    EXPECT_LT(v("0.4.0"), v("0.10.0"));
    EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
}
