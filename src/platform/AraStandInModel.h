#pragma once

// Stand-in for the ARA model graph as JUCE presents it (document, region sequences, audio sources,
// audio modifications, playback regions), for builds without the ARA SDK. Only the accessors our
// plug-in reads exist. The graph is owned and edited by ara::ARADocumentController (the library
// side, driven by a host or a test); plug-in code only reads it and gets listener calls.
// Use it through platform/AraLayer.h, never directly.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ara
{
class ARADocument;
class ARADocumentController;
class ARARegionSequence;
class ARAAudioSource;
class ARAAudioModification;
class ARAPlaybackRegion;
class ARAAudioSourceReader;

// Which parts of an object's content changed. The flags say what stayed the same.
class ARAContentUpdateScopes
{
public:
    enum Flags : int32_t
    {
        signalScopeRemainsUnchanged = 1,
        notesScopeRemainsUnchanged = 2,
        timingScopeRemainsUnchanged = 4,
        tuningScopeRemainsUnchanged = 8,
        harmonicsScopeRemainsUnchanged = 16
    };

    constexpr ARAContentUpdateScopes() = default;
    constexpr explicit ARAContentUpdateScopes(int32_t f) : flags(f) {}

    static constexpr ARAContentUpdateScopes everythingIsUnaffected() { return ARAContentUpdateScopes(31); }
    static constexpr ARAContentUpdateScopes everythingIsAffected() { return ARAContentUpdateScopes(0); }
    // Only the audio signal changed: flags 30.
    static constexpr ARAContentUpdateScopes samplesAreAffected()
    {
        return ARAContentUpdateScopes(notesScopeRemainsUnchanged | timingScopeRemainsUnchanged
                                      | tuningScopeRemainsUnchanged | harmonicsScopeRemainsUnchanged);
    }

    constexpr bool affectSamples() const { return (flags & signalScopeRemainsUnchanged) == 0; }
    constexpr int32_t getFlags() const { return flags; }

private:
    int32_t flags = 0;
};

// One recorded notifyContentChanged call.
struct ContentChangeNotification
{
    int32_t scopeFlags = 0;
    bool notifyHost = false;
};

class ARADocument
{
public:
    ARADocumentController* getDocumentController() const noexcept { return controller; }
    template <typename Object = ARAAudioSource>
    const std::vector<Object*>& getAudioSources() const noexcept
    {
        static_assert(std::is_same_v<Object, ARAAudioSource>, "the stand-in's model objects are not subclassed here");
        return audioSources;
    }
    template <typename Object = ARARegionSequence>
    const std::vector<Object*>& getRegionSequences() const noexcept
    {
        static_assert(std::is_same_v<Object, ARARegionSequence>, "the stand-in's model objects are not subclassed here");
        return regionSequences;
    }

private:
    friend class ARADocumentController;
    explicit ARADocument(ARADocumentController& c) : controller(&c) {}
    ARADocumentController* controller;
    std::vector<ARAAudioSource*> audioSources;
    std::vector<ARARegionSequence*> regionSequences;
};

class ARARegionSequence
{
public:
    template <typename Object = ARADocument>
    Object* getDocument() const noexcept
    {
        return static_cast<Object*>(document);
    }
    const std::string& getName() const noexcept { return name; }
    template <typename Object = ARAPlaybackRegion>
    const std::vector<Object*>& getPlaybackRegions() const noexcept
    {
        static_assert(std::is_same_v<Object, ARAPlaybackRegion>, "the stand-in's model objects are not subclassed here");
        return playbackRegions;
    }

private:
    friend class ARADocumentController;
    ARARegionSequence(ARADocument& d, std::string n) : document(&d), name(std::move(n)) {}
    ARADocument* document;
    std::string name;
    std::vector<ARAPlaybackRegion*> playbackRegions;
};

// The host's description of an audio source. `samples` holds the host's audio (any channel count).
struct AudioSourceProperties
{
    std::string persistentID;
    double sampleRate = 44100.0;
    int channelCount = 1;
    int64_t sampleCount = 0;
    std::shared_ptr<const juce::AudioBuffer<float>> samples;
    // Called by the host's reader before each read, on the reading thread and outside the reader's
    // lock: a test holds reads here.
    std::function<void()> beforeEachRead;
};

class ARAAudioSource
{
public:
    template <typename Object = ARADocument>
    Object* getDocument() const noexcept
    {
        return static_cast<Object*>(document);
    }
    const std::string& getPersistentID() const noexcept { return properties.persistentID; }
    double getSampleRate() const noexcept { return properties.sampleRate; }
    int getChannelCount() const noexcept { return properties.channelCount; }
    int64_t getSampleCount() const noexcept { return properties.sampleCount; }
    bool isSampleAccessEnabled() const noexcept { return sampleAccessEnabled; }
    template <typename Object = ARAAudioModification>
    const std::vector<Object*>& getAudioModifications() const noexcept
    {
        static_assert(std::is_same_v<Object, ARAAudioModification>, "the stand-in's model objects are not subclassed here");
        return audioModifications;
    }

private:
    friend class ARADocumentController;
    friend class ARAAudioSourceReader;
    ARAAudioSource(ARADocument& d, AudioSourceProperties p) : document(&d), properties(std::move(p)) {}
    ARADocument* document;
    AudioSourceProperties properties;
    bool sampleAccessEnabled = false;
    std::vector<ARAAudioModification*> audioModifications;
    // Its readers, told when sample access changes and when it goes (JUCE's readers listen to
    // their source). Shared with them, so a reader can leave it on any thread, the source there or
    // not.
    struct Readers
    {
        std::mutex lock;
        std::vector<ARAAudioSourceReader*> list;
    };
    std::shared_ptr<Readers> readers = std::make_shared<Readers>();
};

// Stands for ARA's opaque host reference of an audio modification.
using ARAAudioModificationHostRef = const void*;

// Base class of the plug-in's audio modification. Its region list may hold null slots.
class ARAAudioModification
{
public:
    ARAAudioModification(ARAAudioSource* audioSource, ARAAudioModificationHostRef hostRef,
                         const ARAAudioModification* optionalModificationToClone);
    virtual ~ARAAudioModification() = default;

    template <typename Object = ARAAudioSource>
    Object* getAudioSource() const noexcept
    {
        return static_cast<Object*>(audioSource);
    }
    const std::string& getPersistentID() const noexcept { return persistentID; }
    template <typename Object = ARAPlaybackRegion>
    const std::vector<Object*>& getPlaybackRegions() const noexcept
    {
        static_assert(std::is_same_v<Object, ARAPlaybackRegion>, "the stand-in's model objects are not subclassed here");
        return playbackRegions;
    }

    // Records the call; with the SDK this reaches the host when notifyARAHost is set.
    void notifyContentChanged(ARAContentUpdateScopes scopes, bool notifyARAHost);
    const std::vector<ContentChangeNotification>& getContentChangeNotifications() const noexcept { return notifications; }

private:
    friend class ARADocumentController;
    ARAAudioSource* audioSource;
    std::string persistentID;
    std::vector<ARAPlaybackRegion*> playbackRegions;
    std::vector<ContentChangeNotification> notifications;
};

// Region timing as the host gives it (seconds).
struct PlaybackRegionProperties
{
    double startInModificationTime = 0.0;
    double durationInModificationTime = 0.0;
    double startInPlaybackTime = 0.0;
    double durationInPlaybackTime = 0.0;
};

class ARAPlaybackRegion
{
public:
    virtual ~ARAPlaybackRegion() = default;

    template <typename Object = ARAAudioModification>
    Object* getAudioModification() const noexcept
    {
        return static_cast<Object*>(audioModification);
    }
    template <typename Object = ARARegionSequence>
    Object* getRegionSequence() const noexcept
    {
        return static_cast<Object*>(regionSequence);
    }
    double getStartInPlaybackTime() const noexcept { return properties.startInPlaybackTime; }
    double getDurationInPlaybackTime() const noexcept { return properties.durationInPlaybackTime; }
    double getEndInPlaybackTime() const noexcept { return properties.startInPlaybackTime + properties.durationInPlaybackTime; }
    double getStartInAudioModificationTime() const noexcept { return properties.startInModificationTime; }
    double getDurationInAudioModificationTime() const noexcept { return properties.durationInModificationTime; }
    // floor(start in modification time × source rate + 0.5), as ARA rounds sample positions.
    int64_t getStartInAudioModificationSamples() const noexcept;

    void notifyContentChanged(ARAContentUpdateScopes scopes, bool notifyARAHost);
    const std::vector<ContentChangeNotification>& getContentChangeNotifications() const noexcept { return notifications; }

private:
    friend class ARADocumentController;
    ARAPlaybackRegion(ARAAudioModification& m, ARARegionSequence* s, const PlaybackRegionProperties& p)
        : audioModification(&m), regionSequence(s), properties(p) {}
    ARAAudioModification* audioModification;
    ARARegionSequence* regionSequence;
    PlaybackRegionProperties properties;
    std::vector<ContentChangeNotification> notifications;
};

// Reads an audio source's samples through juce::AudioFormatReader, as JUCE's reader does: it
// holds the host's reader while sample access is enabled, and lets go of its source for good when
// the source goes; a change waits for a read under way, and a read meeting a change fails. Reads
// fail, leaving the destination as it was, while sample access is disabled and after the source
// went; a test can make every read fail.
class ARAAudioSourceReader : public juce::AudioFormatReader
{
public:
    explicit ARAAudioSourceReader(ARAAudioSource* audioSource);
    ~ARAAudioSourceReader() override;

    bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override;

    bool isValid() const noexcept { return source != nullptr; }

    static void setReadsFailForTesting(bool fail) noexcept;

private:
    friend class ARADocumentController;
    // Host side, with the source's reader list locked: sample access changed, or the source goes.
    void setSampleAccess(bool enabled);
    void invalidate();

    juce::ReadWriteLock lock;
    ARAAudioSource* source;
    bool hostReader = false;
    std::function<void()> beforeEachRead;
    std::shared_ptr<ARAAudioSource::Readers> registry;
};
} // namespace ara
