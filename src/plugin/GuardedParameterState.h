#pragma once

// The processor's parameter state: JUCE's AudioProcessorValueTreeState, destroyed safely from a
// host's thread. JUCE writes the parameters into the state's tree from a timer of its own on the
// message thread, and the state's destructor stops that timer without waiting for a callback that
// runs (which would then start it again on a freed object). A host may destroy the instance on
// its own thread (LV2's cleanup): there the state goes while the message thread is held between
// two messages.

#include "engine/PostedWork.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

// Holds the message thread from the start of the state's destruction to its end: a base of the
// state, so that it is released after the state's own destructor has run.
struct ParameterStateHold
{
    std::unique_ptr<juce::MessageManagerLock> lock;
};

class GuardedParameterState : private ParameterStateHold, public juce::AudioProcessorValueTreeState
{
public:
    using juce::AudioProcessorValueTreeState::AudioProcessorValueTreeState;
    ~GuardedParameterState() override;

    // The owner's message-thread work, whose wait hook a hold calls (a test seam).
    void holdThrough(PostedWork::Token ownerWork) { work = std::move(ownerWork); }

private:
    std::optional<PostedWork::Token> work;
};
