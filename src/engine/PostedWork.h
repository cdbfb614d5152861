#pragma once

// Message-thread work on behalf of an owner that another thread may destroy (a host may delete a
// plug-in on its own thread). A weak reference cannot tell that destruction that the work runs
// now: here the owner's close() waits for work that is running, and nothing starts after it.
// Posts, timer callbacks and completions that other objects call all go through it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace juce
{
class MessageManagerLock;
class Timer;
}

class PostedWork
{
    struct State;

public:
    // A copyable handle for callbacks that may be called after the owner has gone.
    class Token
    {
    public:
        // Any thread: runs `function` on the message thread, unless the owner closes first.
        void post(std::function<void()> function) const;
        // Runs `function` now unless the owner has closed; the owner's close() waits for it.
        bool run(const std::function<void()>& function) const;
        // Any thread but the message thread: waits until the message thread is between two
        // messages and holds it there until the returned lock goes, so that no callback runs on
        // it meanwhile, not even one that does not come through here (JUCE's own timers). Calls
        // the wait hook first. Null on the message thread or without one.
        std::unique_ptr<juce::MessageManagerLock> holdMessageThread() const;

    private:
        friend class PostedWork;
        explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<State> state;
    };

    PostedWork() = default;
    ~PostedWork() { close(); }

    Token token() const { return Token(state); }

    // Any thread: runs `function` on the message thread, unless close() comes first.
    void post(std::function<void()> function) const { token().post(std::move(function)); }

    // Any thread, first in the owner's destructor: waits for work that runs (not for work that
    // this very thread runs: its owner is destroyed from inside it), and from then on nothing runs.
    void close();

    // Any thread: stops `timer` and deletes it on the message thread, where a callback JUCE took
    // before the stop may still be called.
    static void releaseTimer(std::unique_ptr<juce::Timer> timer);

    // Test seam: called on the closing thread when close() has to wait for work that runs, and
    // before a hold of the message thread.
    void setWaitHook(std::function<void()> hook);

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable idle;
        bool open = true;
        int running = 0;
        std::thread::id runningOn;
        std::function<void()> waitHook;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    PostedWork(const PostedWork&) = delete;
    PostedWork& operator=(const PostedWork&) = delete;
};
