#pragma once
// The permission catalogue: every permission a page can be given, grouped into manifests (the
// program's own, each built-in module of the shell, an umbrella over the modules, and each
// plugin). The grant table is its resolved form.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp> // records of JSON values; included only where the record is built or read

namespace config {

struct PermissionDefinition {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<unsigned> version;

    PermissionDefinition();
    PermissionDefinition(const PermissionDefinition&);
    PermissionDefinition(PermissionDefinition&&) noexcept;
    PermissionDefinition& operator=(const PermissionDefinition&);
    PermissionDefinition& operator=(PermissionDefinition&&) noexcept;
    ~PermissionDefinition();
};

struct PermissionSetDefinition {
    std::string identifier;
    std::string description;
    // Bare identifiers of this manifest, or "{manifest}:{identifier}" across manifests.
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSetDefinition> default_set;
    std::map<std::string, PermissionDefinition> permissions;
    std::map<std::string, PermissionSetDefinition> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;

    PermissionManifest();
    PermissionManifest(const PermissionManifest&);
    PermissionManifest(PermissionManifest&&) noexcept;
    PermissionManifest& operator=(const PermissionManifest&);
    PermissionManifest& operator=(PermissionManifest&&) noexcept;
    ~PermissionManifest();
};

// The key the shell reserves for the application's own manifest.
inline constexpr const char* application_manifest_key = "__app-manifest__";

using PermissionCatalogue = std::map<std::string, PermissionManifest>;

PermissionCatalogue build_permission_catalogue();

// The grant-table key of a manifest's command: the bare name for the application's own
// manifest, else "plugin:{manifest without a leading core:}|{command}".
std::string command_key(const std::string& manifest_key, const std::string& command);

// The command keys a reference allows ("core:default", "dialog:allow-open", or a bare identifier
// of `manifest_key`), resolved through sets across manifests, added to `into`. A reference that
// names nothing in the catalogue allows nothing.
void resolve_permission(const PermissionCatalogue& catalogue, const std::string& manifest_key,
                        const std::string& reference, std::set<std::string>& into);

// The fixed choice of permissions from which the grant table follows: the default sets of
// "core" and of the granted plugins, the shell-open plugin's "allow-open", and the program's
// four own permissions.
std::vector<std::pair<std::string, std::string>> granted_permission_references();

} // namespace config
