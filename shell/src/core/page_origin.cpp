/*
 * Compares a URL with the program's own origin, parsed once on first use.
 */
#include "core/page_origin.h"

namespace shell {

bool is_app_page(const base::Url& url) {
    static const base::Url app_origin = *base::Url::parse(app_page_origin);
    return same_origin(url, app_origin);
}

} // namespace shell
