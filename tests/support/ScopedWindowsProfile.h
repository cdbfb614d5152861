#pragma once

// A temporary Windows profile for one scope: the shell's per-user application-data folder
// (CSIDL_APPDATA) and, when asked, the machine-wide one (CSIDL_COMMON_APPDATA) point into folders
// the test chooses. The shell reads them from the registry, so this process's HKEY_CURRENT_USER
// (and HKEY_LOCAL_MACHINE) are mapped onto volatile keys of their own that hold only those
// values; everything is put back when the scope ends. Process-wide: profiles nest, the innermost
// one is in force, and they end in the reverse order of their start.

#if defined(_WIN32)

 #include <juce_core/juce_core.h>

 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>

 #include <cwchar>

class ScopedWindowsProfile
{
public:
    // The per-user application-data folder becomes `appData`; with a second folder the machine-wide
    // one becomes `commonAppData`. Both are created here: the shell names only folders that exist.
    explicit ScopedWindowsProfile(const juce::File& appData, const juce::File& commonAppData = {})
        : keyName("Software\\Vocalith tests\\profile " + juce::Uuid().toString()), previous(innermost())
    {
        appData.createDirectory();
        // Both keys live below the HKEY_CURRENT_USER of the moment: a process may not write the
        // machine's own keys, and an enclosing profile's keys go away with it.
        userRoot = createKey(keyName + "\\user");
        setFolder(userRoot, "AppData", appData);
        if (commonAppData != juce::File())
        {
            commonAppData.createDirectory();
            machineRoot = createKey(keyName + "\\machine");
            setFolder(machineRoot, "Common AppData", commonAppData);
        }
        innermost() = this;
        apply(this);
    }

    ~ScopedWindowsProfile()
    {
        innermost() = previous;
        apply(previous);
        for (auto* key : { userRoot, machineRoot })
            if (key != nullptr)
                RegCloseKey(key);
        RegDeleteTreeW(HKEY_CURRENT_USER, keyName.toWideCharPointer());
    }

    ScopedWindowsProfile(const ScopedWindowsProfile&) = delete;
    ScopedWindowsProfile& operator=(const ScopedWindowsProfile&) = delete;

private:
    static ScopedWindowsProfile*& innermost()
    {
        static ScopedWindowsProfile* profile = nullptr;
        return profile;
    }

    // Maps the process's predefined keys onto a profile's (or back onto the real ones).
    static void apply(const ScopedWindowsProfile* profile)
    {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        if (profile == nullptr)
            return;
        // An enclosing profile's machine folder stays in force unless this one names its own.
        const ScopedWindowsProfile* machine = profile;
        while (machine != nullptr && machine->machineRoot == nullptr)
            machine = machine->previous;
        if (machine != nullptr)
            RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine->machineRoot);
        RegOverridePredefKey(HKEY_CURRENT_USER, profile->userRoot);
    }

    static HKEY createKey(const juce::String& name)
    {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, name.toWideCharPointer(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        return key;
    }

    // The shell reads "User Shell Folders" and keeps "Shell Folders" for older callers: both are set.
    static void setFolder(HKEY root, const char* value, const juce::File& folder)
    {
        for (const char* list : { "User Shell Folders", "Shell Folders" })
        {
            const auto path = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\" + juce::String(list);
            HKEY key = nullptr;
            if (RegCreateKeyExW(root, path.toWideCharPointer(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr)
                != ERROR_SUCCESS)
                continue;
            const auto text = folder.getFullPathName();
            const auto* wide = text.toWideCharPointer();
            RegSetValueExW(key, juce::String(value).toWideCharPointer(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide),
                           static_cast<DWORD>((std::wcslen(wide) + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }
    }

    juce::String keyName;
    ScopedWindowsProfile* previous = nullptr;
    HKEY userRoot = nullptr, machineRoot = nullptr;
};

#endif
