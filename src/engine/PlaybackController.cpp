/*
 * Passes transport calls on to a borrowed engine and keeps a playing flag that follows the last
 * command given here or the engine's finish report, rather than the engine's own state. An engine
 * has to be bound before setupCallbacks, which otherwise installs nothing. Listeners may be set on
 * the controller afterwards, because the installed callbacks look them up when a report arrives.
 */
#include "engine/PlaybackController.h"

#include "engine/AudioEngine.h"

void PlaybackController::setupCallbacks()
{
    if (engine == nullptr)
        return;

    // The engine may deliver a report after this controller is gone: such a report does nothing.
    engine->setPositionCallback([self = juce::WeakReference<PlaybackController>(this)](double seconds) {
        if (self != nullptr && self->positionCallback)
            self->positionCallback(seconds);
    });
    engine->setFinishCallback([self = juce::WeakReference<PlaybackController>(this)] {
        if (self == nullptr)
            return;
        // Cleared before the listener is called, so a finish callback that asks isPlaying()
        // already gets false.
        self->playing = false;
        if (self->finishCallback)
            self->finishCallback();
    });
}

void PlaybackController::play()
{
    if (engine == nullptr)
        return;
    engine->play();
    playing = true;
}

void PlaybackController::pause()
{
    if (engine == nullptr)
        return;
    engine->pause();
    playing = false;
}

void PlaybackController::stop()
{
    if (engine == nullptr)
        return;
    engine->stop();
    playing = false;
}

void PlaybackController::seek(double seconds)
{
    if (engine != nullptr)
        engine->seek(seconds);
}

double PlaybackController::getCurrentTime() const
{
    return engine != nullptr ? engine->getPosition() : 0.0;
}

double PlaybackController::getDuration() const
{
    return engine != nullptr ? engine->getDuration() : 0.0;
}

void PlaybackController::loadWaveform(const juce::AudioBuffer<float>& buffer, int sampleRate)
{
    if (engine != nullptr)
        engine->loadWaveform(buffer, sampleRate, false);
}
