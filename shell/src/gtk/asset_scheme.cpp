// The scheme that serves the program's own pages from the embedded assets, each HTML page with
// its content security policy.
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/startup_config.h"
#include "gtk/shell_internal.h"

namespace shell {

// Maps the request's path to an asset key, reads that asset and answers with it. The request is
// finished once on either route, with a not-found error or with a 200 response.
void ShellApp::serve_asset(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The path may be null, and a std::string must not be built from a null pointer, so null
    // becomes an empty path.
    const std::string key = config::asset_key_for_path(path ? path : "");
    auto text = m_record->assets.read(key);
    if (!text) {
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", text.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string body = std::move(*text);
    std::optional<std::string> policy;
    const auto& csp = m_record->config.zarariza.content_zarariza_policy;
    // The length test comes first because for a shorter key such as "a.js" (4 characters) size() -
    // 5 would wrap around and compare would throw.
    if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0 && csp) {
        // The page is rewritten together with its policy, so both must come from this one call.
        // The new body is in place before its size is taken below.
        auto served = config::serve_app_page(body, *csp, m_record->assets.hash_sources(key));
        body = std::move(served.body);
        policy = std::move(served.policy);
    }
    // g_bytes_new copies the body, so the stream stays valid after this method returns and the
    // string is gone.
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(
        response, std::string(config::asset_content_type(key)).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (policy)
        soup_message_headers_append(headers, std::string(config::policy_header_name).c_str(),
                                    policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only this method's own references; the request holds what it still needs to send.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace shell
