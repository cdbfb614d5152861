// The detectors' shared front end: a span of the take at 16 kHz, read alone, holds the same
// samples as that span of the whole take read at once.

#include "analysis/PitchDetectorInput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

TEST(PitchDetectorInput, ASpanAt16kHzEqualsThatSpanOfTheWholeTake)
{
    struct Case
    {
        int rate, samples, first, end;
    };
    const Case cases[] = {
        { 44100, 44100, 0, 16000 },   // the whole take
        { 44100, 44100, 1, 2 },       // one sample
        { 44100, 44100, 4000, 9001 }, // inside
        { 44100, 44100, 15990, 20000 }, // past the end: cut at the take's length
        { 48000, 48007, 7, 16002 },
        { 16000, 1000, 10, 900 },     // no resampling: a checked copy
        { 22050, 3, 0, 5 },           // shorter than one step
        { 8000, 800, 300, 1600 },     // upsampling
        { 44100, 44100, 500, 500 },   // empty
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.samples << " samples, " << c.first << ".." << c.end);
        std::vector<float> x(static_cast<size_t>(c.samples));
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(std::sin(0.013 * static_cast<double>(i * i % 10007)));
        if (x.size() > 5)
            x[5] = std::numeric_limits<float>::quiet_NaN();
        const auto whole = PitchDetectorInput::resampleTo16k(x.data(), c.samples, c.rate);
        ASSERT_EQ(static_cast<int>(whole.size()), PitchDetectorInput::lengthAt16k(c.samples, c.rate));
        const auto span = PitchDetectorInput::resampleTo16k(x.data(), c.samples, c.rate, c.first, c.end);
        const int end = std::min(c.end, static_cast<int>(whole.size()));
        ASSERT_EQ(static_cast<int>(span.size()), std::max(end - c.first, 0));
        for (int i = c.first; i < end; ++i)
            ASSERT_EQ(span[static_cast<size_t>(i - c.first)], whole[static_cast<size_t>(i)]) << "sample " << i;
    }
}
