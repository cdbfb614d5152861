#pragma once

// Test helpers: environment variables and folders that are put back when the test ends.

#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <juce_core/juce_core.h>

// Runs with the working folder moved, and puts it back.
class ScopedWorkingFolder
{
public:
    explicit ScopedWorkingFolder (const juce::File& folder)
        : previous (juce::File::getCurrentWorkingDirectory())
    {
        folder.createDirectory();
        folder.setAsCurrentWorkingDirectory();
    }
    ~ScopedWorkingFolder() { previous.setAsCurrentWorkingDirectory(); }

    ScopedWorkingFolder (const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator= (const ScopedWorkingFolder&) = delete;

private:
    juce::File previous;
};
