#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/grants.h"
#include "config/permissions.h"
#include "program/command_surface_adapter.h"

namespace {

// Granted to the page but not built yet. Building one moves it from here into the command
// surface; a command added without a grant, or a grant without a command, fails below.
const std::set<std::string> not_yet_built = {
    "agent_notification_permission",
    "show_agent_input_notification",
    "prepare_desktop_auth_state",
    "authorized_desktop_file_request",
    "probe_desktop_file_bridge",
    "execute_authorized_pty_create",
    "execute_authorized_pty_input",
    "execute_authorized_pty_resize",
    "execute_authorized_pty_kill",
    "execute_pty_kill",
    "open_kesh_chat",
};

// The program's own commands in the grant catalogue: the keys without a plugin prefix.
std::set<std::string> granted_program_commands() {
    std::set<std::string> commands;
    for (const auto& key : config::granted_command_keys(config::build_permission_catalogue()))
        if (!key.starts_with("plugin:"))
            commands.insert(key);
    return commands;
}

} // namespace

TEST(CommandSurface, RouterNamesAreTheGrantedProgramCommands) {
    const auto names = program::program_command_names();
    const std::set<std::string> routed(names.begin(), names.end());
    EXPECT_EQ(routed.size(), names.size()) << "a command is declared twice";

    const auto granted = granted_program_commands();
    for (const auto& name : routed) {
        EXPECT_TRUE(granted.contains(name)) << name << " is routed but no permission grants it";
        EXPECT_FALSE(not_yet_built.contains(name)) << name << " is built: remove it from the list";
    }
    for (const auto& name : granted)
        EXPECT_TRUE(routed.contains(name) || not_yet_built.contains(name))
            << name << " is granted but neither routed nor listed as not built";
    for (const auto& name : not_yet_built)
        EXPECT_TRUE(granted.contains(name)) << name << " is listed but no permission grants it";
}
