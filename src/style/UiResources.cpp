#include "style/UiResources.h"

#include "services/AppLogger.h"
#include "services/PlatformPaths.h"
#include "style/AppFont.h"
#include "style/TimecodeFont.h"

#include <juce_core/juce_core.h>

namespace
{
const char* const kTimecodeFontPath = "fonts/Sarasa-UI-Music-Regular.ttf";

#if JUCE_LINUX || JUCE_BSD
uint32_t readBigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint16_t readBigEndian16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// JUCE 7's FreeType loader dereferences a null face when the bytes are not a font, so the table
// directory of face 0 is checked here first: known signature, every table inside the data, and
// the tables FreeType needs to open an outline face.
bool looksLikeLoadableFont(const juce::MemoryBlock& data)
{
    const auto* bytes = static_cast<const uint8_t*>(data.getData());
    const size_t size = data.getSize();
    if (size < 12)
        return false;

    size_t offsetTable = 0;
    if (readBigEndian32(bytes) == 0x74746366) // "ttcf": a collection, FreeType opens face 0
    {
        if (size < 16 || readBigEndian32(bytes + 8) == 0)
            return false;
        offsetTable = readBigEndian32(bytes + 12);
        if (offsetTable > size || size - offsetTable < 12)
            return false;
    }

    const uint32_t version = readBigEndian32(bytes + offsetTable);
    const bool trueType = version == 0x00010000 || version == 0x74727565; // 1.0 or "true"
    const bool cff = version == 0x4f54544f;                               // "OTTO"
    if (!trueType && !cff)
        return false;

    const size_t numTables = readBigEndian16(bytes + offsetTable + 4);
    const size_t directoryEnd = offsetTable + 12 + numTables * 16;
    if (numTables == 0 || directoryEnd > size)
        return false;

    bool head = false, hhea = false, maxp = false, cmap = false, glyf = false, loca = false, cffTable = false;
    for (size_t i = 0; i < numTables; ++i)
    {
        const uint8_t* record = bytes + offsetTable + 12 + i * 16;
        const uint32_t tag = readBigEndian32(record);
        const uint64_t start = readBigEndian32(record + 8);
        const uint64_t length = readBigEndian32(record + 12);
        if (start + length > size)
            return false;

        switch (tag)
        {
            case 0x68656164: head = true; break;     // head
            case 0x68686561: hhea = true; break;     // hhea
            case 0x6d617870: maxp = true; break;     // maxp
            case 0x636d6170: cmap = true; break;     // cmap
            case 0x676c7966: glyf = true; break;     // glyf
            case 0x6c6f6361: loca = true; break;     // loca
            case 0x43464620:                         // "CFF "
            case 0x43464632: cffTable = true; break; // CFF2
            default: break;
        }
    }

    const bool outlines = trueType ? (glyf && loca) : cffTable;
    return head && hhea && maxp && cmap && outlines;
}
#endif

juce::Typeface::Ptr loadTypefaceFrom(const juce::File& candidate)
{
    if (candidate.getFullPathName().isEmpty() || !candidate.existsAsFile())
        return nullptr;

    const auto expectedSize = candidate.getSize();
    juce::MemoryBlock data;
    if (expectedSize <= 0 || !candidate.loadFileAsData(data) || (juce::int64) data.getSize() != expectedSize)
        return nullptr;

#if JUCE_LINUX || JUCE_BSD
    if (!looksLikeLoadableFont(data))
        return nullptr;
#endif

    return juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
}

void loadTimecodeTypeface(TimecodeFont& holder)
{
    // For a plug-in this is the folder of its own binary inside the bundle, not the host's.
    const auto executableFolder = PlatformPaths::getExecutableDirectory();

    const juce::File candidates[] = {
        PlatformPaths::getProjectResourcesDirectory().getChildFile(kTimecodeFontPath),
        executableFolder.getChildFile("Resources").getChildFile(kTimecodeFontPath),
        executableFolder.getChildFile("../Resources").getChildFile(kTimecodeFontPath),
        executableFolder.getChildFile(kTimecodeFontPath),
    };

    for (const auto& candidate : candidates)
    {
        if (auto typeface = loadTypefaceFrom(candidate))
        {
            holder.typeface = typeface;
            holder.loaded = true;
            return;
        }
    }
}

void giveBack(FontHolder& holder)
{
    if (holder.refCount > 0)
        --holder.refCount;

    if (holder.refCount == 0 && holder.initialised)
    {
        holder.typeface = nullptr;
        holder.loaded = false;
        holder.initialised = false;
    }
}
} // namespace

void initializeUiResources()
{
    // Fixes the log session id and creates the log folder before any window exists.
    (void) AppLogger::getSessionId();
    (void) AppLogger::getLogFile();

    auto& appFont = AppFont::getInstance();
    ++appFont.refCount;
    appFont.initialised = true;

    auto& timecodeFont = TimecodeFont::getInstance();
    ++timecodeFont.refCount;
    if (timecodeFont.initialised)
        return;

    timecodeFont.initialised = true;
    loadTimecodeTypeface(timecodeFont);
}

void shutdownUiResources()
{
    giveBack(TimecodeFont::getInstance());
    giveBack(AppFont::getInstance());
}
