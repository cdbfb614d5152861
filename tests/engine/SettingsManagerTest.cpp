// The settings store: the exact file it writes, the one-time migration, the lenient loader and the
// device settings it hands to a real vocoder. (Here rather than with the other services because
// applying settings drives the engine's vocoder.)

#include "services/SettingsManager.h"

#include "engine/Vocoder.h"
#include "engine/VocoderTestSupport.h"
#include "services/AppLogger.h"
#include "support/ForkedChild.h"
#include "support/Gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

using namespace vocoder_test;

namespace
{
// Points the settings and log folders at a fresh temporary folder for one test.
class Settings : public ::testing::Test
{
protected:
    // The body runs after the members are built, so the folder exists and its path can go into the
    // variable. It also runs before the test body, where the settings stores are made, so each
    // store finds this folder.
    Settings()
    {
        environment.set("XDG_CONFIG_HOME", folder.path().getFullPathName().toStdString());
    }

    juce::File configFile() const { return folder / "Vocalith/config.json"; }

    // Counts whole log messages that equal the reload line. The log runs on for the whole test, so
    // a caller that wants the reloads of one step takes the count before it and subtracts.
    int countReloads() const
    {
        const auto messages = log.messages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), "Reloading model with new settings..."));
    }

    // Returns once every request queued on the vocoder's worker before it has run.
    static void settle(Vocoder& vocoder)
    {
        // The worker takes its requests in order, so once this small render has called back, a
        // reload queued earlier is over too. The callback runs on the worker, so no message loop
        // is needed here. The time limit turns a stuck worker into a failure instead of a hang.
        std::promise<void> done;
        auto ran = done.get_future();
        vocoder.inferAsyncOnWorker(flatMel(10), constantF0(10, 200.0f),
                                   [&done](Vocoder::Result) { done.set_value(); }, nullptr);
        ASSERT_EQ(ran.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    }
    juce::File xmlFile() const { return folder / "Vocalith/settings.xml"; }

    // Creates the "Vocalith" folder first, because a test may call this before any store has
    // saved. The text goes in as given, valid JSON or not, and replaces what an earlier call
    // wrote.
    void writeConfig(const juce::String& json) const
    {
        configFile().getParentDirectory().createDirectory();
        configFile().replaceWithText(json);
    }

    // Declared first because members are built in order and destroyed in reverse: the folder is
    // there before anything is pointed at it, and goes last. On Windows the profile is also built
    // from its path.
    TemporaryFolder folder;
    ScopedEnvironment environment;
    ScopedVocoderLog log; // vocoder logs land in a folder of their own
#if JUCE_WINDOWS
    ScopedWindowsProfile profile { folder.path() }; // config (and logs) in the profile's folder
#endif
};

// The whole file, byte for byte: CRLF line ends, two spaces of indent, a fixed key order and no
// line end after the last brace. "lastFile" and "recentFiles" do not appear, since a default store
// has neither. A new setting or another default has to be entered here as well.
const char* const defaultText = "{\r\n"
                                "  \"device\": \"CPU\",\r\n"
                                "  \"threads\": 0,\r\n"
                                "  \"pitchDetector\": \"FCPE\",\r\n"
                                "  \"gpuDeviceId\": 0,\r\n"
                                "  \"language\": \"en\",\r\n"
                                "  \"windowWidth\": 1000,\r\n"
                                "  \"windowHeight\": 628,\r\n"
                                "  \"showDeltaPitch\": true,\r\n"
                                "  \"showBasePitch\": false,\r\n"
                                "  \"showSegmentsDebug\": false,\r\n"
                                "  \"showGameValuesDebug\": false,\r\n"
                                "  \"showUvInterpolationDebug\": false,\r\n"
                                "  \"showActualF0Debug\": false,\r\n"
                                "  \"followSystemAudioOutput\": true,\r\n"
                                "  \"preferredAudioOutputDevice\": \"\",\r\n"
                                "  \"skippedUpdateVersion\": \"\"\r\n"
                                "}";
} // namespace

TEST_F(Settings, AFirstStartKeepsTheDefaultsAndWritesNothing)
{
    SettingsManager settings;
    EXPECT_EQ(settings.getConfigFile(), configFile());
    // Building the store only reads. The file first appears at a save or when older settings are
    // migrated.
    EXPECT_FALSE(configFile().exists());
    EXPECT_EQ(settings.device, "CPU");
    EXPECT_EQ(settings.pitchDetector, PitchDetectorType::FCPE);
    EXPECT_EQ(settings.language, "en");
    EXPECT_EQ(settings.windowWidth, 1000);
    EXPECT_EQ(settings.windowHeight, 628);
    EXPECT_TRUE(settings.showDeltaPitch);
    EXPECT_TRUE(settings.followSystemAudioOutput);
    EXPECT_TRUE(settings.recentFiles.isEmpty());
}

TEST_F(Settings, WritesTheDefaultStoreInTheExactLayout)
{
    SettingsManager settings;
    settings.saveConfig();
    juce::MemoryBlock bytes;
    // Read as raw bytes so that the line ends and the missing final newline take part in the
    // comparison.
    ASSERT_TRUE(configFile().loadFileAsData(bytes));
    EXPECT_EQ(bytes.toString(), juce::String(defaultText));
}

// Each field gets a value other than its default, for example 6 threads instead of 0 and
// showDeltaPitch false instead of true. A field left out of the save or the load would come back
// as its default and fail its check. A new setting belongs in both halves.
TEST_F(Settings, EveryFieldSurvivesASaveAndALoad)
{
    const auto last = folder.write("take.wav");
    {
        SettingsManager settings;
        settings.device = "CUDA";
        settings.threads = 6;
        settings.pitchDetector = PitchDetectorType::RMVPE;
        settings.gpuDeviceId = 2;
        settings.language = "zh-TW";
        settings.lastFile = last;
        // The second name holds quotation marks, which have to be escaped in the JSON and turned
        // back on loading.
        settings.recentFiles = { "/music/a.wav", "/music/b \"quoted\".flac" };
        settings.windowWidth = 1600;
        settings.windowHeight = 900;
        settings.showDeltaPitch = false;
        settings.showBasePitch = true;
        settings.showSegmentsDebug = true;
        settings.showGameValuesDebug = true;
        settings.showUvInterpolationDebug = true;
        settings.showActualF0Debug = true;
        settings.followSystemAudioOutput = false;
        settings.preferredAudioOutputDevice = "Headphones";
        settings.saveConfig();
    }
    const auto text = configFile().loadFileAsString();
    EXPECT_TRUE(text.contains("  \"recentFiles\": [\r\n    \"/music/a.wav\",\r\n")) << text;
    EXPECT_TRUE(text.contains("\"pitchDetector\": \"RMVPE\",\r\n"));
    // With the CRLF pairs taken out, a newline that is left over would be a bare one. This also
    // covers the lines of the array, which the default layout does not have.
    EXPECT_FALSE(text.replace("\r\n", "").containsChar('\n'));

    // The store that saved is gone by now, and this one loads in its constructor, so its values
    // can only come from the file.
    SettingsManager loaded;
    EXPECT_EQ(loaded.device, "CUDA");
    EXPECT_EQ(loaded.threads, 6);
    EXPECT_EQ(loaded.pitchDetector, PitchDetectorType::RMVPE); // kept across starts
    EXPECT_EQ(loaded.gpuDeviceId, 2);
    EXPECT_EQ(loaded.language, "zh-TW");
    EXPECT_EQ(loaded.lastFile, last);
    EXPECT_EQ(loaded.recentFiles, juce::StringArray({ "/music/a.wav", "/music/b \"quoted\".flac" }));
    EXPECT_EQ(loaded.windowWidth, 1600);
    EXPECT_EQ(loaded.windowHeight, 900);
    EXPECT_FALSE(loaded.showDeltaPitch);
    EXPECT_TRUE(loaded.showBasePitch);
    EXPECT_TRUE(loaded.showSegmentsDebug);
    EXPECT_TRUE(loaded.showGameValuesDebug);
    EXPECT_TRUE(loaded.showUvInterpolationDebug);
    EXPECT_TRUE(loaded.showActualF0Debug);
    EXPECT_FALSE(loaded.followSystemAudioOutput);
    EXPECT_EQ(loaded.preferredAudioOutputDevice, "Headphones");
}

TEST_F(Settings, LastFileIsWrittenOnlyWhileItIsAnExistingFile)
{
    const auto take = folder.write("take.wav");
    SettingsManager settings;
    settings.lastFile = take;
    settings.saveConfig();
    EXPECT_TRUE(configFile().loadFileAsString().contains("\"lastFile\""));

    // The store's lastFile still names the take. Only the disk has changed, so whether the file
    // exists is looked up at each save and not when the field is set.
    take.deleteFile();
    settings.saveConfig();
    EXPECT_FALSE(configFile().loadFileAsString().contains("\"lastFile\""));

    // A folder exists too, but it is not a file, so a plain test for existence would not be
    // enough.
    settings.lastFile = folder.makeFolder("a folder");
    settings.saveConfig();
    EXPECT_FALSE(configFile().loadFileAsString().contains("\"lastFile\""));
}

TEST_F(Settings, MigratesSettingsXmlOnceAndKeepsIt)
{
    xmlFile().getParentDirectory().createDirectory();
    xmlFile().replaceWithText(
        R"(<Settings device="CUDA" threads="4" language="ja" pitchDetector="RMVPE" gpuDeviceId="1"/>)");
    {
        // There is no "config.json" yet, so the constructor takes its values from the XML. It also
        // writes "config.json" by itself: nothing here calls saveConfig(), and the file is checked
        // below.
        SettingsManager settings;
        EXPECT_EQ(settings.device, "CUDA");
        EXPECT_EQ(settings.threads, 4);
        EXPECT_EQ(settings.language, "ja");
        EXPECT_EQ(settings.gpuDeviceId, 1);
        EXPECT_EQ(settings.pitchDetector, PitchDetectorType::RMVPE);
    }
    ASSERT_TRUE(configFile().existsAsFile());
    const auto written = configFile().loadFileAsString();
    EXPECT_TRUE(written.contains("\"device\": \"CUDA\""));
    // The XML has no window width, so the default is written. The migration saves the complete
    // store and not just the values it found.
    EXPECT_TRUE(written.contains("\"windowWidth\": 1000"));
    EXPECT_TRUE(xmlFile().existsAsFile());

    // From now on only "config.json" counts.
    xmlFile().replaceWithText(R"(<Settings device="CoreML" threads="9"/>)");
    SettingsManager again;
    // The XML now says CoreML and 9 threads, so CUDA and 4 can only have come from "config.json".
    EXPECT_EQ(again.device, "CUDA");
    EXPECT_EQ(again.threads, 4);
}

TEST_F(Settings, AMalformedSettingsXmlIsIgnoredAndWritesNothing)
{
    xmlFile().getParentDirectory().createDirectory();
    // None of these texts has a root element: plain text, nothing at all, a declaration alone and
    // a comment alone. If one of them led to a written "config.json", the migration would count as
    // done, and a proper XML file put there later would be ignored.
    for (const char* text : { "device=CUDA", "", "<?xml version=\"1.0\"?>", "<!-- device=\"CUDA\" -->" })
    {
        xmlFile().replaceWithText(text);
        SettingsManager settings;
        EXPECT_EQ(settings.device, "CPU") << text;
        EXPECT_FALSE(configFile().exists()) << text;
    }
}

TEST_F(Settings, TheLoaderIsLenient)
{
    struct Case
    {
        const char* json;
        std::function<void(const SettingsManager&)> check;
        // The detector the store holds before it loads. The default is FCPE, so a case that
        // expects FCPE needs another value here to show that the loader really set it.
        PitchDetectorType pitchBefore = PitchDetectorType::FCPE;
    };
    // Some rules that the checks below rest on: detector names match in any letter case, and the
    // number 0 selects RMVPE. An unknown detector name gives FCPE even if RMVPE was set. The key
    // "showSomeValuesDebug" sets showGameValuesDebug unless the file also has
    // "showGameValuesDebug", which then wins. A "recentFiles" that is no list leaves the current
    // list alone, and empty entries in a list are skipped. A relative lastFile becomes no file.
    const Case cases[] = {
        { R"({"threads": "12abc", "gpuDeviceId": true, "windowWidth": 3.9})",
          [](const SettingsManager& s)
          {
              // Text gives its leading digits, so "12abc" is 12. True counts as 1, and a fraction
              // is cut off and not rounded, so 3.9 is 3.
              EXPECT_EQ(s.threads, 12);
              EXPECT_EQ(s.gpuDeviceId, 1);
              EXPECT_EQ(s.windowWidth, 3);
          } },
        { R"({"threads": "abc", "windowHeight": 1e300, "windowWidth": -1e300})",
          [](const SettingsManager& s)
          {
              // Text without leading digits gives 0. Numbers beyond the range of int stop at its
              // ends. A plain cast of 1e300 to int would be undefined behaviour in C++, so the
              // loader has to limit the value first.
              EXPECT_EQ(s.threads, 0);
              EXPECT_EQ(s.windowHeight, std::numeric_limits<int>::max());
              EXPECT_EQ(s.windowWidth, std::numeric_limits<int>::min());
          } },
        { R"({"threads": "99999999999999999999"})",
          [](const SettingsManager& s) { EXPECT_EQ(s.threads, std::numeric_limits<int>::max()); } },
        { R"({"device": 5, "language": true})",
          [](const SettingsManager& s)
          {
              // Where text is expected, a number or a boolean is taken as its written form and not
              // refused.
              EXPECT_EQ(s.device, "5");
              EXPECT_EQ(s.language, "true");
          } },
        { R"({"recentFiles": "/not/a/list.wav"})",
          [](const SettingsManager& s) { EXPECT_EQ(s.recentFiles, juce::StringArray({ "/kept.wav" })); } },
        { R"({"recentFiles": ["/a.wav", "", "/b.wav"]})",
          [](const SettingsManager& s) { EXPECT_EQ(s.recentFiles, juce::StringArray({ "/a.wav", "/b.wav" })); } },
        { R"({"showSomeValuesDebug": true})",
          [](const SettingsManager& s) { EXPECT_TRUE(s.showGameValuesDebug); } },
        { R"({"showSomeValuesDebug": true, "showGameValuesDebug": false})",
          [](const SettingsManager& s) { EXPECT_FALSE(s.showGameValuesDebug); } },
        { R"({"showBasePitch": "yes", "showDeltaPitch": 0, "followSystemAudioOutput": "false"})",
          [](const SettingsManager& s)
          {
              // Each expected value differs from the default, so the loader must have read it. The
              // text "false" has to give false, although it is not empty.
              EXPECT_TRUE(s.showBasePitch);
              EXPECT_FALSE(s.showDeltaPitch);
              EXPECT_FALSE(s.followSystemAudioOutput);
          } },
        { R"({"pitchDetector": "rmvpe"})",
          [](const SettingsManager& s) { EXPECT_EQ(s.pitchDetector, PitchDetectorType::RMVPE); } },
        { R"({"pitchDetector": 0})",
          [](const SettingsManager& s) { EXPECT_EQ(s.pitchDetector, PitchDetectorType::RMVPE); } },
        { R"({"pitchDetector": "CREPE"})",
          [](const SettingsManager& s) { EXPECT_EQ(s.pitchDetector, PitchDetectorType::FCPE); },
          PitchDetectorType::RMVPE },
        { R"({"lastFile": "relative/take.wav"})",
          [](const SettingsManager& s) { EXPECT_EQ(s.lastFile, juce::File()); } },
        { R"(["device", "CUDA"])", [](const SettingsManager& s) { EXPECT_EQ(s.device, "CPU"); } },
        { "device = CUDA", [](const SettingsManager& s) { EXPECT_EQ(s.device, "CPU"); } },
    };
    for (const auto& c : cases)
    {
        // The store is built before the case's file is written, so loadConfig() meets the values
        // set in the next two lines. From the second case on, the constructor first reads the file
        // that the case before left behind. A new case should therefore set the keys it checks
        // itself.
        SettingsManager settings;
        settings.recentFiles = { "/kept.wav" };
        settings.pitchDetector = c.pitchBefore;
        writeConfig(c.json);
        settings.loadConfig();
        SCOPED_TRACE(c.json);
        c.check(settings);
    }
}

TEST_F(Settings, HostileTextIsIgnoredAsAWhole)
{
    // A bracket per nesting level used to cost a stack frame each (a crash at every start), and a
    // dangling minus sign sent the reader past the end of the text.
    const juce::String head = R"({"device": "CUDA", "threads": 4, "recentFiles": )";
    // Each text starts with a readable device and thread count, so defaults afterwards show that
    // nothing was kept from before the bad spot. The third text is well-formed, with 300 brackets
    // opened and closed, and is refused for its depth alone. The last one never closes its 60000
    // brackets.
    const juce::String cases[] = {
        head + "-",
        head + "[\"/a.wav\"], \"windowWidth\": -",
        head + juce::String::repeatedString("[", 300) + "\"/a.wav\"" + juce::String::repeatedString("]", 300) + "}",
        head + juce::String::repeatedString("[", 60000),
    };
    for (const auto& text : cases)
    {
        // Cut to 80 characters, or a failure would print tens of thousands of brackets.
        SCOPED_TRACE(text.substring(0, 80));
        writeConfig(text);
        // Here the file is written first, because the load under test is the one in the
        // constructor, as at a real start.
        SettingsManager settings;
        EXPECT_EQ(settings.device, "CPU");
        EXPECT_EQ(settings.threads, 0);
        EXPECT_TRUE(settings.recentFiles.isEmpty());
    }
}

TEST_F(Settings, ADamagedFileIsSetAsideAndTheDefaultsStay)
{
    FORKED_CHILD_REQUIRED();
    // The plug-in's looping state made JUCE's XML parser spin forever: saved as the older settings
    // file it hung every start. Each case runs in a child that is killed if it does not answer.
    juce::MemoryBlock looping;
    ASSERT_TRUE(juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/plugin/data/looping-xml-state.vlst").loadFileAsData(looping));
    // The state's header: magic, version and the length of the XML that follows.
    const auto xmlLength = static_cast<int>(juce::ByteOrder::littleEndianInt64(static_cast<const char*>(looping.getData()) + 8));
    // The length is the eight bytes from offset 8, so the XML itself starts at offset 16. Without
    // the header, what remains is what the older settings file would have held.
    const juce::MemoryBlock loopingXml(static_cast<const char*>(looping.getData()) + 16, static_cast<size_t>(xmlLength));
    // An array and not a pointer, so that sizeof counts past the NUL in the middle. The "- 1"
    // below drops the terminator that the compiler adds. A length taken with strlen would end
    // right after "CUDA" and lose the part that matters.
    const char nulInside[] = "<Settings device=\"CUDA\"\0 language=\"ja\"/>";

    struct Case
    {
        const char* what;
        bool xml;
        juce::MemoryBlock bytes;
    };
    const Case cases[] = {
        { "looping XML", true, loopingXml },
        { "NUL in XML", true, juce::MemoryBlock(nulInside, sizeof(nulInside) - 1) },
        { "deep JSON", false, juce::MemoryBlock(juce::String::repeatedString("[", 60000).toRawUTF8(), 60000) },
        { "not JSON", false, juce::MemoryBlock("device = CUDA", 13) },
    };
    // The child can hand back a single number, so each failure has a bit of its own and they are
    // combined: defaults lost and no log line gives 1 + 4 = 5. The checks have to be made by the
    // parent, as a test failure noted in the child's memory would be lost with the child.
    enum Failure : std::int64_t { notDefaults = 1, notSetAside = 2, notLogged = 4 };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto file = c.xml ? xmlFile() : configFile();
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE(file.replaceWithData(c.bytes.getData(), c.bytes.getSize()));
        // The new name is added to the full old one, as in "config.json.damaged", so the two kinds
        // of settings file do not share a name once set aside.
        const auto setAside = file.getSiblingFile(file.getFileName() + ".damaged");

        const auto outcome = forked_child::run(
            [&]
            {
                SettingsManager settings;
                std::int64_t failures = 0;
                if (settings.device != "CPU" || settings.language != "en")
                    failures |= notDefaults;
                juce::MemoryBlock kept;
                // The file must be gone from its old name, or the next start would read it again,
                // and the copy must hold the same bytes, so that the user's data is not lost.
                if (file.exists() || ! setAside.loadFileAsData(kept) || kept != c.bytes)
                    failures |= notSetAside;
                if (! AppLogger::getLogFile().loadFileAsString().contains(file.getFileName() + " is damaged"))
                    failures |= notLogged;
                return failures;
            },
            std::chrono::seconds(30));
        // Looked up before the clean-up below deletes the file. It is asked only for the XML
        // cases, because in the JSON cases "config.json" is the damaged file itself.
        const bool configWritten = c.xml && configFile().exists();
        // This runs before the loop can move on after a hang. A "config.json" left behind would
        // keep the next case's XML from being read, and an old ".damaged" file could be taken for
        // the new one.
        for (const auto& left : { setAside, xmlFile(), configFile() })
            left.deleteFile();
        // A child that was killed or crashed has no result to look at, so the bits are read only
        // after this check.
        if (! outcome.exited)
        {
            ADD_FAILURE() << "the settings store hung or crashed on the damaged file";
            continue;
        }
        EXPECT_EQ(outcome.value & notDefaults, 0) << "the damaged file's values were taken";
        EXPECT_EQ(outcome.value & notSetAside, 0) << "the damaged file was not set aside whole";
        EXPECT_EQ(outcome.value & notLogged, 0) << "no log line names the damaged file";
        EXPECT_FALSE(configWritten) << "the migration wrote a config from a damaged file";
    }
}

TEST_F(Settings, PathsOutsideTheBasicPlaneSurviveARestart)
{
    // JUCE's writer escaped such characters as surrogate pairs that its parser did not join again.
    const auto take = folder.write(juce::String::fromUTF8("take \xf0\x9f\x8e\xa4.vqlm"));
    const auto cafe = juce::String::fromUTF8("/music/caf\xc3\xa9.wav");
    const auto output = juce::String::fromUTF8("Kopfh\xc3\xb6rer \xf0\x9f\x8e\xa7 \"2\"");
    {
        SettingsManager settings;
        settings.lastFile = take;
        settings.recentFiles = { take.getFullPathName(), cafe };
        settings.preferredAudioOutputDevice = output;
        settings.saveConfig();
    }
    juce::MemoryBlock bytes;
    ASSERT_TRUE(configFile().loadFileAsData(bytes));
    const std::string raw(static_cast<const char*>(bytes.getData()), bytes.getSize());
    // The four bytes are U+1F3A4 in UTF-8. Finding them in the raw file rules out an escaped form,
    // which a check through the loader alone could not tell apart.
    EXPECT_NE(raw.find("take \xf0\x9f\x8e\xa4.vqlm\""), std::string::npos) << "written as raw UTF-8";
    EXPECT_NE(raw.find("caf\xc3\xa9.wav"), std::string::npos);
    // No surrogate escapes (a Windows path's "\\users" is no escape).
    EXPECT_EQ(raw.find("\\ud8"), std::string::npos) << raw;

    SettingsManager loaded;
    EXPECT_EQ(loaded.lastFile, take);
    EXPECT_EQ(loaded.recentFiles, juce::StringArray(juce::String(take.getFullPathName()), cafe));
    EXPECT_EQ(loaded.preferredAudioOutputDevice, output);

    // Files written by earlier versions hold escaped pairs; a lone half cannot name a character.
    writeConfig(R"({"recentFiles": ["/m/take \ud83c\udfa4.vqlm", "/m/half \ud83c.vqlm"]})");
    loaded.loadConfig();
    // The halves d83c and dfa4 join as 0x10000 + 0x3c * 0x400 + 0x3a4 = 0x1f3a4. The lone d83c
    // becomes U+FFFD, and the rest of that path is kept, so one bad character does not cost the
    // entry.
    EXPECT_EQ(loaded.recentFiles, juce::StringArray(juce::String::fromUTF8("/m/take \xf0\x9f\x8e\xa4.vqlm"),
                                                    juce::String::fromUTF8("/m/half \xef\xbf\xbd.vqlm")));
}

TEST_F(Settings, UnknownKeysAreIgnoredAndDropOutAtTheNextSave)
{
    writeConfig(R"({"device": "CoreML", "colourScheme": "pink"})");
    SettingsManager settings;
    EXPECT_EQ(settings.device, "CoreML");
    // The save writes the fields that the store knows and does not copy over what else the file
    // held.
    settings.saveConfig();
    EXPECT_FALSE(configFile().loadFileAsString().contains("colourScheme"));
}

TEST_F(Settings, ApplyingHandsTheDeviceToTheVocoderAndReloadsALoadedModel)
{
    int applied = 0;
    writeConfig(R"({"device": "CUDA", "gpuDeviceId": 3})");

    SettingsManager settings;
    settings.onSettingsApplied = [&] { ++applied; };
    settings.applySettings(); // no vocoder bound: re-reads and calls back only
    EXPECT_EQ(applied, 1);

    Vocoder vocoder;
    settings.vocoder = &vocoder;
    settings.applySettings(); // not loaded: nothing to reload
    EXPECT_EQ(vocoder.getExecutionDevice(), "CUDA");
    EXPECT_EQ(vocoder.getExecutionDeviceId(), 3);
    EXPECT_FALSE(log.contains("Reloading model"));
    EXPECT_EQ(applied, 2);

    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    // The negative device ID is there to be limited: the vocoder must end up with 0, as checked
    // below.
    writeConfig(R"({"device": "CPU", "gpuDeviceId": -2})");
    settings.applySettings();
    settle(vocoder); // the reload runs on the vocoder's worker
    EXPECT_EQ(settings.device, "CPU");
    EXPECT_EQ(vocoder.getExecutionDevice(), "CPU");
    EXPECT_EQ(vocoder.getExecutionDeviceId(), 0);
    EXPECT_TRUE(vocoder.isLoaded());
    EXPECT_EQ(applied, 3);

    const auto messages = log.messages();
    const auto reload = messages.indexOf("Reloading model with new settings...");
    ASSERT_GE(reload, 0);
    EXPECT_LT(messages.indexOf("Execution device set to: CPU"), reload);
    EXPECT_LT(messages.indexOf("Execution device ID set to: 0"), reload);
    // Two lines on, because "Creating session options..." comes between. The new device has to be
    // set before the reload starts, or the session would be built with the old one.
    EXPECT_EQ(messages[reload + 2], "Creating session with device: CPU");
}

// A plug-in applies the settings each time its editor opens, on the host's GUI thread: the
// reload goes to the vocoder's worker (behind a render running there), and a model built with
// the settings applied is kept.
TEST_F(Settings, ApplyingLeavesTheReloadToTheVocodersWorkerAndKeepsAModelBuiltWithTheSameDevice)
{
    // The model is built for the CPU first. Applying "CPU" again changes nothing and must not cost
    // a reload, while "CUDA" needs exactly one.
    const struct
    {
        const char* device;
        int reloads;
    } cases[] = { { "CPU", 0 }, { "CUDA", 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.device);
        writeConfig(R"({"device": "CPU", "gpuDeviceId": 0})");
        SettingsManager settings;
        Vocoder vocoder;
        settings.vocoder = &vocoder;
        settings.applySettings(); // not loaded yet: only hands the device over
        ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
        const auto reloadsBefore = countReloads();

        // The hook runs on the worker during the render and stays at the gate, so the worker is
        // busy for as long as the test wants. Waiting until the gate is reached makes sure that
        // the settings are applied while the render is held.
        Gate render;
        vocoder.setChunkHook([&render](std::size_t) { render.wait(); });
        vocoder.inferAsyncOnWorker(flatMel(10), constantF0(10, 200.0f), [](Vocoder::Result) {}, nullptr);
        ASSERT_TRUE(render.waitUntilReached());

        writeConfig(juce::String(R"({"device": ")") + c.device + R"(", "gpuDeviceId": 0})");
        std::promise<void> applied;
        auto returned = applied.get_future();
        // Applied on a thread of its own: if the call did wait for the worker, the test thread
        // would still be free to notice it and open the gate.
        std::thread caller([&settings, &applied] {
            settings.applySettings();
            applied.set_value();
        });
        // The outcome is kept and checked later. Leaving the test here would destroy a thread that
        // has not been joined, which ends the whole program, and the gate would stay shut.
        const bool returnedWhileHeld = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        render.open(); // never left shut, whatever failed
        caller.join();
        EXPECT_TRUE(returnedWhileHeld) << "applying the settings waited for the vocoder's worker";

        settle(vocoder);
        // The hook refers to the gate, which is destroyed before the vocoder because it was
        // declared after it. So the hook has to be taken off first.
        vocoder.setChunkHook({});
        EXPECT_TRUE(vocoder.isLoaded());
        EXPECT_EQ(vocoder.getExecutionDevice(), c.device);
        EXPECT_EQ(countReloads() - reloadsBefore, c.reloads);
    }
}
