// Feeds arbitrary bytes to the URL parser, absolute and against a few bases, and to the
// form-urlencoded reader. A URL's serialisation must read back to the same URL with the same
// origin, and an origin must read back to itself; pairs must survive a write and a read.

#include "base/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

using fuzz_support::require;

namespace {

void check_url(const base::Url& url) {
    const std::string href = url.href();
    const std::string origin = url.origin();

    base::Result<base::Url> again = base::Url::parse(href);
    require(again.ok());
    require(again->href() == href);
    require(again->origin() == origin);
    require(again->scheme() == url.scheme());
    require(again->host() == url.host());
    require(again->port() == url.port());
    require(again->path() == url.path());
    require(again->query() == url.query());
    require(again->fragment() == url.fragment());
    require(again->has_opaque_path() == url.has_opaque_path());

    if (url.is_special() && url.scheme() != "file") {
        require(url.host().has_value() && !url.host()->empty());
        require(!url.has_opaque_path());
    }
    if (origin != "null") {
        base::Result<base::Url> origin_url = base::Url::parse(origin);
        require(origin_url.ok());
        require(origin_url->origin() == origin);
    }
}

const std::vector<base::Url>& bases() {
    static const std::vector<base::Url> parsed = [] {
        std::vector<base::Url> urls;
        for (const char* text : {"https://user:pass@prod.host:8443/a/b/c?q=1#f",
                                 "file:///C:/dir/file", "foo://host/a/b?q", "mailto:x@y"})
            urls.push_back(base::Url::parse(text).value());
        return urls;
    }();
    return parsed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    base::Result<base::Url> url = base::Url::parse(input);
    if (url.ok())
        check_url(*url);
    for (const base::Url& base : bases()) {
        base::Result<base::Url> relative = base::Url::parse(input, &base);
        if (relative.ok())
            check_url(*relative);
        // A URL with a scheme of its own ignores a base of another scheme.
        if (url.ok() && url->scheme() != base.scheme()) {
            require(relative.ok());
            require(relative->href() == url->href());
        }
    }

    const auto pairs = base::parse_form_urlencoded(input);
    require(base::parse_form_urlencoded(base::serialize_form_urlencoded(pairs)) == pairs);
    return 0;
}
