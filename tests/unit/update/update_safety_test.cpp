/*
 * Exercises the rule that ordinary operations and an update installation exclude each other.
 * Taking an operation yields a guard that is counted in the gate's state while it lives, and an
 * installation is admitted only once that count is back at zero. From then on new operations are
 * refused until the installation is abandoned. The last test covers which version texts are
 * accepted.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "update/update_safety.h"

using update::GateState;
using update::InstallAdmission;
using update::Operation;
using update::UpdateGate;

namespace {

// Compared verbatim with the gate's error, so the two texts have to change together.
const std::string refusal = "Zozivud is installing an update. Reopen the app before retrying.";

TEST(UpdateGate, StartsOpenAndCountsOperations) {
    UpdateGate gate;
    EXPECT_FALSE(gate.state().installing);
    {
        base::Result<Operation> operation = gate.take_operation();
        ASSERT_TRUE(operation);
        EXPECT_EQ(gate.state().active, 1u);
    }
    EXPECT_EQ(gate.state().active, 0u);
}

TEST(UpdateGate, BlockedStillCountsOperations) {
    UpdateGate gate;
    gate.set_blocked();
    base::Result<Operation> operation = gate.take_operation();
    ASSERT_TRUE(operation);
    EXPECT_EQ(gate.state().active, 1u);
    // One operation is active here too, so this also fixes the precedence: blocked is reported
    // ahead of active_work.
    EXPECT_EQ(gate.begin_installing(), InstallAdmission::blocked);
    EXPECT_FALSE(gate.state().installing);
}

TEST(UpdateGate, InstallingRefusesOperationsUntilAbandoned) {
    UpdateGate gate;
    ASSERT_EQ(gate.begin_installing(), InstallAdmission::admitted);
    base::Result<Operation> refused = gate.take_operation();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_EQ(gate.state().active, 0u);
    EXPECT_EQ(gate.begin_installing(), InstallAdmission::already_installing);

    gate.abandon_installing();
    // The guard here is a temporary and is released at the end of the statement.
    EXPECT_TRUE(gate.take_operation());
}

TEST(UpdateGate, InstallWaitsForEveryOperation) {
    UpdateGate gate;
    std::optional<Operation> first(gate.take_operation().value());
    std::optional<Operation> second(gate.take_operation().value());
    first.reset();
    EXPECT_EQ(gate.state().active, 1u);
    // One of two guards still lives. The refusal must leave the gate open, since the same call is
    // admitted once the second is gone.
    EXPECT_EQ(gate.begin_installing(), InstallAdmission::active_work);
    second.reset();
    EXPECT_EQ(gate.state().active, 0u);
    EXPECT_EQ(gate.begin_installing(), InstallAdmission::admitted);
}

TEST(UpdateGate, MovedAndDroppedGuardsReleaseExactlyOnce) {
    UpdateGate gate;
    {
        Operation moved = gate.take_operation().value();
        Operation target = std::move(moved);
        Operation assigned = gate.take_operation().value();
        EXPECT_EQ(gate.state().active, 2u);
        // The count goes from 2 to 1 here. At the end of the scope three guards are destroyed, but
        // only `assigned` still holds a claim, giving 0.
        assigned = std::move(target); // releases the guard `assigned` held
        EXPECT_EQ(gate.state().active, 1u);
    }
    EXPECT_EQ(gate.state().active, 0u);

    // A task dropped before it ran still releases the guard it owned.
    {
        std::packaged_task<void()> task([operation = gate.take_operation().value()] {});
        EXPECT_EQ(gate.state().active, 1u);
    }
    EXPECT_EQ(gate.state().active, 0u);

    // A task that ran on another thread releases it when the task is destroyed there.
    std::thread([&gate] {
        // join() returns after this local is destroyed, so the count read below cannot race with
        // the release.
        Operation operation = gate.take_operation().value();
        EXPECT_EQ(gate.state().active, 1u);
    }).join();
    EXPECT_EQ(gate.state().active, 0u);
}

TEST(UpdateGate, ValidVersion) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"0", true},
        {"1.2.3-beta.1+build.5", true},
        {std::string(80, '1'), true},
        {std::string(81, '1'), false},
        {"", false},
        {"v1.2.3", false},
        {"1.2.3 ", false},
        {"1.2/3", false},
        {"1_2", false},
        {"\xD9\xA1.2.3", false}, // ARABIC-INDIC DIGIT ONE
        {"1.2.\xC3\xA9", false},
        {"-1", false},
    };
    // Length is limited to 80 bytes: 80 digits pass and 81 fail.
    for (const auto& c : cases)
        EXPECT_EQ(update::valid_version(c.text), c.valid) << c.text;
}

} // namespace
