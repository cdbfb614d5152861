#pragma once

// Shared pieces of the plug-in tests: an analysed project built in memory, a main view stand-in
// that implements IMainView over a plain component (no GUI libraries), and block helpers.

#include "engine/EditorController.h"
#include "engine/RealtimePitchProcessor.h"
#include "model/Project.h"
#include "model/ProjectSerializer.h"
#include "plugin/VocalithAudioProcessor.h"
#include "support/Gate.h"
#include "ui/IMainView.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plugin_test
{
// As in the standalone program, so that JUCE installs its X error handlers: a bare X server
// without a window manager otherwise ends the process on a BadAtom error. Make one before the
// first window.
struct StandaloneLike
{
    StandaloneLike()
    {
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    }
};

// A host play head that reports whatever the test sets in `info`.
class FixedPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

// A take of `seconds` seconds at `rate` whose played waveform is the constant `level`, with an
// F0 curve, so it counts as analysed.
inline Project makeAnalysedProject(double seconds = 2.0, int rate = 44100, float level = 0.25f, int channels = 1)
{
    Project project;
    const int samples = static_cast<int>(seconds * rate);
    project.audioData.sampleRate = rate;
    project.audioData.waveform.setSize(channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        project.audioData.waveform.fillRange(ch, 0, samples, level);
    project.audioData.f0.assign(static_cast<size_t>(samples / 512 + 1), 220.0f);
    return project;
}

inline juce::MemoryBlock archiveOf(const Project& project)
{
    juce::MemoryBlock block;
    ProjectSerializer::toBinaryArchive(project, block);
    return block;
}

// A project archive with the JSON it embeds changed by `edit` (the rest of its bytes as written).
inline juce::MemoryBlock withArchiveJson(const juce::MemoryBlock& archive, const std::function<void(juce::DynamicObject&)>& edit)
{
    juce::MemoryInputStream in(archive, false);
    const int magic = in.readInt();
    const int version = in.readInt();
    juce::MemoryBlock jsonBytes;
    in.readIntoMemoryBlock(jsonBytes, static_cast<ssize_t>(in.readInt64()));
    auto json = juce::JSON::parse(jsonBytes.toString());
    edit(*json.getDynamicObject());
    const auto text = juce::JSON::toString(json);
    juce::MemoryOutputStream out;
    out.writeInt(magic);
    out.writeInt(version);
    out.writeInt64(static_cast<juce::int64>(text.getNumBytesAsUTF8()));
    out.write(text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeFromInputStream(in, -1);
    return out.getMemoryBlock();
}

inline void setParameter(VocalithAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.getParameters().getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

inline float rawParameter(VocalithAudioProcessor& processor, const char* id)
{
    return processor.getParameters().getRawParameterValue(id)->load();
}

// IMainView over a plain component: edits the lent controller's project like the real view does.
class FakeMainView : public IMainView
{
public:
    juce::Component* getComponent() override { return &component; }
    Project* getProject() const override { return controller != nullptr ? controller->getProject() : nullptr; }
    Vocoder* getVocoder() const override { return controller != nullptr ? controller->getVocoder() : nullptr; }
    void bindBackendController(EditorController* c) override { controller = c; }
    void bindUndoManager(PitchUndoManager* m) override { undoManager = m; }
    MainViewViewportState getViewportState() const override { return viewport; }
    void restoreViewportState(const MainViewViewportState& state) override
    {
        if (state.valid)
            viewport = state;
    }
    bool hasAnalyzedProject() const override
    {
        auto* p = getProject();
        return p != nullptr && p->audioData.waveform.getNumSamples() > 0 && ! p->audioData.f0.empty();
    }
    void bindRealtimeProcessor(RealtimePitchProcessor& processor) override
    {
        if (bindsInBackground)
            processor.bindInBackground(getProject(), getVocoder()); // as the real view does
        else
        {
            processor.setProject(getProject());
            processor.setVocoder(getVocoder());
        }
        ++realtimeBindings;
    }
    juce::String serializeProjectJson() const override { return {}; }
    bool restoreProjectJson(const juce::String& json) override
    {
        auto* p = getProject();
        return p != nullptr && ProjectSerializer::fromJson(*p, juce::JSON::parse(json));
    }
    bool restoreProjectSnapshot(const Project& snapshot) override
    {
        auto* p = getProject();
        if (p == nullptr)
            return false;
        if (p != &snapshot)
            *p = snapshot;
        return true;
    }
    void setStatusMessage(const juce::String&) override {}
    void showNotice(const juce::String& title, const juce::String&) override { alerts.add(title); }
    void showAnalysisProgress(double) override {}
    void hideAnalysisProgress() override {}
    void finishBackendRender(bool) override {}
    void setOnProjectDataChanged(std::function<void()>) override {}
    void setOnPitchEditFinished(std::function<void()>) override {}
    void setOnRequestBackendRender(std::function<void(const Project&)>) override {}
    void setOnRequestBackendPreview(std::function<void(const Project&, int, int)>) override {}
    void setOnStopBackendPreview(std::function<void()>) override {}
    void setOnRequestHostPlayState(std::function<void(bool)>) override {}
    void setOnRequestHostStop(std::function<void()>) override {}
    void setOnRequestHostSeek(std::function<void(double)>) override {}
    void setOnRequestHostLoopRange(std::function<void(double, double, bool, bool)>) override {}
    void setOnRecordArmChanged(std::function<void(bool)>) override {}
    void setRecordControlVisible(bool) override {}
    void updateRecordArmState(bool) override {}
    void beginLiveRecording(double, double) override {}
    void appendLiveRecordingAudio(const juce::AudioBuffer<float>&) override {}
    void setHostAudio(const juce::AudioBuffer<float>&, double, double) override {}
    void updateHostAudioTimelineOffset(double) override {}
    void clearHostAudio() override {}
    void focusTimelineRange(double, double) override {}
    void updatePlaybackPosition(double seconds) override
    {
        ++positionUpdates;
        lastPosition = seconds;
    }
    void updateHostPlaybackState(bool) override {}
    void updateHostTimelineState(double, int, int) override {}
    void updateHostLoopRange(double, double, bool, bool) override {}
    void notifyHostStopped() override { ++stopNotifications; }
    void triggerResynthesis() override { ++resyntheses; }

    juce::Component component;
    EditorController* controller = nullptr;
    PitchUndoManager* undoManager = nullptr;
    MainViewViewportState viewport;
    int realtimeBindings = 0;
    bool bindsInBackground = false;
    int positionUpdates = 0;
    int stopNotifications = 0;
    int resyntheses = 0;
    double lastPosition = -1.0;
    juce::StringArray alerts; // titles, in order
};

// What a host hears of the plug-in's state: JUCE turns these into VST3's dirty flag and LV2's
// state-changed notice.
struct StateChangeCounter : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.nonParameterStateChanged)
            ++changes;
    }
    std::atomic<int> changes { 0 };
};

// The saved state's archive writes (the processor's write hook): the thread each ran on, and the
// next one held at a gate when one is set.
class StateArchiveWrites
{
public:
    void hook()
    {
        std::shared_ptr<Gate> gate;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::this_thread::get_id());
            gate = std::move(held);
        }
        if (gate != nullptr)
            gate->wait();
    }
    void holdNext(std::shared_ptr<Gate> gate)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        held = std::move(gate);
    }
    size_t on(std::thread::id thread)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(threads.begin(), threads.end(), thread));
    }
    size_t total()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }

private:
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::shared_ptr<Gate> held;
};

// A gate opened when it goes, whatever failed: a worker held at it never outlives the test.
struct GateOpenedOnExit
{
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    ~GateOpenedOnExit() { gate->open(); }
};

// A host save on a thread of its own; `started` is set just before it calls in.
struct HostThreadSave
{
    juce::MemoryBlock state;
    std::atomic<bool> started { false }, done { false };
    std::thread::id id;
    std::thread thread;

    explicit HostThreadSave(VocalithAudioProcessor& processor)
        : thread([this, &processor] {
              id = std::this_thread::get_id();
              started.store(true);
              processor.getStateInformation(state);
              done.store(true);
          })
    {
    }
    ~HostThreadSave()
    {
        if (thread.joinable())
            thread.join();
    }
};

// Fills every channel with `value` and returns the buffer.
inline juce::AudioBuffer<float> constantBuffer(int channels, int samples, float value)
{
    juce::AudioBuffer<float> buffer(channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), value, samples);
    return buffer;
}
} // namespace plugin_test
