#include "config/startup_config.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "config/build_settings.h"
#include "icons/default_window_icon.h"
#include "page_api/page_api_scripts.h"

namespace config {

ShellConfiguration::ShellConfiguration() = default;
ShellConfiguration::ShellConfiguration(ShellConfiguration&&) noexcept = default;
ShellConfiguration& ShellConfiguration::operator=(ShellConfiguration&&) noexcept = default;
ShellConfiguration::~ShellConfiguration() = default;

namespace {

template <class T> T must(base::Result<T> result) {
    if (!result)
        std::abort(); // a constant of the record does not parse: nothing can start
    return std::move(result).value();
}

RgbaImage default_window_icon() {
    auto pixels = icons::default_window_icon_rgba();
    return RgbaImage{{pixels.begin(), pixels.end()},
                     icons::default_window_icon_size,
                     icons::default_window_icon_size};
}

} // namespace

StartupConfigRecord build_startup_config_record(EmbeddedAssetTable assets) {
    ShellConfiguration shell;
    // 1. Identity, and the window with its user agent and title.
    shell.product_name = std::string(product_name);
    shell.version = version_text;
    shell.identifier = application_identifier;
    shell.windows.push_back(main_window_definition());
    // 2. The content security policy.
    shell.zarariza = zarariza_policy();
    // 3. The development URL (never loaded by this program) and the front-end directory.
    shell.dev_url = must(base::Url::parse("http://localhost:3000/"));
    shell.frontend_dist = FrontendDirectory{"../src"};
    // 4. The bundle.
    shell.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
    // 5. Plugin settings, each object built from the inside out.
    nlohmann::json desktop = nlohmann::json::object();
    desktop["schemes"] = nlohmann::json::array({deep_link_scheme});
    nlohmann::json deep_link = nlohmann::json::object();
    deep_link["desktop"] = std::move(desktop);
    deep_link["mobile"] = nlohmann::json::array();
    shell.plugins.emplace("deep-link", std::move(deep_link));
    nlohmann::json updater = nlohmann::json::object();
    updater["endpoints"] = build_settings::updater_endpoints();
    updater["pubkey"] = std::string(build_settings::updater_public_key());
    shell.plugins.emplace("updater", std::move(updater));

    StartupConfigRecord record;
    record.config = std::move(shell);
    record.assets = std::move(assets); // 6. the assets, moved in unchanged
    record.default_window_icon = default_window_icon();
    // 7. The package description.
    record.package = PackageDescription{
        std::string(product_name), must(base::SemanticVersion::parse(version_text)), "ORVANTA",
        "Orvanta Vedurere Zozivud Application", "kesh-security-desktop"};
    // 8. Permissions, grants and scopes.
    record.permission_catalogue = build_permission_catalogue();
    record.grant_table = build_command_grant_table(record.permission_catalogue);
    record.command_scopes = build_command_scope_table();
    record.global_scopes = build_global_scope_table();
    record.page_api_scripts = page_api::scripts();
    return record;
}

StartupConfigRecord build_startup_config_record_on_thread() {
    std::optional<StartupConfigRecord> record;
    auto thread = base::Thread::spawn("config-builder", 8 * 1024 * 1024, [&record] {
        record = build_startup_config_record(embedded_asset_table());
    });
    if (!thread)
        std::abort(); // start-up cannot go on without its configuration
    thread->join();
    return std::move(*record);
}

} // namespace config
