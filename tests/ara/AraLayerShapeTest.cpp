// The ARA layer's class shapes held to those of JUCE 7.0.5's ARA classes, so code written and tested
// over the stand-in compiles against JUCE's: constructors, noexcept of the dispatchers, accessor
// names, and names JUCE does not have. The table comes from JUCE's ARA headers
// (juce_audio_processors/utilities/ARA); the checks are compile-time and hold for either layer.

#include "ara/VocalithDocumentController.h"
#include "ara/VocalithEditorRenderer.h"
#include "ara/VocalithAudioModification.h"
#include "ara/VocalithPlaybackRenderer.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace
{
using Controller = ara::ARADocumentController;
using Buffer = juce::AudioBuffer<float>;
using Position = juce::AudioPlayHead::PositionInfo;
using Precision = juce::AudioProcessor::ProcessingPrecision;
template <typename T>
T& ref() noexcept;

// Instance roles are made by the document controller and take it at construction; none is made
// without it.
template <typename Role>
constexpr bool madeFromTheControllerOnly = std::is_constructible_v<Role, Controller*> && !std::is_default_constructible_v<Role>
                                           && !std::is_convertible_v<Controller*, Role>;
static_assert(madeFromTheControllerOnly<ara::ARAPlaybackRenderer>);
static_assert(madeFromTheControllerOnly<ara::ARAEditorRenderer>);
static_assert(madeFromTheControllerOnly<ara::ARAEditorView>);
static_assert(madeFromTheControllerOnly<VocalithPlaybackRenderer>);
static_assert(madeFromTheControllerOnly<VocalithEditorRenderer>);

// Renderers: the block dispatch is noexcept, the region lists are references read without throwing,
// and every role names its controller.
template <typename Renderer>
constexpr bool rendersLikeJuce()
{
    return noexcept(ref<Renderer>().processBlock(ref<Buffer>(), juce::AudioProcessor::Realtime::yes, ref<const Position>()))
           && noexcept(ref<const Renderer>().getPlaybackRegions())
           && std::is_reference_v<decltype(ref<const Renderer>().getPlaybackRegions())>
           && std::is_same_v<decltype(ref<const Renderer>().getDocumentController()), Controller*>
           && std::is_same_v<decltype(ref<Renderer>().prepareToPlay(0.0, 0, 0, Precision::singlePrecision)), void>
           && std::is_same_v<decltype(ref<Renderer>().releaseResources()), void>;
}
static_assert(rendersLikeJuce<ara::ARAPlaybackRenderer>());
static_assert(rendersLikeJuce<ara::ARAEditorRenderer>());
static_assert(rendersLikeJuce<VocalithPlaybackRenderer>());
static_assert(rendersLikeJuce<VocalithEditorRenderer>());
static_assert(std::is_same_v<decltype(ref<const ara::ARAEditorView>().getDocumentController()), Controller*>);

// The processor's extension: role accessors and role tests are noexcept; the protected hooks a
// processor calls (and the one it overrides) have JUCE's signatures.
struct ExtensionProbe : ara::AudioProcessorARAExtension
{
    static constexpr bool hooksLikeJuce()
    {
        return noexcept(ref<ExtensionProbe>().didBindToARA())
               && std::is_same_v<decltype(ref<ExtensionProbe>().prepareToPlayForARA(0.0, 0, 0, Precision::singlePrecision)), bool>
               && std::is_same_v<decltype(ref<ExtensionProbe>().releaseResourcesForARA()), bool>
               && std::is_same_v<decltype(ref<ExtensionProbe>().processBlockForARA(
                                     ref<Buffer>(), juce::AudioProcessor::Realtime::no, ref<const Position>())),
                                 bool>;
    }
};
static_assert(ExtensionProbe::hooksLikeJuce());
using Extension = ara::AudioProcessorARAExtension;
static_assert(noexcept(ref<const Extension>().isBoundToARA()));
static_assert(noexcept(ref<const Extension>().getPlaybackRenderer()) && noexcept(ref<const Extension>().getEditorRenderer())
              && noexcept(ref<const Extension>().getEditorView()));
static_assert(noexcept(ref<const Extension>().isPlaybackRenderer()) && noexcept(ref<const Extension>().isEditorRenderer())
              && noexcept(ref<const Extension>().isEditorView()));
static_assert(std::is_same_v<decltype(ref<const Extension>().getPlaybackRenderer<VocalithPlaybackRenderer>()),
                             VocalithPlaybackRenderer*>);
static_assert(std::is_constructible_v<ara::AudioProcessorEditorARAExtension, juce::AudioProcessor*>
              && !std::is_convertible_v<juce::AudioProcessor*, ara::AudioProcessorEditorARAExtension>);
static_assert(noexcept(ref<const ara::AudioProcessorEditorARAExtension>().getARAEditorView())
              && noexcept(ref<const ara::AudioProcessorEditorARAExtension>().isARAEditorView()));

// The specialisation: its controller, the downcast from a controller, and the controller's host
// playback controller and document.
using Specialisation = ara::ARADocumentControllerSpecialisation;
static_assert(std::is_same_v<decltype(ref<Specialisation>().getDocumentController()), Controller*>
              && noexcept(ref<Specialisation>().getDocumentController()));
static_assert(std::is_same_v<decltype(Specialisation::getSpecialisedDocumentController<VocalithDocumentController>(
                                 static_cast<Controller*>(nullptr))),
                             VocalithDocumentController*>);
static_assert(std::is_same_v<decltype(ref<const Controller>().getHostPlaybackController()), ara::ARAHostPlaybackController*>);
static_assert(std::is_same_v<decltype(ref<const Controller>().getDocument<ara::ARADocument>()), ara::ARADocument*>);

// Model objects: the graph's accessors are templates over the object type (defaulting to the
// layer's own), read without throwing; content changes name their scopes and whether the host hears.
static_assert(std::is_same_v<decltype(ref<const ara::ARAPlaybackRegion>().getAudioModification<VocalithAudioModification>()),
                             VocalithAudioModification*>
              && noexcept(ref<const ara::ARAPlaybackRegion>().getAudioModification()));
static_assert(std::is_same_v<decltype(ref<const ara::ARAPlaybackRegion>().getRegionSequence<ara::ARARegionSequence>()),
                             ara::ARARegionSequence*>);
static_assert(std::is_same_v<decltype(ref<const ara::ARAAudioModification>().getAudioSource<ara::ARAAudioSource>()),
                             ara::ARAAudioSource*>
              && noexcept(ref<const ara::ARAAudioModification>().getAudioSource()));
static_assert(std::is_same_v<decltype(ref<const ara::ARAAudioModification>().getPlaybackRegions<ara::ARAPlaybackRegion>()),
                             const std::vector<ara::ARAPlaybackRegion*>&>);
static_assert(std::is_same_v<decltype(ref<const ara::ARARegionSequence>().getPlaybackRegions<ara::ARAPlaybackRegion>()),
                             const std::vector<ara::ARAPlaybackRegion*>&>
              && std::is_same_v<decltype(ref<const ara::ARARegionSequence>().getDocument<ara::ARADocument>()), ara::ARADocument*>);
static_assert(std::is_same_v<decltype(ref<const ara::ARAAudioSource>().getAudioModifications<ara::ARAAudioModification>()),
                             const std::vector<ara::ARAAudioModification*>&>
              && std::is_same_v<decltype(ref<const ara::ARAAudioSource>().getDocument<ara::ARADocument>()), ara::ARADocument*>);
static_assert(std::is_same_v<decltype(ref<const ara::ARADocument>().getAudioSources<ara::ARAAudioSource>()),
                             const std::vector<ara::ARAAudioSource*>&>
              && std::is_same_v<decltype(ref<const ara::ARADocument>().getRegionSequences<ara::ARARegionSequence>()),
                                const std::vector<ara::ARARegionSequence*>&>);
static_assert(std::is_same_v<decltype(ref<ara::ARAPlaybackRegion>().notifyContentChanged(ref<ara::ARAContentUpdateScopes>(), false)), void>
              && std::is_same_v<decltype(ref<ara::ARAAudioModification>().notifyContentChanged(ref<ara::ARAContentUpdateScopes>(), false)),
                                void>);

// Archive streams: JUCE's streams over the host's reader and writer, with failed() on the input.
static_assert(std::is_base_of_v<juce::InputStream, ara::ARAInputStream> && std::is_base_of_v<juce::OutputStream, ara::ARAOutputStream>);
static_assert(std::is_same_v<decltype(ref<const ara::ARAInputStream>().failed()), bool>);

// Names JUCE's classes do not have, which code over the stand-in must therefore not use.
template <typename T, typename = void>
struct HasHostPlaybackController : std::false_type {};
template <typename T>
struct HasHostPlaybackController<T, std::void_t<decltype(ref<T>().getHostPlaybackController())>> : std::true_type {};
static_assert(!HasHostPlaybackController<Specialisation>::value);
static_assert(!HasHostPlaybackController<VocalithDocumentController>::value);

template <typename T, typename = void>
struct HasAraDocumentController : std::false_type {};
template <typename T>
struct HasAraDocumentController<T, std::void_t<decltype(ref<T>().getARADocumentController())>> : std::true_type {};
static_assert(!HasAraDocumentController<ara::AudioProcessorEditorARAExtension>::value);
} // namespace

// The table above is checked when this file compiles; this names it in the test run.
TEST(AraLayerShape, MatchesJuceAraClassesAtCompileTime)
{
    SUCCEED();
}
