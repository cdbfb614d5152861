#pragma once

// The face of the editor view that the plug-in processor and editor see: they lend it their
// engine, history and realtime player, install the callbacks through which the view asks the host
// for transport, rendering and previews, hand host audio in, move saved state in and out, and
// mirror the host's transport into it. All calls come on the message thread. Operations that only
// a plug-in needs do nothing in the standalone program's view.

#include "ui/MainViewViewportState.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class EditorController;
class PitchUndoManager;
class Project;
class RealtimePitchProcessor;
class Vocoder;

class IMainView
{
public:
    virtual ~IMainView() = default;

    virtual juce::Component* getComponent() = 0;
    virtual Project* getProject() const = 0;
    virtual Vocoder* getVocoder() const = 0;
    // The view keeps plain pointers to what is lent and never frees it.
    virtual void bindBackendController(EditorController* controller) = 0;
    virtual void bindUndoManager(PitchUndoManager* manager) = 0;
    virtual MainViewViewportState getViewportState() const = 0;
    virtual void restoreViewportState(const MainViewViewportState& state) = 0;
    virtual bool hasAnalyzedProject() const = 0;
    virtual void bindRealtimeProcessor(RealtimePitchProcessor& processor) = 0;
    virtual juce::String serializeProjectJson() const = 0;
    virtual bool restoreProjectJson(const juce::String& json) = 0;
    // Copies into the current project object, so every pointer to it stays valid.
    virtual bool restoreProjectSnapshot(const Project& snapshot) = 0;
    virtual void setStatusMessage(const juce::String& message) = 0;
    // A notice the user must see (a message box), for events they did not cause.
    virtual void showNotice(const juce::String& title, const juce::String& message) = 0;
    virtual void showAnalysisProgress(double fraction) = 0;
    virtual void hideAnalysisProgress() = 0;
    virtual void finishBackendRender(bool success) = 0;

    virtual void setOnProjectDataChanged(std::function<void()> callback) = 0;
    virtual void setOnPitchEditFinished(std::function<void()> callback) = 0;
    virtual void setOnRequestBackendRender(std::function<void(const Project&)> callback) = 0;
    virtual void setOnRequestBackendPreview(std::function<void(const Project&, int, int)> callback) = 0;
    virtual void setOnStopBackendPreview(std::function<void()> callback) = 0;
    virtual void setOnRequestHostPlayState(std::function<void(bool)> callback) = 0;
    virtual void setOnRequestHostStop(std::function<void()> callback) = 0;
    virtual void setOnRequestHostSeek(std::function<void(double)> callback) = 0;
    virtual void setOnRequestHostLoopRange(std::function<void(double, double, bool, bool)> callback) = 0;
    virtual void setOnRecordArmChanged(std::function<void(bool)> callback) = 0;

    virtual void setRecordControlVisible(bool visible) = 0;
    virtual void updateRecordArmState(bool armed) = 0;
    virtual void beginLiveRecording(double sampleRate, double startSeconds) = 0;
    virtual void appendLiveRecordingAudio(const juce::AudioBuffer<float>& buffer) = 0;
    virtual void setHostAudio(const juce::AudioBuffer<float>& buffer, double sampleRate,
                              double timelineOffsetSeconds) = 0;
    virtual void updateHostAudioTimelineOffset(double seconds) = 0;
    virtual void clearHostAudio() = 0;
    virtual void focusTimelineRange(double startSeconds, double endSeconds) = 0;
    virtual void updatePlaybackPosition(double seconds) = 0;
    virtual void updateHostPlaybackState(bool playing) = 0;
    virtual void updateHostTimelineState(double bpm, int numerator, int denominator) = 0;
    virtual void updateHostLoopRange(double startSeconds, double endSeconds, bool looping, bool hasRange) = 0;
    virtual void notifyHostStopped() = 0;
    virtual void triggerResynthesis() = 0;
};
