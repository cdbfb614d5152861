/*
 * Loads the preferences into the public fields, converting loosely typed stored values on the way,
 * and writes the fields back as JSON. The constructor runs the XML migration before the JSON load,
 * because the migration writes the file that the load then reads. Numbers are saturated to the int
 * range but not checked for a sensible value, so readers of the fields must cope with zero or
 * negative ones. applySettings() reads the file again before it passes the device on, so a changed
 * field has to be saved first or the stored value replaces it.
 */
#include "services/SettingsManager.h"

#include "model/CheckedFileReplace.h"
#include "model/PlainXmlParser.h"
#include "model/ProjectJsonParser.h"
#include "model/ProjectJsonWriter.h"
#include "services/AppLogger.h"
#include "services/PlatformPaths.h"

#include <cmath>
#include <limits>

namespace
{
// Leading integer of a text ("12abc" gives 12, "abc" 0), saturated instead of overflowing.
int leadingInteger(const juce::String& text)
{
    auto p = text.trimStart().getCharPointer();
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        // One sign at most is taken: "-7" gives -7, while "--7" stops at the second sign and gives
        // 0.
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        value = value * 10 + static_cast<long long>(*p - '0');
        if (value > std::numeric_limits<int>::max())
        {
            // One above the int maximum, so that "-2147483648" still comes out exactly after the
            // sign is applied. Stopping here keeps long digit runs from overflowing: "99999999999"
            // ends as 2147483647.
            value = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
            break;
        }
    }
    if (negative)
        value = -value;
    return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int saturate(double value)
{
    // std::clamp passes NaN through, and casting NaN or an out-of-range double to int is
    // undefined, so both are dealt with before the cast. 3e9 gives 2147483647, -2.9 gives -2.
    if (std::isnan(value))
        return 0;
    return static_cast<int>(std::clamp(value, static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

// Values of another JSON type are converted rather than refused: a text gives its leading
// integer, true gives 1, a fraction is cut.
int toInt(const juce::var& v)
{
    if (v.isBool())
        return static_cast<bool>(v) ? 1 : 0;
    if (v.isInt())
        return static_cast<int>(v);
    // A double loses low digits beyond 2^53, which does not matter here, since such values are
    // saturated anyway.
    if (v.isInt64())
        return saturate(static_cast<double>(static_cast<juce::int64>(v)));
    if (v.isDouble())
        return saturate(static_cast<double>(v));
    if (v.isString())
        return leadingInteger(v.toString());
    // Arrays and objects end here, so a key holding one sets its field to 0 and does not leave the
    // default in place.
    return 0;
}

bool toBool(const juce::var& v)
{
    if (v.isBool())
        return static_cast<bool>(v);
    if (v.isString())
    {
        const auto text = v.toString().trim();
        // "2" and "-1" count as true; "no", "off" and also "on" have no leading digits and count
        // as false.
        return text.equalsIgnoreCase("true") || text.equalsIgnoreCase("yes") || leadingInteger(text) != 0;
    }
    // The second test catches fractions that toInt() cuts to 0, so 0.5 is true.
    if (v.isInt() || v.isInt64() || v.isDouble())
        return toInt(v) != 0 || (v.isDouble() && static_cast<double>(v) != 0.0);
    return false;
}

// Arrays, objects and void give an empty text. For a text setting whose key is present that
// empties the field; for a file path it means there is none.
juce::String toText(const juce::var& v)
{
    if (v.isString() || v.isInt() || v.isInt64() || v.isDouble())
        return v.toString();
    if (v.isBool())
        return static_cast<bool>(v) ? "true" : "false";
    return {};
}

// The stored pitch model: "RMVPE" (or its number, 0) restores RMVPE, anything else FCPE.
PitchDetectorType toPitchDetector(const juce::var& v)
{
    // Text is compared by name only: the text "0" gives FCPE, while the number 0 gives RMVPE
    // below.
    if (v.isString())
        return v.toString().trim().equalsIgnoreCase("RMVPE") ? PitchDetectorType::RMVPE : PitchDetectorType::FCPE;
    // toInt() also returns 0 for false, arrays and objects; without the type tests those would
    // select RMVPE.
    if ((v.isInt() || v.isInt64() || v.isDouble()) && toInt(v) == static_cast<int>(PitchDetectorType::RMVPE))
        return PitchDetectorType::RMVPE;
    return PitchDetectorType::FCPE;
}

const char* pitchDetectorName(PitchDetectorType type)
{
    return type == PitchDetectorType::RMVPE ? "RMVPE" : "FCPE";
}

// Moves a damaged settings file out of the way (over an older damaged copy), keeping its bytes
// for the user.
void setAside(const juce::File& file)
{
    const auto aside = file.getSiblingFile(file.getFileName() + ".damaged");
    // An existing target is replaced. If the move fails, the damaged file stays in place and the
    // next read rejects it again.
    const bool moved = file.moveFileTo(aside);
    AppLogger::log("Settings: " + file.getFileName() + " is damaged; "
                   + (moved ? "set aside as " + aside.getFileName() : juce::String("it could not be set aside"))
                   + ", using the defaults");
}
} // namespace

SettingsManager::SettingsManager()
{
    loadSettings();
    loadConfig();
}

juce::File SettingsManager::getConfigFile() const
{
    return PlatformPaths::getConfigFile("config.json");
}

juce::File SettingsManager::getSettingsFile() const
{
#if JUCE_WINDOWS || JUCE_MAC
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Vocalith")
        .getChildFile("settings.xml");
#else
    // The same folder as "config.json".
    return getConfigFile().getSiblingFile("settings.xml");
#endif
}

juce::var SettingsManager::readConfigFile(const juce::File& file)
{
    if (! file.existsAsFile())
        return {};
    // Our own parser: JUCE's recurses without limit and leaves surrogate-pair escapes unjoined.
    const auto parsed = ProjectJsonParser::parse(file.loadFileAsString());
    // A bare value or an array such as [1, 2] can be valid JSON, but it holds no named settings
    // and is treated as damaged too.
    if (parsed.getDynamicObject() == nullptr || parsed.isArray())
    {
        setAside(file);
        return {};
    }
    return parsed;
}

std::unique_ptr<juce::XmlElement> SettingsManager::readLegacySettingsFile(const juce::File& file)
{
    if (! file.existsAsFile())
        return nullptr;
    juce::MemoryBlock bytes;
    // A file that cannot be read gives null as well, so it is set aside just like one that cannot
    // be parsed.
    auto xml = file.loadFileAsData(bytes) ? PlainXmlParser::parse(bytes.getData(), bytes.getSize()) : nullptr;
    if (xml == nullptr)
        setAside(file);
    return xml;
}

void SettingsManager::loadSettings()
{
    // Even a damaged "config.json" blocks the migration, so old settings never overwrite newer
    // ones. If loadConfig() then sets that file aside, the XML is considered only by a later
    // loadSettings().
    if (getConfigFile().existsAsFile())
        return;
    const auto xml = readLegacySettingsFile(getSettingsFile());
    if (xml == nullptr)
        return;

    if (xml->hasAttribute("device"))
    {
        device = xml->getStringAttribute("device");
#if JUCE_WINDOWS
        deviceChosen = true;
#endif
    }
    if (xml->hasAttribute("threads"))
        threads = leadingInteger(xml->getStringAttribute("threads"));
    if (xml->hasAttribute("pitchDetector"))
        pitchDetector = toPitchDetector(xml->getStringAttribute("pitchDetector"));
    if (xml->hasAttribute("gpuDeviceId"))
        gpuDeviceId = leadingInteger(xml->getStringAttribute("gpuDeviceId"));
    if (xml->hasAttribute("language"))
        language = xml->getStringAttribute("language");

    // Writing "config.json" is what makes the migration happen once, as the test at the top then
    // returns early. The XML file stays where it is, and attributes it lacked are written with
    // their current values.
    saveConfig();
}

void SettingsManager::loadConfig()
{
    const auto parsed = readConfigFile(getConfigFile());
    // The pointer is borrowed: parsed holds the reference that keeps the object alive for the two
    // lambdas below.
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return;

    const auto has = [object](const char* key) { return object->hasProperty(key); };
    const auto get = [object](const char* key) { return object->getProperty(key); };

    if (has("device"))
    {
        device = toText(get("device"));
#if JUCE_WINDOWS
        deviceChosen = true;
#endif
    }
    if (has("threads"))
        threads = toInt(get("threads"));
    if (has("pitchDetector"))
        pitchDetector = toPitchDetector(get("pitchDetector"));
    if (has("gpuDeviceId"))
        gpuDeviceId = toInt(get("gpuDeviceId"));
    if (has("language"))
        language = toText(get("language"));

    // No has() test is needed: an absent key yields a void var, then an empty text, and lastFile
    // keeps its value.
    const auto lastPath = toText(get("lastFile"));
    // A relative or garbled path names no file of ours.
    if (lastPath.isNotEmpty() && juce::File::isAbsolutePath(lastPath))
        lastFile = juce::File(lastPath);

    // The temporary var shares its array with parsed, so the pointer outlives it. An absent key or
    // another type leaves the current list alone, while an empty list clears it. Paths are neither
    // checked for existence nor freed of duplicates.
    if (const auto* list = get("recentFiles").getArray())
    {
        recentFiles.clear();
        for (const auto& entry : *list)
        {
            const auto path = toText(entry);
            if (path.isNotEmpty())
                recentFiles.add(path);
        }
    }

    if (has("windowWidth"))
        windowWidth = toInt(get("windowWidth"));
    if (has("windowHeight"))
        windowHeight = toInt(get("windowHeight"));
    if (has("showDeltaPitch"))
        showDeltaPitch = toBool(get("showDeltaPitch"));
    if (has("showBasePitch"))
        showBasePitch = toBool(get("showBasePitch"));
    if (has("showSegmentsDebug"))
        showSegmentsDebug = toBool(get("showSegmentsDebug"));
    // The second key is a fallback, read only when the first is absent. saveConfig() writes just
    // the first, so the fallback disappears with the next save.
    if (has("showGameValuesDebug"))
        showGameValuesDebug = toBool(get("showGameValuesDebug"));
    else if (has("showSomeValuesDebug"))
        showGameValuesDebug = toBool(get("showSomeValuesDebug"));
    if (has("showUvInterpolationDebug"))
        showUvInterpolationDebug = toBool(get("showUvInterpolationDebug"));
    if (has("showActualF0Debug"))
        showActualF0Debug = toBool(get("showActualF0Debug"));
    if (has("followSystemAudioOutput"))
        followSystemAudioOutput = toBool(get("followSystemAudioOutput"));
    if (has("preferredAudioOutputDevice"))
        preferredAudioOutputDevice = toText(get("preferredAudioOutputDevice"));
    if (has("skippedUpdateVersion"))
        skippedUpdateVersion = toText(get("skippedUpdateVersion"));
}

// Starts from an empty object, so keys in the existing file that have no field here are dropped.
void SettingsManager::saveConfig()
{
    auto* object = new juce::DynamicObject();
    // Takes ownership at once: the object is reference counted and freed with the last var that
    // holds it.
    const juce::var root(object);

    object->setProperty("device", device);
    object->setProperty("threads", threads);
    object->setProperty("pitchDetector", pitchDetectorName(pitchDetector));
    object->setProperty("gpuDeviceId", gpuDeviceId);
    object->setProperty("language", language);
    // A file that no longer exists is left out, so the next start has no last file.
    if (lastFile.existsAsFile())
        object->setProperty("lastFile", lastFile.getFullPathName());
    if (! recentFiles.isEmpty())
    {
        juce::Array<juce::var> list;
        for (const auto& path : recentFiles)
            list.add(path);
        object->setProperty("recentFiles", list);
    }
    object->setProperty("windowWidth", windowWidth);
    object->setProperty("windowHeight", windowHeight);
    object->setProperty("showDeltaPitch", showDeltaPitch);
    object->setProperty("showBasePitch", showBasePitch);
    object->setProperty("showSegmentsDebug", showSegmentsDebug);
    object->setProperty("showGameValuesDebug", showGameValuesDebug);
    object->setProperty("showUvInterpolationDebug", showUvInterpolationDebug);
    object->setProperty("showActualF0Debug", showActualF0Debug);
    object->setProperty("followSystemAudioOutput", followSystemAudioOutput);
    object->setProperty("preferredAudioOutputDevice", preferredAudioOutputDevice);
    object->setProperty("skippedUpdateVersion", skippedUpdateVersion);

    // Raw UTF-8: JUCE's writer escapes characters beyond U+FFFF as surrogate pairs.
    const auto text = ProjectJsonWriter::toText(root, ProjectJsonWriter::Spacing::multiLine);

    // Written beside the target and moved over it, so a failed write leaves the old file whole.
    CheckedFileReplace::replaceWithText(getConfigFile(), text, "\r\n");
}

void SettingsManager::applySettings()
{
    loadConfig();
    if (vocoder != nullptr)
    {
        // Device and id go in before the reload is requested; the other way round it could start
        // with the old pair.
        vocoder->setExecutionDevice(device);
        vocoder->setExecutionDeviceId(gpuDeviceId);
        if (vocoder->isLoaded())
            vocoder->reloadModelAsync();
    }
    // Runs with or without a bound vocoder, once the fields hold the stored values.
    if (onSettingsApplied)
        onSettingsApplied();
}
