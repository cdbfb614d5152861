#pragma once

// Binds a folder over another in a private mount namespace of the calling thread (root only).
// The threads that thread starts from then on share the namespace, so a test can hide an
// installed file from a worker, or hand a worker a certificate bundle of its own, while other
// threads and processes keep seeing the real files. The bind ends with the object; the calling
// thread stays in its private copy of the mounts, which then looks like the real one again.

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#if defined(_WIN32)
// Windows has no mount namespaces: a test that hides or swaps files for one thread only runs on Linux.
 #define PRIVATE_MOUNT_REQUIRED() GTEST_SKIP() << "binds folders in a private mount namespace, which Windows does not have"

class PrivateMount
{
public:
    PrivateMount(const juce::File&, const juce::File&) {}
    bool isActive() const { return false; }
};
#else
 #include <sched.h>
 #include <sys/mount.h>

 #define PRIVATE_MOUNT_REQUIRED() static_cast<void>(0)

class PrivateMount
{
public:
    PrivateMount(const juce::File& source, const juce::File& target) : target(target)
    {
        if (::unshare(CLONE_NEWNS) != 0)
            return;
        // Private: the bind must not spread into the namespace it was copied from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        active = ::mount(source.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8(), nullptr,
                         MS_BIND, nullptr)
                 == 0;
    }

    ~PrivateMount()
    {
        if (active)
            ::umount2(target.getFullPathName().toRawUTF8(), MNT_DETACH);
    }

    PrivateMount(const PrivateMount&) = delete;
    PrivateMount& operator=(const PrivateMount&) = delete;

    bool isActive() const { return active; }

private:
    const juce::File target;
    bool active = false;
};
#endif
