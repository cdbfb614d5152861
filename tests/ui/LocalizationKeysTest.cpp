// Every text key that the sources look up by literal has an entry in the embedded English table,
// so no view shows a bare key.

#include "BinaryData.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <regex>
#include <string>

TEST(LocalizationKeys, EveryLiteralKeyInTheSourcesIsInTheEnglishTable)
{
    const auto table = juce::JSON::parse(juce::String::fromUTF8(BinaryData::en_json, BinaryData::en_jsonSize));
    auto* entries = table.getDynamicObject();
    ASSERT_NE(entries, nullptr);

    const std::regex lookup(R"(Localization::(?:getInstance\s*\(\s*\)\s*\.\s*)?get\s*\(\s*"([^"]*)\")");
    const juce::File sources(juce::String(VOCALITH_SOURCE_DIR) + "/src");
    ASSERT_TRUE(sources.isDirectory());

    int literals = 0;
    for (const auto& file : sources.findChildFiles(juce::File::findFiles, true, "*.cpp;*.h"))
    {
        const auto text = file.loadFileAsString().toStdString();
        for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it)
        {
            ++literals;
            const juce::String key((*it)[1].str());
            EXPECT_TRUE(entries->hasProperty(juce::Identifier(key.isEmpty() ? "<empty>" : key)))
                << "\"" << key << "\" in " << file.getRelativePathFrom(sources);
        }
    }
    RecordProperty("literalKeys", literals);
}
