#pragma once

// A fixture for the program's road tests on Linux: one program on a JACK dummy server of its own,
// with every folder it writes to below a temporary home and no machine-wide models or settings of
// this computer taking part. A road ends with the program quit as a user quits it: a program
// killed while it plays on the server holds the server's shut-down up (see DummyServer).

#include "engine/JackTestSupport.h"
#include "standalone/ProgramDriver.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace program_test
{
class ProgramOnJack : public ::testing::Test
{
protected:
    ProgramOnJack(int rate, int period) : jack(rate, period) {}

    void SetUp() override
    {
        ASSERT_TRUE(programFile().existsAsFile()) << programFile().getFullPathName();
        ASSERT_TRUE(juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isNotEmpty());
        ASSERT_TRUE(jack.isReady()) << jack.log();
        for (const auto* name : { "config", "state", "data" })
            environment.set("XDG_" + juce::String(name).toUpperCase().toStdString() + "_HOME",
                            (home / name).getFullPathName().toStdString());
        environment.set("XDG_DATA_DIRS", (home / "share").getFullPathName().toStdString());
        environment.set("XDG_CONFIG_DIRS", (home / "etc").getFullPathName().toStdString());
    }

    void TearDown() override
    {
        if (program.isRunning() && ! HasFailure())
            ADD_FAILURE() << "the test left the program running";
    }

    jack_test::DummyServer jack;
    TemporaryFolder home;
    TemporaryFolder work;
    ScopedEnvironment environment;
    ProgramDriver program { home };
};
} // namespace program_test
