/*
 * Fetches the service's JSON answer, picks this product's entry and reports a version only when it
 * is newer than currentVersion. The fetch blocks its thread while cancel() comes from another;
 * they share the cancelled flag and, under streamLock, the pointer to the open stream. Failure,
 * cancellation and being up to date all give the same default result. The flag is never reset, so
 * an object is of no use for fetching after a cancel.
 */
#include "services/UpdateCheck.h"

#include "model/ProjectJsonParser.h"

#include <limits>

juce::String UpdateCheck::normaliseVersionString(const juce::String& text)
{
    auto trimmed = text.trim();
    // Only one "v" goes: " v1.2 " gives "1.2", "vv1" gives "v1".
    if (trimmed.startsWithIgnoreCase("v"))
        trimmed = trimmed.substring(1);
    return trimmed;
}

std::array<int, 4> UpdateCheck::parseVersionParts(const juce::String& text)
{
    std::array<int, 4> parts {};
    juce::StringArray pieces;
    pieces.addTokens(normaliseVersionString(text), ".", {});
    for (int i = 0; i < std::min(4, pieces.size()); ++i)
    {
        long long value = 0;
        // Capping after each digit keeps the product within long long. "1.2.x" gives 1, 2, 0, 0.
        for (auto p = pieces[i].getCharPointer(); *p >= '0' && *p <= '9'; ++p)
            value = std::min<long long>(value * 10 + (*p - '0'), std::numeric_limits<int>::max());
        parts[(size_t) i] = (int) value;
    }
    return parts;
}

bool UpdateCheck::isPlainVersion(const juce::String& normalised)
{
    int parts = 1;
    int digits = 0;
    for (auto p = normalised.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if (*p == '.')
        {
            // Refuses an empty part or a fifth one, as in "1..2" and "1.2.3.4.5".
            if (digits == 0 || ++parts > 4)
                return false;
            digits = 0;
        }
        else if (*p >= '0' && *p <= '9')
        {
            if (++digits > maxVersionPartDigits)
                return false;
        }
        else
        {
            return false;
        }
    }
    // Refuses the empty text and a trailing dot.
    return digits > 0;
}

// Numeric from the left: "0.10" is above "0.9", and "1.2" equals "1.2.0".
int UpdateCheck::compareVersionStrings(const juce::String& a, const juce::String& b)
{
    const auto pa = parseVersionParts(a);
    const auto pb = parseVersionParts(b);
    for (size_t i = 0; i < pa.size(); ++i)
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
    return 0;
}

UpdateCheckResult UpdateCheck::parseAnswer(const juce::String& body)
{
    // Our own parser: JUCE's recurses once per bracket without limit (a stack overflow on the
    // worker) and overflows on long digit runs.
    const auto root = ProjectJsonParser::parse(body);
    const auto* data = root.isObject() ? root.getProperty("data", {}).getArray() : nullptr;
    if (data == nullptr)
        return {};

    for (const auto& entry : *data)
    {
        if (!entry.isObject() || entry.getProperty("appId", {}).toString() != productId)
            continue;

        const auto version = normaliseVersionString(entry.getProperty("version", {}).toString());
        if (! isPlainVersion(version) || compareVersionStrings(version, currentVersion) <= 0)
            return {};
        return { version, entry.getProperty("log", {}).toString().substring(0, maxLogLength), true };
    }
    return {};
}

bool UpdateCheck::isAcceptedAddress(const juce::String& address)
{
    return address.startsWith("https://") && address.length() > 8 && address[8] != '/';
}

UpdateCheckResult UpdateCheck::fetchLatestVersionInfo(const juce::String& serviceAddress)
{
    if (!isAcceptedAddress(serviceAddress) || cancelled)
        return {};

    const juce::URL url(serviceAddress.trimCharactersAtEnd("/") + servicePath);
    juce::WebInputStream stream(url, false);
    stream.withConnectionTimeout(connectionTimeoutMs).withNumRedirectsToFollow(0);
    {
        const std::lock_guard<std::mutex> lock(streamLock);
        // Tested again under the lock: cancel() either finds the stream registered or is noticed
        // here, so none slips in between.
        if (cancelled)
            return {};
        activeStream = &stream;
    }
    // Declared after stream and so destroyed before it: every return clears the pointer while the
    // stream still exists.
    struct Unregister
    {
        UpdateCheck& owner;
        ~Unregister()
        {
            const std::lock_guard<std::mutex> lock(owner.streamLock);
            owner.activeStream = nullptr;
        }
    } unregister { *this };

    if (!stream.connect(nullptr) || cancelled)
        return {};

    // Counts from the established connection and is tested between reads.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + overallTimeoutMs;
    juce::MemoryBlock body;
    char buffer[4096];
    while (!cancelled && !stream.isExhausted())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return {};
        const int read = stream.read(buffer, (int) sizeof(buffer));
        if (read <= 0)
            break;
        // An answer beyond the cap is not ours to parse.
        if ((int) body.getSize() + read > maxAnswerBytes)
            return {};
        body.append(buffer, (size_t) read);
    }
    if (cancelled)
        return {};
    return parseAnswer(body.toString());
}

void UpdateCheck::cancel()
{
    // Holding the lock during the stream's cancel() delays Unregister, and with it the stream's
    // destruction.
    const std::lock_guard<std::mutex> lock(streamLock);
    cancelled = true;
    if (activeStream != nullptr)
        activeStream->cancel();
}
