#pragma once

// Asks the maker's update service which version is current and whether it is newer than this
// build. The request is https only, follows no redirect, keeps certificate checks on, reads at
// most a small answer within a time bound, and can be cancelled from another thread. Nothing
// from the answer is run or opened: only its version and changelog texts are shown.

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

struct UpdateCheckResult
{
    juce::String version;
    juce::String log;
    bool available = false;
};

class UpdateCheck
{
public:
    static constexpr const char* currentVersion = "0.1.0";
    static constexpr const char* productId = "Vocalith";
    static constexpr const char* servicePath = "/api/app/getApps";
    static constexpr int connectionTimeoutMs = 3000;
    static constexpr int overallTimeoutMs = 15000;
    static constexpr int maxAnswerBytes = 64 * 1024;
    static constexpr int maxLogLength = 16 * 1024;

    static constexpr int maxVersionPartDigits = 6;

    static juce::String normaliseVersionString(const juce::String& text);
    // Leading digits of each of the first four dotted pieces (0 when there are none), saturated.
    static std::array<int, 4> parseVersionParts(const juce::String& text);
    // True for one to four dot-separated runs of at most maxVersionPartDigits ASCII digits, the only
    // form of a normalised version the check offers.
    static bool isPlainVersion(const juce::String& normalised);
    static int compareVersionStrings(const juce::String& a, const juce::String& b);

    // The decision on the service's JSON answer (the first entry of this product decides).
    static UpdateCheckResult parseAnswer(const juce::String& body);

    // True for "https://host[:port]" addresses; everything else is refused.
    static bool isAcceptedAddress(const juce::String& address);

    UpdateCheck() = default;

    // Blocking: request, capped read and decision. The default result on any failure.
    UpdateCheckResult fetchLatestVersionInfo(const juce::String& serviceAddress);

    // From any thread: ends a running fetch soon, and any later one at once.
    void cancel();

private:
    std::mutex streamLock;
    juce::WebInputStream* activeStream = nullptr;
    std::atomic<bool> cancelled { false };

    JUCE_DECLARE_NON_COPYABLE(UpdateCheck)
};
