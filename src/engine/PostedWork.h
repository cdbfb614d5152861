#pragma once

// Work posted to the message thread on behalf of an owner that another thread may destroy (a
// host may delete a plug-in on its own thread). A weak reference cannot tell that destruction
// that the work runs now: here the owner's close() waits for work that is running and cancels
// what has not begun.

#include <functional>
#include <memory>
#include <mutex>

class PostedWork
{
public:
    PostedWork() = default;
    ~PostedWork() { close(); }

    // Any thread: runs `function` on the message thread, unless close() comes first.
    void post(std::function<void()> function);

    // The owner's destructor, first: from here on posted work does nothing.
    void close();

    // Test seam: called on the closing thread when close() has to wait for work that runs.
    void setWaitHook(std::function<void()> hook);

private:
    struct State
    {
        std::mutex mutex;
        bool open = true;
        std::function<void()> waitHook;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    PostedWork(const PostedWork&) = delete;
    PostedWork& operator=(const PostedWork&) = delete;
};
