#include "style/UiResources.h"

#include "services/AppLogger.h"
#include "services/PlatformPaths.h"
#include "style/AppFont.h"
#include "style/TimecodeFont.h"

#include <juce_core/juce_core.h>

#if JUCE_LINUX || JUCE_BSD
 #include <ft2build.h>
 #include FT_FREETYPE_H
#elif JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#endif

namespace
{
const char* const kTimecodeFontPath = "fonts/Sarasa-UI-Music-Regular.ttf";

#if JUCE_LINUX || JUCE_BSD
// JUCE 7's FreeType loader dereferences a null face when FreeType refuses the bytes, so FreeType
// is asked first, with a library instance of our own that JUCE's never sees. Face 0 is the one
// JUCE opens, also in a collection.
bool freeTypeAcceptsFont(const juce::MemoryBlock& data)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return false;

    FT_Face face = nullptr;
    const bool accepted = FT_New_Memory_Face(library, static_cast<const FT_Byte*>(data.getData()),
                                             static_cast<FT_Long>(data.getSize()), 0, &face)
                              == 0
                          && face != nullptr;
    if (face != nullptr)
        FT_Done_Face(face);
    FT_Done_FreeType(library);
    return accepted;
}
#elif JUCE_WINDOWS
// JUCE 7 on Windows makes a typeface of any bytes: GDI's memory font fails quietly and the name read
// from the file's own table comes out empty, so the typeface draws in GDI's default face. GDI is
// asked first whether the bytes install as at least one font; the loaded font is removed again
// (JUCE's typeface installs its own copy).
bool gdiAcceptsFont(const juce::MemoryBlock& data)
{
    DWORD installed = 0;
    const HANDLE font = AddFontMemResourceEx(const_cast<void*>(data.getData()), static_cast<DWORD>(data.getSize()),
                                             nullptr, &installed);
    if (font == nullptr)
        return false;
    RemoveFontMemResourceEx(font);
    return installed > 0;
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
    if (!freeTypeAcceptsFont(data))
        return nullptr;
#elif JUCE_WINDOWS
    if (!gdiAcceptsFont(data))
        return nullptr;
#endif

    auto typeface = juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
#if JUCE_WINDOWS
    // Windows selects the typeface by that name: without one it would draw in another font.
    if (typeface != nullptr && typeface->getName().isEmpty())
        return nullptr;
#endif
    return typeface;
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
