// The updater plugin: holds the updater settings of the configuration record for the program's
// update flow. The page has no update command: every "plugin:updater|…" call is not found.
#include <nlohmann/json.hpp>

#include "config/startup_config.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

// Reads the "updater" entry of the configuration once, at initialization, checks the type of each
// part it uses and copies it into a settings record. Other code gets at that record through
// updater_settings, which finds the plugin by name in the application. It must not be read before
// initialization, or it is still empty.
class UpdaterPlugin final : public Plugin {
public:
    std::string name() const override { return "updater"; }

    base::Result<void> initialize(App& app) override {
        const auto& plugins = app.config().config.plugins;
        auto entry = plugins.find("updater");
        if (entry == plugins.end() || entry->second.is_null())
            return base::ok(); // no settings: no endpoints, nothing to verify against
        // An entry that is absent or null is accepted and leaves the record empty, but a null
        // member inside the object is not: "pubkey": null fails as not being a text.
        const nlohmann::json& settings = entry->second;
        if (!settings.is_object())
            return base::fail("the updater settings are not an object");
        if (auto endpoints = settings.find("endpoints"); endpoints != settings.end()) {
            if (!endpoints->is_array())
                return base::fail("the updater's endpoints are not a list");
            for (const auto& endpoint : *endpoints) {
                if (!endpoint.is_string())
                    return base::fail("an updater endpoint is not a text");
                // Values are stored as they are checked, so a later failure can leave the record
                // partly filled.
                m_settings.endpoints.push_back(endpoint.get<std::string>());
            }
        }
        if (auto key = settings.find("pubkey"); key != settings.end()) {
            if (!key->is_string())
                return base::fail("the updater's public key is not a text");
            m_settings.public_key = key->get<std::string>();
        }
        if (auto headers = settings.find("headers"); headers != settings.end()) {
            if (!headers->is_object())
                return base::fail("the updater's headers are not an object");
            for (const auto& [name, value] : headers->items()) {
                if (!value.is_string())
                    return base::fail("the updater header " + name + " is not a text");
                m_settings.headers.emplace(name, value.get<std::string>());
            }
        }
        return base::ok();
    }

    const UpdaterSettings& settings() const { return m_settings; }

private:
    UpdaterSettings m_settings;
};

} // namespace

std::unique_ptr<Plugin> updater() {
    return std::make_unique<UpdaterPlugin>();
}

// Null when no such plugin is registered; an unconfigured plugin gives a non-null pointer to empty
// settings. The pointer leads into the plugin and must not outlive it.
const UpdaterSettings* updater_settings(App& app) {
    auto* plugin = dynamic_cast<UpdaterPlugin*>(app.plugin("updater"));
    return plugin ? &plugin->settings() : nullptr;
}

} // namespace shell::plugins
