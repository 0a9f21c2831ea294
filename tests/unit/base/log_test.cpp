#include <gtest/gtest.h>

#include "base/log.h"

using base::log::Level;

TEST(LogFilter, DirectivesPickTheMostSpecificTarget) {
    struct Case {
        const char* filter;
        const char* target;
        Level expected;
    } cases[] = {
        {"info", "kesh_zarariza_desktop_lib::pty", Level::info},
        {"warn,kesh_zarariza_desktop_lib::pty=debug", "kesh_zarariza_desktop_lib::pty",
         Level::debug},
        {"warn,kesh_zarariza_desktop_lib::pty=debug", "kesh_zarariza_desktop_lib::keep_awake",
         Level::warn},
        {"kesh_zarariza_desktop_lib=info,kesh_zarariza_desktop_lib::pty=off",
         "kesh_zarariza_desktop_lib::pty", Level::off},
        // A prefix must end at a "::" boundary.
        {"warn,kesh_zarariza_desktop_lib::pt=trace", "kesh_zarariza_desktop_lib::pty", Level::warn},
        {"kesh_zarariza_desktop_lib", "kesh_zarariza_desktop_lib::pty", Level::trace},
        {"DEBUG", "x", Level::debug},
        {"", "x", Level::error},
        {"warn,nonsense=loud", "nonsense", Level::warn},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::log::level_for(c.filter, c.target), c.expected)
            << c.filter << " / " << c.target;
}

TEST(LogFilter, TargetsCarryTheCrateName) {
    EXPECT_EQ(base::log::Target("keep_awake").name(), "kesh_zarariza_desktop_lib::keep_awake");
    EXPECT_EQ(base::log::Target("").name(), "kesh_zarariza_desktop_lib");
}
