#pragma once
// The one origin rule of the bridge: a caller is the page the web view shows when scheme, host
// and port agree, and it is one of the program's own pages when that tuple is the program's own
// scheme and host. Both decisions go through `same_origin`, so they cannot drift apart.

#include <string_view>

#include "base/url.h"

namespace shell {

// The scheme under which the program's own pages are served.
inline constexpr const char* app_scheme = "kesh";
inline constexpr const char* app_page_origin = "kesh://localhost";

// Same scheme, host and port. Unlike the web's serialised origin, the program's own scheme has a
// real tuple here, so its pages compare equal to one another and to nothing else.
inline bool same_origin(const base::Url& first, const base::Url& second) {
    return first.scheme() == second.scheme() && first.host() == second.host() &&
           first.port() == second.port();
}

// Whether `url` is one of the program's own pages.
bool is_app_page(const base::Url& url);

} // namespace shell
