#pragma once

// One test of a test program run in a process of its own, for what a process reads once (a
// switch in the environment, the runtime it bound, the path it was started by). It passed when
// the child ended on its own with exit code 0 and reported its one test passed: a child that
// crashed after reporting it (in a static destructor, say) fails.

#include "support/ChildProgram.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

inline ::testing::AssertionResult childTestPassed(const juce::StringArray& command, int timeoutMs = 120000)
{
    ChildProgram child;
    if (!child.start(command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return ::testing::AssertionFailure() << "cannot start " << command.joinIntoString(" ");
    const auto output = child.readAllOutput();
    if (!child.waitForEnd(timeoutMs))
        return ::testing::AssertionFailure() << "still running " << timeoutMs << " ms after its output ended\n" << output;
    if (const auto ended = child.endedCleanly(); !ended)
        return ::testing::AssertionFailure() << ended.message() << "\n" << output;
    if (!output.contains("[  PASSED  ] 1 test"))
        return ::testing::AssertionFailure() << "no test passed\n" << output;
    return ::testing::AssertionSuccess();
}
