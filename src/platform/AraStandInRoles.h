#pragma once

// Stand-in for JUCE's ARA plug-in instance roles, for builds without the ARA SDK: renderer bases
// (playback and editor), the editor view with its selection, and the extensions through which an
// audio processor and its editor reach the roles of the document they are bound to.
// Use it through platform/AraLayer.h, never directly.

#include "platform/AraStandInController.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

namespace ara
{
class ARARenderer
{
public:
    enum class AlwaysNonRealtime
    {
        no,
        yes
    };

    virtual ~ARARenderer() = default;

    virtual void prepareToPlay(double, int, int, juce::AudioProcessor::ProcessingPrecision,
                               AlwaysNonRealtime = AlwaysNonRealtime::no) {}
    virtual void releaseResources() {}
    virtual void reset() {}
    virtual bool processBlock(juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                              const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept = 0;
};

// What every instance role (renderers, editor view) has: the document controller it was made by,
// given at construction as ARA's roles take it.
class ARAInstanceRole
{
public:
    explicit ARAInstanceRole(ARADocumentController* controller) noexcept : documentController(controller) {}

    template <typename Controller = ARADocumentController>
    Controller* getDocumentController() const noexcept
    {
        return static_cast<Controller*>(documentController);
    }

private:
    ARADocumentController* documentController;
};

// Keeps the playback regions the host assigned to one renderer, in assignment order.
class ARARegionAssignment
{
public:
    // A reference, as ARA's own assignment gives it: renderers walk it on the audio thread.
    template <typename Region = ARAPlaybackRegion>
    const std::vector<Region*>& getPlaybackRegions() const noexcept
    {
        static_assert(std::is_same_v<Region, ARAPlaybackRegion>, "the stand-in's regions are never subclassed");
        return regions;
    }

    // Host side.
    void addPlaybackRegion(ARAPlaybackRegion* region)
    {
        if (std::find(regions.begin(), regions.end(), region) == regions.end())
            regions.push_back(region);
    }
    void removePlaybackRegion(ARAPlaybackRegion* region)
    {
        regions.erase(std::remove(regions.begin(), regions.end(), region), regions.end());
    }

private:
    std::vector<ARAPlaybackRegion*> regions;
};

class ARAPlaybackRenderer : public ARARenderer, public ARAInstanceRole, public ARARegionAssignment
{
public:
    explicit ARAPlaybackRenderer(ARADocumentController* controller) noexcept : ARAInstanceRole(controller) {}

    bool processBlock(juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime,
                      const juce::AudioPlayHead::PositionInfo&) noexcept override
    {
        buffer.clear();
        return true;
    }
};

class ARAEditorRenderer : public ARARenderer, public ARAInstanceRole, public ARARegionAssignment
{
public:
    explicit ARAEditorRenderer(ARADocumentController* controller) noexcept : ARAInstanceRole(controller) {}

    bool processBlock(juce::AudioBuffer<float>&, juce::AudioProcessor::Realtime,
                      const juce::AudioPlayHead::PositionInfo&) noexcept override
    {
        return true;
    }
};

// The host's selection as an editor view sees it.
class ARAViewSelection
{
public:
    ARAViewSelection() = default;
    ARAViewSelection(std::vector<ARAPlaybackRegion*> regions, std::vector<ARARegionSequence*> sequences)
        : playbackRegions(std::move(regions)), regionSequences(std::move(sequences)) {}

    template <typename Region = ARAPlaybackRegion>
    std::vector<Region*> getPlaybackRegions() const
    {
        std::vector<Region*> out;
        for (auto* r : playbackRegions)
            out.push_back(static_cast<Region*>(r));
        return out;
    }
    const std::vector<ARARegionSequence*>& getRegionSequences() const noexcept { return regionSequences; }

    // The selected regions, or else every region of the selected sequences.
    template <typename Region = ARAPlaybackRegion>
    std::vector<Region*> getEffectivePlaybackRegions() const
    {
        if (!playbackRegions.empty())
            return getPlaybackRegions<Region>();
        std::vector<Region*> out;
        for (auto* s : regionSequences)
            for (auto* r : s->getPlaybackRegions())
                out.push_back(static_cast<Region*>(r));
        return out;
    }

private:
    std::vector<ARAPlaybackRegion*> playbackRegions;
    std::vector<ARARegionSequence*> regionSequences;
};

class ARAEditorView : public ARAInstanceRole
{
public:
    explicit ARAEditorView(ARADocumentController* controller) noexcept : ARAInstanceRole(controller) {}

    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void onNewSelection(const ARAViewSelection&) {}
        virtual void onHideRegionSequences(const std::vector<ARARegionSequence*>&) {}
    };

    virtual ~ARAEditorView() = default;

    void addListener(Listener* l) { listeners.add(l); }
    void removeListener(Listener* l) { listeners.remove(l); }
    const ARAViewSelection& getViewSelection() const noexcept { return selection; }

    // Host side; no exception leaves it, as in JUCE's editor view.
    void notifySelection(const ARAViewSelection& newSelection) noexcept
    {
        selection = newSelection;
        listeners.call([this](Listener& l) { l.onNewSelection(selection); });
    }

private:
    ARAViewSelection selection;
    juce::ListenerList<Listener> listeners;
};

// The processor's ARA side: the roles of the document it is bound to.
class AudioProcessorARAExtension
{
public:
    virtual ~AudioProcessorARAExtension() = default;

    bool isBoundToARA() const noexcept { return documentController != nullptr; }
    template <typename Controller = ARADocumentController>
    Controller* getDocumentController() const noexcept
    {
        return static_cast<Controller*>(documentController);
    }

    // Whether the base's didBindToARA ran for the last binding: an override must call it, as
    // JUCE's checks the roles there. For tests.
    bool didBindToARABaseRan() const noexcept { return baseBindingRan; }

    template <typename Renderer = ARAPlaybackRenderer>
    Renderer* getPlaybackRenderer() const noexcept { return dynamic_cast<Renderer*>(playbackRenderer.get()); }
    template <typename Renderer = ARAEditorRenderer>
    Renderer* getEditorRenderer() const noexcept { return dynamic_cast<Renderer*>(editorRenderer.get()); }
    template <typename View = ARAEditorView>
    View* getEditorView() const noexcept { return dynamic_cast<View*>(editorView.get()); }
    bool isPlaybackRenderer() const noexcept { return playbackRenderer != nullptr; }
    bool isEditorRenderer() const noexcept { return editorRenderer != nullptr; }
    bool isEditorView() const noexcept { return editorView != nullptr; }

    // Host side: binds the instance to a document with the roles it asks for, then didBindToARA().
    void bindToARA(ARADocumentController& controller, bool playbackRole, bool editorRendererRole, bool editorViewRole)
    {
        documentController = &controller;
        if (playbackRole)
            playbackRenderer = controller.createPlaybackRenderer();
        if (editorRendererRole)
            editorRenderer = controller.createEditorRenderer();
        if (editorViewRole)
            editorView = controller.createEditorView();
        baseBindingRan = false;
        didBindToARA();
    }

protected:
    // Overrides call this base, as with JUCE's.
    virtual void didBindToARA() noexcept
    {
        jassert(playbackRenderer == nullptr || playbackRenderer->getDocumentController() == documentController);
        jassert(editorRenderer == nullptr || editorRenderer->getDocumentController() == documentController);
        baseBindingRan = true;
    }

    // As JUCE's: prepare and release each role of a bound instance (true), or do nothing (false).
    bool prepareToPlayForARA(double sampleRate, int samplesPerBlock, int numChannels,
                             juce::AudioProcessor::ProcessingPrecision precision)
    {
        if (!isBoundToARA())
            return false;
        if (playbackRenderer != nullptr)
            playbackRenderer->prepareToPlay(sampleRate, samplesPerBlock, numChannels, precision);
        if (editorRenderer != nullptr)
            editorRenderer->prepareToPlay(sampleRate, samplesPerBlock, numChannels, precision);
        return true;
    }
    bool releaseResourcesForARA()
    {
        if (!isBoundToARA())
            return false;
        if (playbackRenderer != nullptr)
            playbackRenderer->releaseResources();
        if (editorRenderer != nullptr)
            editorRenderer->releaseResources();
        return true;
    }

    // As JUCE's: each role renders the block; true when bound, whatever the roles return.
    bool processBlockForARA(juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                            const juce::AudioPlayHead::PositionInfo& positionInfo)
    {
        if (!isBoundToARA())
            return false;
        if (playbackRenderer != nullptr)
            playbackRenderer->processBlock(buffer, realtime, positionInfo);
        if (editorRenderer != nullptr)
            editorRenderer->processBlock(buffer, realtime, positionInfo);
        return true;
    }

private:
    ARADocumentController* documentController = nullptr;
    bool baseBindingRan = false;
    std::unique_ptr<ARAPlaybackRenderer> playbackRenderer;
    std::unique_ptr<ARAEditorRenderer> editorRenderer;
    std::unique_ptr<ARAEditorView> editorView;
};

// The editor's ARA side: the editor view of the processor it was made for, when bound.
class AudioProcessorEditorARAExtension
{
public:
    explicit AudioProcessorEditorARAExtension(juce::AudioProcessor* processor)
        : extension(dynamic_cast<AudioProcessorARAExtension*>(processor)) {}
    virtual ~AudioProcessorEditorARAExtension() = default;

    bool isARAEditorView() const noexcept { return getARAEditorView() != nullptr; }
    template <typename View = ARAEditorView>
    View* getARAEditorView() const noexcept
    {
        return extension != nullptr ? extension->getEditorView<View>() : nullptr;
    }

private:
    AudioProcessorARAExtension* extension;
};
} // namespace ara
