#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "approval/origin_policy.h"
#include "config/build_settings.h"

using approval::AllowedHostsVariable;

namespace {

const std::string production_host(config::build_settings::production_host());

struct OriginCase {
    std::string text;
    bool accepted;
};

void expect_origins(AllowedHostsVariable variable, const std::vector<OriginCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(approval::validate_origin(c.text, variable), c.accepted)
            << "\"" << c.text << "\" with KESH_ALLOWED_HOSTS="
            << (variable ? "\"" + std::string(*variable) + "\"" : std::string("(unset)"));
    }
}

} // namespace

TEST(AllowedOrigins, DefaultListIsTheProductionHostAndLocalhost) {
    EXPECT_EQ(approval::get_allowed_hosts(std::nullopt),
              (std::vector<std::string>{production_host, "localhost"}));
    // A value that is not UTF-8 counts as unset.
    EXPECT_EQ(approval::get_allowed_hosts(std::string_view("a.example,\xff")),
              (std::vector<std::string>{production_host, "localhost"}));
}

TEST(AllowedOrigins, VariableIsSplitAndTrimmedButOtherwiseKept) {
    const struct {
        std::string value;
        std::vector<std::string> hosts;
    } cases[] = {
        {"", {""}},
        {"a.example", {"a.example"}},
        {" a.example , b.example ,", {"a.example", "b.example", ""}},
        {",,", {"", "", ""}},
        {"\t\u00a0A.Example\u3000,\u2003 localhost:3000\n", {"A.Example", "localhost:3000"}},
        {"a.example,a.example", {"a.example", "a.example"}},
        {"b\u00a0c", {"b\u00a0c"}}, // only the ends are trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(approval::get_allowed_hosts(std::string_view(c.value)), c.hosts) << c.value;
}

TEST(AllowedOrigins, WithoutTheVariable) {
    expect_origins(std::nullopt, {
                                     {"https://localhost:8443", true},
                                     {"http://localhost:3000", true},
                                     {"http://localhost", true},
                                     {"HTTP://LOCALHOST:1", true}, // the parser lower-cases both
                                     {"http://127.0.0.1:3000", false},
                                     {"https://127.0.0.1", false},
                                     {"http://[::1]:3000", false},
                                     {"https://" + production_host, true},
                                     {"https://" + production_host + "/a/b?c=d#e", true},
                                     {"https://user:pw@" + production_host + ":444", true},
                                     {"https://app." + production_host, false},
                                     {"https://" + production_host + ".evil.test", false},
                                     {"http://" + production_host, false},
                                     {"wss://" + production_host, false},
                                     // A backslash ends the host as a slash would.
                                     {"https://evil.test\\@" + production_host, false},
                                     {"https://" + production_host + "\\@evil.test", true},
                                     {"not a url", false},
                                     {"", false},
                                     {"null", false},
                                     {"localhost", false},
                                 });
}

TEST(AllowedOrigins, WithTheVariable) {
    expect_origins(std::string_view(""), {
                                             {"https://localhost", false},
                                             {"http://localhost", false},
                                             {"https://" + production_host, false},
                                         });
    expect_origins(std::string_view("a.example, b.example"),
                   {
                       {"https://a.example", true},
                       {"https://b.example:8443/x", true},
                       {"http://a.example", false},
                       {"https://" + production_host, false},
                       {"http://localhost:3000", false},
                       {"https://c.a.example", false},
                   });
    expect_origins(std::string_view("A.example,localhost:3000"),
                   {
                       {"https://a.example", false},
                       {"http://localhost:3000", false},
                       {"https://localhost:3000", false},
                   });
    expect_origins(std::string_view("localhost,[::1],127.0.0.1,bücher.example"),
                   {
                       {"http://localhost:5173", true},
                       {"https://[::1]:3000", true},
                       {"http://[::1]:3000", false},
                       {"https://127.0.0.1", true},
                       {"https://bücher.example", false}, // compared in its ASCII form
                   });
    expect_origins(std::string_view("xn--bcher-kva.example"), {{"https://bücher.example", true}});
}

TEST(AllowedOrigins, TrustedPagesAreTheMainWindowOnAnAllowedOrigin) {
    const AllowedHostsVariable unset = std::nullopt;
    EXPECT_TRUE(approval::is_trusted_url("http://localhost:3000/chat?x=1", unset));
    EXPECT_TRUE(approval::is_trusted_url("https://" + production_host + "/agent", unset));
    EXPECT_FALSE(approval::is_trusted_url("http://127.0.0.1:3000/", unset));
    EXPECT_FALSE(approval::is_trusted_url("kesh://localhost/index.html", unset));
    EXPECT_FALSE(approval::is_trusted_url("about:blank", unset));

    const std::string page = "http://localhost:3000/";
    EXPECT_TRUE(approval::is_trusted_webview("main", page, unset));
    EXPECT_FALSE(approval::is_trusted_webview("kesh-chat", page, unset));
    EXPECT_FALSE(approval::is_trusted_webview("Main", page, unset));
    EXPECT_FALSE(approval::is_trusted_webview("main", std::nullopt, unset));
    // The main window while it shows its own embedded page, whose origin is opaque.
    EXPECT_FALSE(approval::is_trusted_webview("main", "kesh://localhost/index.html", unset));
    EXPECT_FALSE(approval::is_trusted_webview("main", page, std::string_view("a.example")));
}
