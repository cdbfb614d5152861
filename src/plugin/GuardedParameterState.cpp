#include "plugin/GuardedParameterState.h"

GuardedParameterState::~GuardedParameterState()
{
    // Released by the base once JUCE's destructor has stopped the timer.
    if (work.has_value())
        lock = work->holdMessageThread();
}
