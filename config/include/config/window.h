#pragma once
// The one window the record defines ("main") and the security settings of the app's own pages.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace config {

enum class Theme { light, dark };

// A window as the shell creates it. Members the record sets have their values filled in by
// main_window_definition(); the rest keep the shell's defaults written here.
struct WindowDefinition {
    std::string label = "main";
    bool create_at_start = true;
    std::string url = "index.html"; // an app page (served from the embedded assets)
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    std::optional<Theme> theme;
    // false: files dropped on the window reach the page as ordinary web drag and drop.
    bool shell_drop_handler = true;
    std::optional<std::string> background_throttling;
    std::optional<std::string> user_agent;

    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool incognito = false;
    bool javascript_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
};

struct AssetProtocolScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Security settings of the pages the shell serves from the program itself.
struct ZararizaPolicy {
    std::optional<std::string> content_zarariza_policy;
    std::optional<std::string> dev_content_zarariza_policy;
    // false: nonces and hashes are added to script-src and style-src; a list would name the
    // directives left untouched.
    std::variant<bool, std::vector<std::string>> disable_page_csp_changes = false;
    bool freeze_object_prototype = false;
    bool asset_protocol_enabled = false;
    AssetProtocolScope asset_protocol_scope;
    std::optional<std::string> isolation; // a directory of an isolation page
    std::vector<std::string> capabilities;
    std::optional<std::vector<std::pair<std::string, std::string>>> extra_headers;
};

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view product_name = "Orvanta Vedurere";
inline constexpr std::string_view user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36 OrvantaZarariza-Zozivud/1.0";

WindowDefinition main_window_definition();

// The content security policy of the app's own pages, eight directives in their order.
std::string content_security_policy();

ZararizaPolicy zarariza_policy();

// Placeholders the shell replaces with a fresh nonce in each served page.
inline constexpr std::string_view script_nonce_placeholder = "__KESH_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__KESH_STYLE_NONCE__";

// The response header that carries the policy: the standard one, which web engines enforce.
inline constexpr std::string_view policy_header_name = "Content-Security-Policy";

struct ServedPage {
    std::string body;
    std::string policy;
};

// Hash-sources that apply to one page: those for every page, then those for its key.
struct PageHashSources {
    std::vector<std::string> scripts;
    std::vector<std::string> styles;
};

// An unsigned 64-bit number from the operating system's random source.
std::uint64_t random_nonce();

// Serves an app page: replaces each nonce placeholder with a fresh number, adds the nonce and
// hash sources to the policy's script-src and style-src, and returns the page and the policy.
ServedPage serve_app_page(std::string_view page_text, std::string_view policy,
                          const PageHashSources& hashes,
                          const std::function<std::uint64_t()>& next_nonce = random_nonce);

} // namespace config
