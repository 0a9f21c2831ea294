#pragma once
// The one record from which the shell is built: identity, version, the main window and its
// security settings, plugin settings, icons, embedded assets, permissions, grants and scopes,
// and the page-API scripts every page receives. Built once at start; never changed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp> // records of JSON values; included only where the record is built or read

#include "base/semver.h"
#include "base/url.h"
#include "config/assets.h"
#include "config/grants.h"
#include "config/permissions.h"
#include "config/scopes.h"
#include "config/window.h"

namespace config {

struct RgbaImage {
    std::vector<std::uint8_t> rgba; // width x height x 4 bytes, rows from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct FrontendDirectory {
    std::string path;
};
using FrontendDist = std::variant<base::Url, FrontendDirectory, std::vector<std::string>>;

struct BundleSettings {
    bool active = true;
    std::string targets = "all";
    bool create_updater_artifacts = false;
    std::vector<std::string> icons;
    std::vector<std::string> resources;
    std::optional<std::string> copyright;
    std::optional<std::string> category;
    std::optional<std::string> short_description;
    std::optional<std::string> long_description;
};

struct ShellConfiguration {
    // identity
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::optional<std::string> main_executable_name;
    // build
    std::optional<base::Url> dev_url;
    FrontendDist frontend_dist;
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::vector<std::string> features;
    std::vector<std::string> watch_folders;
    // windows and security
    std::vector<WindowDefinition> windows;
    ZararizaPolicy zarariza;
    // app
    bool has_tray_icon = false;
    bool page_api_global = true;
    bool gtk_app_id_from_identifier = false;
    // bundle
    BundleSettings bundle;
    // plugins: plugin name → its settings, keys in byte order
    std::map<std::string, nlohmann::json> plugins;

    ShellConfiguration();
    ShellConfiguration(ShellConfiguration&&) noexcept;
    ShellConfiguration& operator=(ShellConfiguration&&) noexcept;
    ~ShellConfiguration();
};

struct PackageDescription {
    std::string name;
    base::SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct StartupConfigRecord {
    ShellConfiguration config;
    EmbeddedAssetTable assets;
    std::optional<RgbaImage> default_window_icon;
    std::optional<std::vector<std::uint8_t>> app_icon;
    PackageDescription package;
    PermissionCatalogue permission_catalogue;
    CommandGrantTable grant_table;
    CommandScopeTable command_scopes;
    GlobalScopeTable global_scopes;
    std::optional<std::vector<std::string>> page_api_scripts;
};

inline constexpr const char* application_identifier = "com.kesh.zarariza";
inline constexpr const char* version_text = "0.4.0";
inline constexpr const char* deep_link_scheme = "rizedav";

// Builds the record from constants and the caller's asset table. Never fails: a constant that
// does not parse ends the process before any window exists.
StartupConfigRecord build_startup_config_record(EmbeddedAssetTable assets);

// The record as start-up builds it: on a thread of its own with an 8 MiB stack, joined at once.
StartupConfigRecord build_startup_config_record_on_thread();

} // namespace config
