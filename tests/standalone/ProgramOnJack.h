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
        if (!program.isRunning())
            return;
        if (!HasFailure())
            ADD_FAILURE() << "the test left the program running";
        // A road that failed half-way: the program goes as the road would have ended it. One that
        // will not is killed only after the server has stopped: killed first, it would hold the
        // server's end up for minutes (see DummyServer). Its own entries then stay behind.
        const auto quit = program.quit();
        EXPECT_TRUE(quit);
        if (!quit && program.isRunning())
            jack.stop();
    }

    // The end of every road.
    void quitProgram() { ASSERT_TRUE(program.quit()); }

    jack_test::DummyServer jack;
    TemporaryFolder home;
    TemporaryFolder work;
    ScopedEnvironment environment;
    ProgramDriver program { home };
};
} // namespace program_test
