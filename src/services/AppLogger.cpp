#include "services/AppLogger.h"

#include "services/PlatformPaths.h"

#include <cstdio>
#include <mutex>

namespace
{
std::mutex& writeMutex()
{
    static std::mutex m;
    return m;
}

std::mutex& clockMutex()
{
    static std::mutex m;
    return m;
}

std::function<juce::Time()>& clockOverride()
{
    static std::function<juce::Time()> clock;
    return clock;
}

juce::Time now()
{
    {
        const std::lock_guard<std::mutex> guard (clockMutex());
        if (auto& clock = clockOverride())
            return clock();
    }
    return juce::Time::getCurrentTime();
}

// Month names are fixed English: the log is read by people and tools whatever the user's locale.
juce::String formatTime (const juce::Time& t)
{
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    return juce::String (t.getDayOfMonth()) + " " + months[juce::jlimit (0, 11, t.getMonth())] + " "
           + juce::String (t.getYear()) + " " + juce::String (t.getHours()) + ":"
           + juce::String (t.getMinutes()).paddedLeft ('0', 2) + ":"
           + juce::String (t.getSeconds()).paddedLeft ('0', 2);
}

// Every LF becomes CR LF; an LF that already follows a CR is left alone.
std::string toCrLf (const juce::String& text)
{
    const std::string in = text.toStdString();
    std::string out;
    out.reserve (in.size() + 8);
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r'))
            out += '\r';
        out += in[i];
    }
    return out;
}

FILE* openForAppend (const juce::File& file)
{
#if JUCE_WINDOWS
    return _wfopen (file.getFullPathName().toWideCharPointer(), L"ab");
#else
    // Append mode puts every write at the current end, so other processes appending to the same
    // file (two starts in the same second) cannot overwrite our lines.
    return std::fopen (file.getFullPathName().toRawUTF8(), "ab");
#endif
}
} // namespace

juce::String AppLogger::getSessionId()
{
    static const juce::String id = juce::Time::getCurrentTime().formatted ("%Y%m%d_%H%M%S");
    return id;
}

juce::File AppLogger::getLogFile()
{
    return PlatformPaths::getLogFile ("debug_" + getSessionId() + ".log");
}

void AppLogger::log (const juce::String& message)
{
    const auto file = getLogFile();
    const auto bytes = toCrLf ("[" + formatTime (now()) + "] " + message + "\n");

    // One lock around open-append-close keeps lines of concurrent callers whole and in one piece.
    const std::lock_guard<std::mutex> guard (writeMutex());
    FILE* f = openForAppend (file);
    if (f == nullptr)
        return;
    std::setvbuf (f, nullptr, _IOFBF, 16384);
    std::fwrite (bytes.data(), 1, bytes.size(), f);
    std::fclose (f);
}

void AppLogger::setClockForTesting (std::function<juce::Time()> clock)
{
    const std::lock_guard<std::mutex> guard (clockMutex());
    clockOverride() = std::move (clock);
}
