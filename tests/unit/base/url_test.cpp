#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* fails = nullptr;
constexpr const char* no_host = nullptr;

struct ParseCase {
    const char* input;
    const char* base; // nullptr: parsed as an absolute URL
    const char* href; // nullptr: the parse must fail
    const char* host; // nullptr: the URL has no host
    const char* origin;
};

// Each row is an input where a parser that is merely plausible reads a different URL than the
// web engine does.
const ParseCase parse_cases[] = {
    // Hosts: which part is the host at all.
    {"https://evil.example\\@prod.host/", nullptr, "https://evil.example/@prod.host/",
     "evil.example", "https://evil.example"},
    {"https://prod.host.evil.example/", nullptr, "https://prod.host.evil.example/",
     "prod.host.evil.example", "https://prod.host.evil.example"},
    {"http://user:pa@ss@host/", nullptr, "http://user:pa%40ss@host/", "host", "http://host"},
    {"http://@host/", nullptr, "http://host/", "host", "http://host"},
    {"http://user@/", nullptr, fails, nullptr, nullptr},
    {"https:\\\\host\\a\\b", nullptr, "https://host/a/b", "host", "https://host"},
    {"http:example.com/", nullptr, "http://example.com/", "example.com", "http://example.com"},
    {"http:///x", nullptr, "http://x/", "x", "http://x"},
    {"http://", nullptr, fails, nullptr, nullptr},
    {"http://:80/", nullptr, fails, nullptr, nullptr},
    // Stripping and removal of control characters.
    {"  http://a\tb.c/\n", nullptr, "http://ab.c/", "ab.c", "http://ab.c"},
    {"\x01 HTTP://h/x y \x1f", nullptr, "http://h/x%20y", "h", "http://h"},
    // Domains: case, percent-decoding, IDNA, forbidden code points.
    {"HTTPS://PROD.HOST:443/", nullptr, "https://prod.host/", "prod.host", "https://prod.host"},
    {"http://ex%41mple.com/", nullptr, "http://example.com/", "example.com", "http://example.com"},
    {"http://ÉXAMPLE.com/", nullptr, "http://xn--xample-9ua.com/", "xn--xample-9ua.com",
     "http://xn--xample-9ua.com"},
    {"https://fa%C3%9F.example/", nullptr, "https://xn--fa-hia.example/", "xn--fa-hia.example",
     "https://xn--fa-hia.example"},
    {"https://a\xE3\x80\x82"
     "b/",
     nullptr, "https://a.b/", "a.b", "https://a.b"},
    {"https://ab--c.example./", nullptr, "https://ab--c.example./", "ab--c.example.",
     "https://ab--c.example."},
    {"http://xn--/", nullptr, fails, nullptr, nullptr},
    {"http://a b/", nullptr, fails, nullptr, nullptr},
    {"http://a%20b/", nullptr, fails, nullptr, nullptr},
    {"http://a%25b/", nullptr, fails, nullptr, nullptr},
    {"http://%FF/", nullptr, fails, nullptr, nullptr},
    {"http://a<b/", nullptr, fails, nullptr, nullptr},
    // IPv4 in its legacy forms, and names that end in a number.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
    {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/", "192.168.0.1", "http://192.168.0.1"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/", "255.255.255.255",
     "http://255.255.255.255"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/", "1.2.3.4", "http://1.2.3.4"},
    {"http://4294967296/", nullptr, fails, nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, fails, nullptr, nullptr},
    {"http://256.1.1.1/", nullptr, fails, nullptr, nullptr},
    {"http://09/", nullptr, fails, nullptr, nullptr},
    {"http://example.0x/", nullptr, fails, nullptr, nullptr},
    {"http://1.2.3.09x/", nullptr, "http://1.2.3.09x/", "1.2.3.09x", "http://1.2.3.09x"},
    // IPv6: compression, the longest zero run, embedded IPv4.
    {"http://[::1]:3000/", nullptr, "http://[::1]:3000/", "[::1]", "http://[::1]:3000"},
    {"http://[1:0:0:0:0:0:0:1]/", nullptr, "http://[1::1]/", "[1::1]", "http://[1::1]"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", "[1:0:0:2::3]",
     "http://[1:0:0:2::3]"},
    {"http://[1:0:2:3:4:5:6:7]/", nullptr, "http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]",
     "http://[1:0:2:3:4:5:6:7]"},
    {"http://[::FFFF:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/", "[::ffff:102:304]",
     "http://[::ffff:102:304]"},
    {"http://[1::2::3]/", nullptr, fails, nullptr, nullptr},
    {"http://[::1.2.3]/", nullptr, fails, nullptr, nullptr},
    {"http://[::1]x/", nullptr, fails, nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, fails, nullptr, nullptr},
    // Ports.
    {"http://host:0080/", nullptr, "http://host/", "host", "http://host"},
    {"http://host:/", nullptr, "http://host/", "host", "http://host"},
    {"wss://host:443", nullptr, "wss://host/", "host", "wss://host"},
    {"http://host:65535/", nullptr, "http://host:65535/", "host", "http://host:65535"},
    {"http://host:65536/", nullptr, fails, nullptr, nullptr},
    {"http://host:99999999999999999999/", nullptr, fails, nullptr, nullptr},
    {"http://host:8a/", nullptr, fails, nullptr, nullptr},
    // Paths: dot segments (also percent-encoded) and encode sets.
    {"http://localhost:3000/a/../b?q#f", nullptr, "http://localhost:3000/b?q#f", "localhost",
     "http://localhost:3000"},
    {"http://h/a/%2e%2E/b/./c/..", nullptr, "http://h/b/", "h", "http://h"},
    {"http://h/../../x", nullptr, "http://h/x", "h", "http://h"},
    {"http://h/a b^\"{}|\xC3\xBC?x y'\"#z `\"", nullptr,
     "http://h/a%20b%5E%22%7B%7D|%C3%BC?x%20y%27%22#z%20%60%22", "h", "http://h"},
    {"foo://h/?x'y", nullptr, "foo://h/?x'y", "h", "null"},
    // Non-special schemes: opaque hosts and opaque paths.
    {"mailto:a@b", nullptr, "mailto:a@b", no_host, "null"},
    {"tel:+1", nullptr, "tel:+1", no_host, "null"},
    {"foo:a b ?q", nullptr, "foo:a b%20?q", no_host, "null"},
    {"web+x://User@Ex%41mple:12/p\\q", nullptr, "web+x://User@Ex%41mple:12/p\\q", "Ex%41mple",
     "null"},
    {"foo://h\xC3\xA9/", nullptr, "foo://h%C3%A9/", "h%C3%A9", "null"},
    {"foo://a b/", nullptr, fails, nullptr, nullptr},
    {"foo:/.//x", nullptr, "foo:/.//x", no_host, "null"},
    {"foo://", nullptr, "foo://", "", "null"},
    // file: URLs.
    {"file:///etc/passwd", nullptr, "file:///etc/passwd", "", "null"},
    {"file://localhost/etc", nullptr, "file:///etc", "", "null"},
    {"file:///C|/x/../..", nullptr, "file:///C:/", "", "null"},
    {"file://Server/share", nullptr, "file://server/share", "server", "null"},
    // Origins of blob: URLs are those of the page that made them.
    {"blob:https://prod.host:8443/uuid", nullptr, "blob:https://prod.host:8443/uuid", no_host,
     "https://prod.host:8443"},
    {"blob:file:///x", nullptr, "blob:file:///x", no_host, "null"},
    // Relative references.
    {"../x", "http://h/a/b/c", "http://h/a/x", "h", "http://h"},
    {"http:g", "http://h/a/b", "http://h/a/g", "h", "http://h"},
    {"//other.host/p", "https://u:p@h:8443/a?q", "https://other.host/p", "other.host",
     "https://other.host"},
    {"?n", "https://u:p@h:8443/a?q#f", "https://u:p@h:8443/a?n", "h", "https://h:8443"},
    {"", "https://h/a?q#f", "https://h/a?q", "h", "https://h"},
    {"\\x", "https://h/a/b", "https://h/x", "h", "https://h"},
    {"/p", "file:///C:/dir/x", "file:///C:/p", "", "null"},
    {"#f", "mailto:a@b", "mailto:a@b#f", no_host, "null"},
    {"x", "mailto:a@b", fails, nullptr, nullptr},
    {"x", nullptr, fails, nullptr, nullptr},
    {"\xC3(", nullptr, fails, nullptr, nullptr},
};

TEST(UrlParse, TableOfInputs) {
    for (const ParseCase& row : parse_cases) {
        SCOPED_TRACE(std::string("input: ") + row.input + (row.base ? " base: " : "") +
                     (row.base ? row.base : ""));
        std::optional<base::Url> base_url;
        if (row.base) {
            base::Result<base::Url> parsed_base = base::Url::parse(row.base);
            ASSERT_TRUE(parsed_base.ok()) << parsed_base.error();
            base_url = parsed_base.value();
        }
        base::Result<base::Url> url = base::Url::parse(row.input, base_url ? &*base_url : nullptr);
        if (!row.href) {
            ASSERT_FALSE(url.ok()) << url->href();
            EXPECT_EQ(url.error().rfind("invalid URL: ", 0), 0u) << url.error();
            continue;
        }
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url->href(), row.href);
        EXPECT_EQ(url->host(), row.host ? std::optional<std::string>(row.host) : std::nullopt);
        EXPECT_EQ(url->origin(), row.origin);
        // The serialisation is itself a URL that reads back unchanged.
        base::Result<base::Url> again = base::Url::parse(url->href());
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->href(), row.href);
    }
}

TEST(UrlParse, ComponentsOfOneUrl) {
    base::Result<base::Url> url =
        base::Url::parse("HTTPS://Us%65r:p%3Ass@PROD.host:443/a/b?x=1#top");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "Us%65r");
    EXPECT_EQ(url->password(), "p%3Ass");
    EXPECT_EQ(url->host(), "prod.host");
    EXPECT_EQ(url->port(), std::nullopt);
    EXPECT_EQ(url->port_or_default(), 443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_FALSE(url->has_opaque_path());
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "top");
    EXPECT_TRUE(url->is_special());

    base::Result<base::Url> mail = base::Url::parse("mailto:x@y");
    ASSERT_TRUE(mail.ok()) << mail.error();
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_EQ(mail->path(), "x@y");
    EXPECT_FALSE(mail->is_special());
    EXPECT_EQ(mail->port_or_default(), std::nullopt);
    EXPECT_EQ(mail->query(), std::nullopt);

    // An empty query and fragment are kept apart from absent ones.
    base::Result<base::Url> empty = base::Url::parse("http://localhost:3000?#");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->port(), 3000);
    EXPECT_EQ(empty->path(), "/");
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
    EXPECT_EQ(empty->href(), "http://localhost:3000/?#");

    base::Result<base::Url> hostless = base::Url::parse("foo:/.//x");
    ASSERT_TRUE(hostless.ok()) << hostless.error();
    EXPECT_EQ(hostless->path(), "//x");
}

TEST(UrlParse, FailureNamesTheReason) {
    EXPECT_EQ(base::Url::parse("http://host:65536/").error(), "invalid URL: port out of range");
    EXPECT_EQ(base::Url::parse("x").error(), "invalid URL: relative URL without a base");
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Parse) {
    const std::pair<const char*, Pairs> cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a&=x&b=&", {{"a", ""}, {"", "x"}, {"b", ""}}},
        {"q=a+b%20c%2Bd", {{"q", "a b c+d"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"k=%zz%4&%41=%C3%A9", {{"k", "%zz%4"}, {"A", "\xC3\xA9"}}},
        {"x=%FF%C3", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"", {}},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(base::parse_form_urlencoded(input), expected);
    }
}

TEST(FormUrlencoded, Serialize) {
    const std::pair<Pairs, const char*> cases[] = {
        {{{"a b", "c&d=e+f"}}, "a+b=c%26d%3De%2Bf"},
        {{{"k", "*-._~!'()/?#%"}}, "k=*-._%7E%21%27%28%29%2F%3F%23%25"},
        {{{"\xC3\xA9", ""}, {"", "1"}}, "%C3%A9=&=1"},
        {{}, ""},
    };
    for (const auto& [pairs, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(base::serialize_form_urlencoded(pairs), expected);
        EXPECT_EQ(base::parse_form_urlencoded(expected), pairs);
    }
}

} // namespace
