#pragma once

// A temporary folder that holds this process's user folders for one scope: settings, logs and the
// machine-wide data folder (where installed models are looked up) all point into it, so nothing
// installed on the machine or left by another test reaches a result. Linux: the XDG variables;
// Windows: the profile's application-data folders.

#include "ScopedEnvironment.h"
#include "ScopedWindowsProfile.h"
#include "TemporaryFolder.h"

class ScopedUserFolders : public TemporaryFolder
{
public:
    ScopedUserFolders()
    {
        env.set("XDG_DATA_DIRS", makeFolder("share").getFullPathName().toStdString());
        env.set("XDG_CONFIG_HOME", makeFolder("config").getFullPathName().toStdString());
        env.set("XDG_STATE_HOME", makeFolder("state").getFullPathName().toStdString());
    }

private:
    ScopedEnvironment env;
#if JUCE_WINDOWS
    // Windows keeps config and logs below the profile's application-data folder.
    ScopedWindowsProfile profile { *this / "config", *this / "share" };
#endif
};
