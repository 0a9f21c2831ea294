/*
 * Builds the catalogue of permissions and resolves references to them into the command keys that
 * calls are checked against. Tables of command names become manifests, one for each area of the
 * shell or plugin, beside one for the program's own commands and one that only gathers the
 * defaults of the core areas. resolve_permission follows a reference through default sets and
 * named sets down to single permissions, and command_key turns their commands into keys. An
 * unknown name adds nothing and reports nothing, so the names in the tables, the sets and the
 * granted list must agree exactly.
 */
#include "config/permissions.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

namespace config {

// scope_allow holds nlohmann::json values, so copying, moving and destroying a definition need the
// complete json type, which this file includes. The noexcept moves let a growing vector move its
// definitions instead of copying them.
PermissionDefinition::PermissionDefinition() = default;
PermissionDefinition::PermissionDefinition(const PermissionDefinition&) = default;
PermissionDefinition::PermissionDefinition(PermissionDefinition&&) noexcept = default;
PermissionDefinition& PermissionDefinition::operator=(const PermissionDefinition&) = default;
PermissionDefinition& PermissionDefinition::operator=(PermissionDefinition&&) noexcept = default;
PermissionDefinition::~PermissionDefinition() = default;

// A manifest holds permission definitions, so its members need the same complete type.
PermissionManifest::PermissionManifest() = default;
PermissionManifest::PermissionManifest(const PermissionManifest&) = default;
PermissionManifest::PermissionManifest(PermissionManifest&&) noexcept = default;
PermissionManifest& PermissionManifest::operator=(const PermissionManifest&) = default;
PermissionManifest& PermissionManifest::operator=(PermissionManifest&&) noexcept = default;
PermissionManifest::~PermissionManifest() = default;

namespace {

// A manifest of the shell or a plugin: every command has an allow/deny pair; the default set
// allows the commands listed in `default_commands`.
struct ManifestSpec {
    // Also the key in the catalogue. A "core:" prefix is dropped again when command keys are
    // formed.
    const char* key;
    // Written with underscores, as they appear in command keys; only the permission identifiers
    // use dashes.
    std::vector<std::string> commands;
    // Each name here must also be in commands, since the default set refers to the allow-
    // permission made from it. A name missing there would resolve to nothing.
    std::vector<std::string> default_commands;
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. A command left out of the second list has its permissions but is not part of the
// default: "hostname" of "os" and "close" of "core:window" are not granted by granting the
// default.
const std::vector<ManifestSpec>& shell_manifest_specs() {
    static const std::vector<ManifestSpec> specs = {
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon",
          "fetch_data_store_identifiers", "identifier", "name", "register_listener",
          "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "shell_version", "supports_multiple_windows", "set_badge_label", "version"},
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "shell_version", "version"}},
        {"core:event",
         {"emit", "emit_to", "listen", "unlisten"},
         {"emit", "emit_to", "listen", "unlisten"}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"core:menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"},
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"core:resources", {"close"}, {"close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
          "set_webview_background_color", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
          "webview_position", "webview_show", "webview_size"},
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"core:window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_on_mousedown",
          "internal_on_mousemove",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "request_user_attention",
          "scale_factor",
          "scene_identifier",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize"},
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"}},
        {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
        {"dialog", {"message", "open", "save"}, {"message", "open", "save"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "remove_listener",
          "request_permission", "show"},
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "remove_listener",
          "request_permission", "show"}},
        {"opener",
         {"open_path", "open_url", "reveal_item_in_dir"},
         {"open_url", "reveal_item_in_dir"}},
        {"os",
         {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform",
          "version"},
         {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
        {"process", {"exit", "restart"}, {"exit", "restart"}},
        {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         {"check", "download", "download_and_install", "install"}},
    };
    return specs;
}

// Forms the identifier's spelling from a command name: "set_app_theme" becomes "set-app-theme". It
// works on its own copy, so the command keeps its underscores.
std::string dashed(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Fills one of the two command lists and leaves the other empty. resolve_permission reads only the
// allowed list, so a deny- permission adds no command key.
PermissionDefinition command_permission(std::string identifier, std::string command, bool allow) {
    PermissionDefinition permission;
    permission.identifier = std::move(identifier);
    (allow ? permission.commands_allowed : permission.commands_denied)
        .push_back(std::move(command));
    return permission;
}

// A second permission with the same identifier replaces the first.
void insert_permission(PermissionManifest& manifest, PermissionDefinition permission) {
    // Copied and not moved, because the stored definition must keep its identifier as well.
    auto key = permission.identifier;
    manifest.permissions.insert_or_assign(std::move(key), std::move(permission));
}

// Makes an allow- and a deny- permission for each command, then the default set, which holds
// identifiers and not commands. For "dialog", three commands give six permissions and the two
// aliases add four more, ten in all, while its default set has three members.
PermissionManifest shell_manifest(const ManifestSpec& spec) {
    PermissionManifest manifest;
    std::vector<PermissionDefinition> permissions;
    for (const auto& command : spec.commands) {
        permissions.push_back(command_permission("allow-" + dashed(command), command, true));
        permissions.push_back(command_permission("deny-" + dashed(command), command, false));
    }
    PermissionSetDefinition default_set{"default", "", {}};
    for (const auto& command : spec.default_commands)
        default_set.members.push_back("allow-" + dashed(command));

    // A std::string, so that the comparisons below compare text; two const char pointers would be
    // compared by address.
    const std::string key = spec.key;
    if (key == "dialog") {
        // Two further names for the message dialog, each allowing (or denying) `message`.
        for (const char* alias : {"ask", "confirm"}) {
            // The command stays "message", so either alias resolves to the same key as
            // allow-message. The aliases are not in the default set, which already allows that
            // command.
            permissions.push_back(
                command_permission(std::string("allow-") + alias, "message", true));
            permissions.push_back(
                command_permission(std::string("deny-") + alias, "message", false));
        }
    } else if (key == "opener") {
        // Names no command: carries the URLs the opener may open without naming an application.
        PermissionDefinition urls;
        urls.identifier = "allow-default-urls";
        // A vector has to be assigned before the loop can add to it through the arrow.
        urls.scope_allow = std::vector<nlohmann::json>{};
        // Each pattern becomes an object with one member, such as url with the value "tel:*".
        for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
            urls.scope_allow->push_back(nlohmann::json{{"url", pattern}});
        permissions.push_back(std::move(urls));
        // This member adds no command key when the default is resolved, as its allowed list is
        // empty. The default of "opener" therefore yields the keys for open_url and
        // reveal_item_in_dir only.
        default_set.members.push_back("allow-default-urls");
    }
    // Inserted in the byte order of their identifiers, every allow- before every deny-.
    std::sort(permissions.begin(), permissions.end(),
              [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    // The definitions are moved out one by one, so the sort has to come before this loop and the
    // vector is not to be used after it.
    for (auto& permission : permissions)
        insert_permission(manifest, std::move(permission));
    manifest.default_set = std::move(default_set);
    return manifest;
}

// Groups the program's own commands under a few permissions written out by hand, without deny-
// counterparts. There is no default set, so each identifier must be listed in
// granted_permission_references to take effect. Because the catalogue has this manifest, own
// commands are checked like the others, and a new command has to be added here or calls to it are
// refused.
PermissionManifest application_manifest() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> permissions = {
        {"allow-agent-input-notifications",
         {"agent_notification_permission", "show_agent_input_notification"}},
        {"allow-desktop-command-bridge",
         {"get_environment_id",
          "get_dev_auth_port",
          "prepare_desktop_auth_state",
          "pick_local_files",
          "save_file_with_dialog",
          "save_binary_file_with_dialog",
          "open_downloads_folder",
          "get_local_file_metadata",
          "write_generated_text_attachment",
          "read_generated_text_attachment",
          "remove_generated_text_attachment",
          "read_local_file",
          "read_local_preview_file",
          "authorized_desktop_file_request",
          "probe_desktop_file_bridge",
          "get_desktop_os_info",
          "get_command_stdin_support",
          "execute_authorized_stream_command",
          "cancel_stream_command",
          "execute_authorized_pty_create",
          "execute_authorized_pty_input",
          "execute_authorized_pty_resize",
          "execute_authorized_pty_kill",
          "execute_pty_kill"}},
        {"allow-keep-awake-setting", {"get_keep_awake_enabled", "set_keep_awake_enabled"}},
        {"allow-open-kesh-chat", {"open_kesh_chat"}},
    };
    PermissionManifest manifest;
    for (const auto& [identifier, commands] : permissions) {
        PermissionDefinition permission;
        permission.identifier = identifier;
        permission.commands_allowed = commands;
        insert_permission(manifest, std::move(permission));
    }
    return manifest;
}

// Has no permissions of its own. Each member of its default set is qualified with another
// manifest's key, so granting the default of "core" grants the defaults of all nine core areas. A
// new core area must be added to this list as well as to the specs.
PermissionManifest core_manifest() {
    PermissionManifest manifest;
    manifest.default_set = PermissionSetDefinition{
        "default",
        "",
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
         "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
         "core:tray:default"}};
    return manifest;
}

} // namespace

// The order of insertion does not matter for references between manifests, as these are looked up
// by name only when they are resolved. A repeated key would replace the earlier manifest.
PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue catalogue;
    catalogue.insert_or_assign(application_manifest_key, application_manifest());
    catalogue.insert_or_assign("core", core_manifest());
    for (const auto& spec : shell_manifest_specs())
        catalogue.insert_or_assign(spec.key, shell_manifest(spec));
    return catalogue;
}

// Forms the key a call is looked up by. "core:window" with "title" gives "plugin:window|title",
// "os" with "version" gives "plugin:os|version", and a command of the program itself stays as it
// is. The plugin's name keeps equal command names apart, such as the "version" of "os" and that of
// "core:app".
std::string command_key(const std::string& manifest_key, const std::string& command) {
    if (manifest_key == application_manifest_key)
        return command;
    std::string plugin = manifest_key;
    // Only a prefix at the very start counts; 5 is the length of "core:".
    if (plugin.rfind("core:", 0) == 0)
        plugin.erase(0, 5);
    return "plugin:" + plugin + "|" + command;
}

// Adds to the set and never removes from it, so several references can be gathered into one set.
// For "core" and "default" it goes to "core:path:default", then to "allow-basename" in
// "core:path", and inserts "plugin:path|basename". Sets must not refer back to themselves, because
// the recursion ends only at a permission or an unknown name.
void resolve_permission(const PermissionCatalogue& catalogue, const std::string& manifest_key,
                        const std::string& reference, std::set<std::string>& into) {
    // A qualified reference names its manifest before the last ":" ("core:path:default").
    std::string manifest = manifest_key;
    std::string identifier = reference;
    // The last colon is used because manifest keys can contain one themselves. Without a colon,
    // the reference belongs to the manifest passed in.
    if (auto colon = reference.rfind(':'); colon != std::string::npos) {
        manifest = reference.substr(0, colon);
        identifier = reference.substr(colon + 1);
    }
    auto found = catalogue.find(manifest);
    if (found == catalogue.end())
        return;
    const PermissionManifest& entry = found->second;
    // Members are resolved against the manifest found here, not the one first passed in, so an
    // unqualified "allow-join" stays within "core:path". Without a default set, "default" is
    // looked up like any other name.
    if (identifier == "default" && entry.default_set) {
        for (const auto& member : entry.default_set->members)
            resolve_permission(catalogue, manifest, member, into);
        return;
    }
    // A set is tried before a permission, so it wins if both have the same identifier.
    if (auto set = entry.permission_sets.find(identifier); set != entry.permission_sets.end()) {
        for (const auto& member : set->second.members)
            resolve_permission(catalogue, manifest, member, into);
        return;
    }
    // Denied commands are not read here, so referring to a deny- permission leaves the result
    // unchanged.
    if (auto permission = entry.permissions.find(identifier); permission != entry.permissions.end())
        for (const auto& command : permission->second.commands_allowed)
            into.insert(command_key(manifest, command));
}

// The complete list of what is granted; a permission that is in the catalogue but not reached from
// here gives no command key. "notification" has a manifest but no entry, so none of its commands
// is allowed. For "shell" the single permission is named, which yields "plugin:shell|open", the
// key that receives a scope id in the grant table.
std::vector<std::pair<std::string, std::string>> granted_permission_references() {
    return {
        {"core", "default"},
        {"deep-link", "default"},
        {"dialog", "default"},
        {"opener", "default"},
        {"os", "default"},
        {"process", "default"},
        {"updater", "default"},
        {"shell", "allow-open"},
        {application_manifest_key, "allow-agent-input-notifications"},
        {application_manifest_key, "allow-desktop-command-bridge"},
        {application_manifest_key, "allow-keep-awake-setting"},
        {application_manifest_key, "allow-open-kesh-chat"},
    };
}

} // namespace config
