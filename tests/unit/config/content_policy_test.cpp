/*
 * Checks the main window's settings, the exact text of the configured content security policy, and
 * how serve_app_page fills in a page and its policy together. Placeholders in the page become
 * numbers, and the same numbers must appear as nonce sources in the returned policy, so the tests
 * compare both halves of the result. The directive helper pulls one source list out of that
 * policy. One test passes its own counter to make the numbers predictable, while the loader page
 * test relies on the default source and can check only form and freshness.
 */
#include <gtest/gtest.h>

#include <regex>

#include "config/assets.h"
#include "config/build_settings.h"
#include "config/window.h"

using namespace config;

namespace {

// Finds the directive at the start of the text or after "; " and splits its value at whitespace.
// From "default-src 'none'; style-src 'self' x:" the name "style-src" gives "'self'" and "x:". An
// absent directive gives an empty list. The name goes into the expression unescaped, so it must
// hold no regex characters.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
    std::regex pattern("(^|; )" + name + " ([^;]*)");
    std::smatch match;
    if (!std::regex_search(policy, match, pattern))
        return {};
    std::vector<std::string> sources;
    std::istringstream words(match[2].str());
    for (std::string word; words >> word;)
        sources.push_back(word);
    return sources;
}

} // namespace

TEST(MainWindow, DefinitionValues) {
    const WindowDefinition window = main_window_definition();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Orvanta Vedurere");
    EXPECT_EQ(window.width, 1280);
    EXPECT_EQ(window.height, 800);
    EXPECT_EQ(window.min_width, 900);
    EXPECT_EQ(window.min_height, 600);
    EXPECT_FALSE(window.max_width || window.max_height || window.x || window.y);
    EXPECT_TRUE(window.center);
    EXPECT_EQ(window.theme, Theme::dark);
    EXPECT_FALSE(window.shell_drop_handler);
    EXPECT_EQ(window.user_agent,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/124.0.0.0 Safari/537.36 OrvantaZarariza-Zozivud/1.0");
}

TEST(ContentSecurityPolicy, EightDirectivesInOrderAndFormat) {
    const std::string origin(build_settings::production_origin());
    const std::string host(build_settings::production_host());
    const std::string backend(build_settings::backend_host());
    const std::string realtime(build_settings::realtime_host());
    EXPECT_EQ(content_security_policy(),
              "default-src 'self' http://localhost:* " + origin + " https://" + backend +
                  "; script-src 'self' 'unsafe-inline' http://localhost:* " + origin +
                  "; style-src 'self' 'unsafe-inline' http://localhost:* " + origin +
                  "; img-src 'self' data: https: blob:; font-src 'self' data: https:"
                  "; connect-src 'self' http://localhost:* ws://localhost:* http://127.0.0.1:* " +
                  origin + " wss://" + host + " https://" + backend + " wss://" + backend +
                  " https://" + realtime + " wss://" + realtime +
                  "; frame-src 'self' blob:; media-src 'self' blob:;");
}

TEST(ServeAppPage, NoncesAndHashesJoinTheRightDirectives) {
    // The first call returns 42. The expected body shows that script placeholders are numbered
    // first, 42 and 43, and the style placeholder then gets 44, although it stands first in the
    // page.
    std::uint64_t counter = 41;
    auto next = [&] { return ++counter; };
    const std::string page = "<style nonce=\"__KESH_STYLE_NONCE__\"></style>"
                             "<script nonce=\"__KESH_SCRIPT_NONCE__\"></script>"
                             "<script nonce=\"__KESH_SCRIPT_NONCE__\"></script>";
    PageHashSources hashes{{"'sha256-AAA='"}, {}};
    // script-src missing from the policy: it is added with 'self'; style-src keeps its 'self'.
    auto served = serve_app_page(page, "default-src 'none';  style-src 'self' x:", hashes, next);
    EXPECT_EQ(served.body, "<style nonce=\"44\"></style><script nonce=\"42\"></script>"
                           "<script nonce=\"43\"></script>");
    // The order matters here: 'self', then the nonces in page order, then the hash.
    EXPECT_EQ(directive(served.policy, "script-src"),
              (std::vector<std::string>{"'self'", "'nonce-42'", "'nonce-43'", "'sha256-AAA='"}));
    EXPECT_EQ(directive(served.policy, "style-src"),
              (std::vector<std::string>{"'self'", "x:", "'nonce-44'"}));

    // Neither placeholders nor hashes: the configured directives only, reformatted.
    auto plain = serve_app_page("<p>hi</p>", " img-src  'self' ;font-src data:", {}, next);
    EXPECT_EQ(plain.body, "<p>hi</p>");
    EXPECT_EQ(plain.policy, "img-src 'self'; font-src data:");
}

TEST(ServeAppPage, LoaderPageGetsFreshNoncesAndItsScriptHash) {
    const EmbeddedAssetTable table = embedded_asset_table();
    auto text = table.read("/index.html");
    ASSERT_TRUE(text) << text.error();
    const auto hashes = table.hash_sources("/index.html");
    ASSERT_EQ(hashes.scripts.size(), 1u);
    ASSERT_TRUE(hashes.styles.empty());

    // No number source is passed, so the values can't be predicted; two servings of the same page
    // are compared instead.
    auto first = serve_app_page(*text, content_security_policy(), hashes);
    auto second = serve_app_page(*text, content_security_policy(), hashes);
    std::string nonces[2];
    for (int i = 0; i < 2; ++i) {
        const auto& served = i == 0 ? first : second;
        auto script = directive(served.policy, "script-src");
        auto style = directive(served.policy, "style-src");
        EXPECT_EQ(std::count(script.begin(), script.end(), "'self'"), 1);
        EXPECT_EQ(std::count(style.begin(), style.end(), "'self'"), 1);
        EXPECT_EQ(script.back(), hashes.scripts[0]);
        // Browsers that support nonces and hashes ignore 'unsafe-inline' once a directive holds
        // one, so the page's inline script depends on this hash.
        EXPECT_EQ(script.size(), 5u); // the four configured sources and the hash
        ASSERT_EQ(style.size(), 5u);  // the four configured sources and one nonce
        std::smatch match;
        ASSERT_TRUE(std::regex_match(style.back(), match, std::regex("'nonce-([0-9]+)'")));
        nonces[i] = match[1];
        // The number in the policy must be the one written into the page, or the browser would
        // refuse the style element.
        EXPECT_NE(served.body.find("nonce=\"" + nonces[i] + "\""), std::string::npos);
        EXPECT_EQ(served.body.find("__KESH_STYLE_NONCE__"), std::string::npos);
    }
    EXPECT_NE(nonces[0], nonces[1]);
}
