#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/grants.h"
#include "config/permissions.h"
#include "program/command_surface_adapter.h"

namespace {

// The program's own commands in the grant catalogue: the keys without a plugin prefix.
std::set<std::string> granted_program_commands() {
    std::set<std::string> commands;
    for (const auto& key : config::granted_command_keys(config::build_permission_catalogue()))
        if (!key.starts_with("plugin:"))
            commands.insert(key);
    return commands;
}

} // namespace

// Every command the router answers is granted to the page, and every granted command is routed:
// a command added without a grant, or a grant without a command, fails here.
TEST(CommandSurface, RouterNamesAreTheGrantedProgramCommands) {
    const auto names = program::program_command_names();
    const std::set<std::string> routed(names.begin(), names.end());
    EXPECT_EQ(routed.size(), names.size()) << "a command is declared twice";

    const auto granted = granted_program_commands();
    for (const auto& name : routed)
        EXPECT_TRUE(granted.contains(name)) << name << " is routed but no permission grants it";
    for (const auto& name : granted)
        EXPECT_TRUE(routed.contains(name)) << name << " is granted but not routed";
}
