// The "VLAR" binary archive: byte layout, exact round trips, and damaged archives that must fail
// as a whole without allocating what their counts claim.
#include "model/ProjectJsonWriter.h"
#include "model/ProjectSerializer.h"

#include "ProjectSerializerTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace serializer_test;

namespace
{
// Copies the bytes out because archive offsets need not be aligned for an integer. Values are
// stored low byte first, so a swap happens only on big-endian machines. The offset is not checked;
// the caller must leave four bytes after it.
juce::int32 int32At(const juce::MemoryBlock& block, size_t offset)
{
    juce::int32 v;
    std::memcpy(&v, static_cast<const char*>(block.getData()) + offset, 4);
    return static_cast<juce::int32>(juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint32>(v)));
}

// The 64-bit form, used for the JSON length and for the element counts. The waveform shapes are
// 32-bit.
juce::int64 int64At(const juce::MemoryBlock& block, size_t offset)
{
    juce::int64 v;
    std::memcpy(&v, static_cast<const char*>(block.getData()) + offset, 8);
    return static_cast<juce::int64>(juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint64>(v)));
}

// Overwrites in place and never grows the block, so later offsets stay valid and only the chosen
// field is damaged.
void putInt32(juce::MemoryBlock& block, size_t offset, juce::int32 value)
{
    const auto le = juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint32>(value));
    std::memcpy(static_cast<char*>(block.getData()) + offset, &le, 4);
}

void putInt64(juce::MemoryBlock& block, size_t offset, juce::int64 value)
{
    const auto le = juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint64>(value));
    std::memcpy(static_cast<char*>(block.getData()) + offset, &le, 8);
}

// The length of the JSON text is stored at byte 8, after the four-byte magic and the four-byte
// version.
size_t jsonBytes(const juce::MemoryBlock& block)
{
    return static_cast<size_t>(int64At(block, 8));
}

// Offset of the first byte after the JSON part (the waveform's channel count).
size_t binaryStart(const juce::MemoryBlock& block)
{
    // The fixed header takes 4 + 4 + 8 = 16 bytes. The JSON length varies with the project, so
    // binary offsets have to be worked out from each archive.
    return 16 + jsonBytes(block);
}

// The size is passed apart from the block, so a test can present a shortened archive without
// copying it.
bool readInto(Project& project, const juce::MemoryBlock& block, size_t size)
{
    return ProjectSerializer::fromBinaryArchive(project, block.getData(), size);
}

// What a round trip into a fresh project gives back: the source, but for what the JSON part
// cannot carry or the reader derives.
Project expectedAfterArchive(const Project& source)
{
    Project e = source;
    // With no base curve stored, the reader is expected to fall back to the f0 curve.
    if (e.audioData.baseF0.empty())
        e.audioData.baseF0 = e.audioData.f0;
    for (auto& n : e.notes)
    {
        // A sounding note without an original delta curve comes back with one zero per frame; a
        // rest keeps its empty curve. The note's end must not lie before its start, as the length
        // is cast to an unsigned size.
        if (!n.rest && n.originalDeltaPitch.empty())
            n.originalDeltaPitch.assign(static_cast<size_t>(n.endFrame - n.startFrame), 0.0f);
        // Values this close to neutral come back as exactly neutral: a delta scale of 1.00005
        // returns as 1, while 1.001 is kept.
        if (std::abs(n.deltaScale - 1.0f) <= 1.0e-4f)
            n.deltaScale = 1.0f;
        if (std::abs(n.deltaOffset) <= 1.0e-4f)
            n.deltaOffset = 0.0f;
        // The preroll only has meaning beside a synthesized clip, so without one it returns as 0.
        if (n.synthWaveform.empty())
            n.synthPreroll = 0;
    }
    return e;
}

// Small but with every part of the archive present, so that every cut lands somewhere meaningful.
Project compactFullProject()
{
    Project p;
    p.name = "compact";
    auto& a = p.audioData;
    a.waveform.setSize(2, 5);
    a.waveform.clear();
    // The last sample of the second channel is the only one not zero, so swapped channels or a
    // short read would show.
    a.waveform.setSample(1, 4, -0.5f);
    a.originalWaveform.setSize(1, 3);
    a.originalWaveform.clear();
    a.f0 = { 100.0f, 0.0f, 120.0f, 130.0f };
    a.baseF0 = { 100.0f, 110.0f, 120.0f, 130.0f };
    a.basePitch = { 60.0f, 61.0f, 62.0f, 63.0f };
    a.deltaPitch = { 0.1f, 0.2f, 0.3f, 0.4f };
    a.voicedMask = { true, false, true, true };
    a.vadMask = { true, true, false, false };
    // Two frames of three bins; the unequal sizes keep a mix-up of the two counts from going
    // unnoticed.
    a.melSpectrogram = SharedMel::Values { { 1.0f, 2.0f, 3.0f }, { 4.0f, 5.0f, 6.0f } };
    AudioData::SegmentDebugChunk chunk;
    chunk.chunkIndex = 3;
    chunk.events.resize(2);
    chunk.events[1].isRest = true;
    a.segmentDebugChunks.push_back(chunk);
    Note n(1, 3, 62.0f);
    n.originalDeltaPitch = { 0.5f, -0.5f };
    n.clipWaveform.assign(8, 0.25f);
    n.synthWaveform.assign(4, -0.25f);
    n.synthPreroll = 2;
    n.setClipMel({ { 7.0f, 8.0f, 9.0f } });
    p.notes.push_back(n);
    p.assignMissingNoteIds();
    return p;
}
} // namespace

TEST(ProjectArchive, HeaderAndMonoWaveformLayout)
{
    Project p;
    p.audioData.waveform.setSize(1, 44100);
    for (int i = 0; i < 44100; ++i)
        p.audioData.waveform.setSample(0, i, static_cast<float>(i) / 44100.0f - 0.5f);

    const auto block = archiveOf(p);
    const auto* bytes = static_cast<const unsigned char*>(block.getData());
    // The magic number is stored low byte first, followed by version 1 as a four-byte integer.
    const unsigned char header[] = { 0x52, 0x41, 0x4C, 0x56, 0x01, 0x00, 0x00, 0x00 };
    // The reads below reach into the first 16 bytes, so the test stops here if the archive is
    // shorter.
    ASSERT_GE(block.getSize(), 16u);
    EXPECT_EQ(std::memcmp(bytes, header, 8), 0);

    std::string json;
    // The expected text is built separately from the archive, so both the stored length and each
    // byte of the JSON can be compared.
    ProjectJsonWriter::write(json, ProjectSerializer::toJson(p, false, false), ProjectJsonWriter::Spacing::multiLine);
    ASSERT_EQ(jsonBytes(block), json.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 16, json.size()), json);

    size_t at = binaryStart(block);
    // A waveform is a channel count, a sample count and then the raw floats, so this one takes 8 +
    // 44100 * 4 = 176408 bytes.
    EXPECT_EQ(int32At(block, at), 1);
    EXPECT_EQ(int32At(block, at + 4), 44100);
    EXPECT_EQ(std::memcmp(bytes + at + 8, p.audioData.waveform.channelSamples(0).data(), 44100 * 4), 0);
    at += 8 + 44100 * 4;
    // The original waveform has no channels: two zero counts and nothing else.
    EXPECT_EQ(int32At(block, at), 0);
    EXPECT_EQ(int32At(block, at + 4), 0);
    at += 8;
    // Four empty curves, two empty masks, an empty mel, no chunks, no notes: eight zero counts.
    for (int i = 0; i < 9; ++i, at += 8)
        EXPECT_EQ(int64At(block, at), 0) << "count " << i;
    // Ending exactly at the block's size shows that nothing follows the last count.
    EXPECT_EQ(at, block.getSize());
}

TEST(ProjectArchive, JsonPartIsTheMultiLineDocument)
{
    Project p;
    p.name = "Take";
    p.audioData.playbackRegionRanges.emplace_back(1.0, 2.5);
    Note n(0, 5, 64.0f);
    n.lyric = "a";
    n.originalDeltaPitch = { 0.25f }; // not part of the archive's JSON
    p.notes.push_back(n);

    const auto block = archiveOf(p);
    const std::string json(static_cast<const char*>(block.getData()) + 16, jsonBytes(block));
    // Compared with a stored file, so a change in spacing, key order or number format fails here
    // even if the archive would still read back.
    EXPECT_EQ(json, readBytes(dataFile("golden_archive_json.txt")));
}

TEST(ProjectArchive, RecordSizes)
{
    // Measures only the bytes after the JSON. Adding a note also lengthens the JSON text, which
    // would otherwise spoil the differences below.
    const auto binaryBytes = [](const Project& p) {
        const auto block = archiveOf(p);
        return block.getSize() - binaryStart(block);
    };
    Project base;
    const auto empty = binaryBytes(base);

    Project withChunk = base;
    withChunk.audioData.segmentDebugChunks.emplace_back();
    // A chunk without events takes 24 bytes: 16 of its own fields and the 8-byte event count.
    // Three events of 25 bytes bring it to 99.
    EXPECT_EQ(binaryBytes(withChunk) - empty, 24u);
    withChunk.audioData.segmentDebugChunks[0].events.resize(3);
    EXPECT_EQ(binaryBytes(withChunk) - empty, 24u + 3 * 25u);

    Project withNote = base;
    withNote.notes.emplace_back(0, 4, 60.0f);
    EXPECT_EQ(binaryBytes(withNote) - empty, 60u); // six empty float vectors, the preroll, an empty mel
}

TEST(ProjectArchive, RandomProjectsComeBackExactly)
{
    // Fixed seeds make the same projects on each run, and the trace names the seed to repeat when
    // one fails.
    for (unsigned seed = 1; seed <= 30; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomProjects random(seed);
        const Project source = random.project();
        const auto block = archiveOf(source);

        Project restored;
        ASSERT_TRUE(readInto(restored, block, block.getSize()));
        // The source is first adjusted to what the reader derives, as a direct comparison would
        // fail on defaults that are filled in.
        expectSameProject(expectedAfterArchive(source), restored);
    }
}

TEST(ProjectArchive, SuccessfulReadKeepsMembersTheArchiveLacks)
{
    const auto block = archiveOf(compactFullProject());
    // The target starts with a path, a dirty range and the modified flag set. Reading must replace
    // the content and leave these three alone, so loading by itself does not mark the project as
    // saved.
    Project target;
    target.projectFile = juce::File("/tmp/somewhere.vqlm");
    target.setF0DirtyRange(4, 9);
    target.setModified(true);
    ASSERT_TRUE(readInto(target, block, block.getSize()));
    EXPECT_EQ(target.name, "compact");
    EXPECT_EQ(target.projectFile, juce::File("/tmp/somewhere.vqlm"));
    EXPECT_EQ(target.getF0DirtyRange(), std::make_pair(4, 9));
    EXPECT_TRUE(target.isModified());
}

TEST(ProjectArchive, BadHeadersFailAndTouchNothing)
{
    const auto good = archiveOf(compactFullProject());
    // Patches a fresh copy each time, so the damage of one case does not reach the next.
    const auto patched = [&](auto&& change) {
        juce::MemoryBlock b(good);
        change(b);
        return b;
    };
    struct Case
    {
        const char* name;
        juce::MemoryBlock block;
        size_t size;
    };
    // The wrong magic has the right four bytes in reverse order. The JSON length equal to the
    // whole archive is 16 too large, as the header comes first. A length of 10 ends inside the
    // JSON text, so parsing has to fail even though the bytes are there.
    const Case cases[] = {
        { "seven bytes", good, 7 },
        { "wrong magic", patched([](auto& b) { putInt32(b, 0, 0x52414C56); }), good.getSize() },
        { "version 2", patched([](auto& b) { putInt32(b, 4, 2); }), good.getSize() },
        { "version 0", patched([](auto& b) { putInt32(b, 4, 0); }), good.getSize() },
        { "json longer than the data", patched([&](auto& b) { putInt64(b, 8, static_cast<juce::int64>(good.getSize())); }), good.getSize() },
        { "negative json length", patched([](auto& b) { putInt64(b, 8, -1); }), good.getSize() },
        { "json length 2^31", patched([](auto& b) { putInt64(b, 8, juce::int64(1) << 31); }), good.getSize() },
        { "json not an object", patched([](auto& b) { static_cast<char*>(b.getData())[16] = '['; }), good.getSize() },
        { "json cut short", patched([](auto& b) { putInt64(b, 8, 10); }), good.getSize() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The project starts with known content, so a reader that fills it in before it has
        // checked everything is caught.
        Project p = sentinelProject();
        EXPECT_FALSE(readInto(p, c.block, c.size));
        expectSentinel(p);
    }

    Project p = sentinelProject();
    // A null pointer must be refused even though the size claims 100 bytes.
    EXPECT_FALSE(ProjectSerializer::fromBinaryArchive(p, nullptr, 100));
    expectSentinel(p);
}

TEST(ProjectArchive, EveryTruncationFailsAsAWhole)
{
    const auto block = archiveOf(compactFullProject());
    // Cuts at each length from 0 to one byte short of the whole, which also lands inside counts
    // and in the middle of floats.
    for (size_t size = 0; size < block.getSize(); ++size)
    {
        Project p = sentinelProject();
        ASSERT_FALSE(readInto(p, block, size)) << "cut at " << size << " of " << block.getSize();
        expectSentinel(p);
        // Stops at the first cut that changed the project, instead of repeating the same failure
        // for the lengths that follow.
        if (testing::Test::HasFailure())
            FAIL() << "project changed by a read cut at " << size;
    }
    Project p;
    // The whole archive must still load, or the refusals above would prove nothing about the cuts.
    EXPECT_TRUE(readInto(p, block, block.getSize()));
}

// Archives that older reading rules accepted by reading missing bytes as zeros or false.
TEST(ProjectArchive, ShortFieldsNoLongerReadAsZero)
{
    Project noNotes;
    noNotes.audioData.melSpectrogram = SharedMel::Values { { 1.0f, 2.0f } };
    noNotes.audioData.voicedMask = { true, true, true };
    const auto block = archiveOf(noNotes);
    // Both counts are 8 bytes and both are zero here, so a reader that took missing bytes as zeros
    // would accept this cut.
    const size_t afterMel = block.getSize() - 16; // the chunk and note counts follow the mel

    Project p = sentinelProject();
    EXPECT_FALSE(readInto(p, block, afterMel)) << "cut after the mel spectrogram";
    expectSentinel(p);

    // The voiced mask claims more flags than the data holds.
    juce::MemoryBlock longMask(block);
    // Skips two empty waveforms of 8 bytes each and the counts of four empty curves, 8 + 8 + 32 =
    // 48 bytes. The assertion below confirms the place before it is overwritten.
    const size_t maskCount = binaryStart(block) + 8 + 8 + 4 * 8;
    ASSERT_EQ(int64At(longMask, maskCount), 3);
    putInt64(longMask, maskCount, static_cast<juce::int64>(block.getSize()));
    p = sentinelProject();
    EXPECT_FALSE(readInto(p, longMask, longMask.getSize())) << "flag vector longer than the data";
    expectSentinel(p);
}

TEST(ProjectArchive, CountsBeyondTheDataFailBeforeAllocating)
{
    Project source;
    source.audioData.melSpectrogram = SharedMel::Values { { 1.0f } };
    source.audioData.segmentDebugChunks.emplace_back();
    source.notes.emplace_back(0, 2, 60.0f);
    const auto good = archiveOf(source);
    const size_t b = binaryStart(good);
    // Offsets of the counts in this archive.
    const size_t waveformChannels = b, waveformSamples = b + 4, f0Count = b + 16, voicedCount = b + 16 + 32;
    // Two empty masks take 16 bytes. After the bin count come that count's own 8 bytes and the
    // single 4-byte mel value, hence 12.
    const size_t melFrames = voicedCount + 16, melBins = melFrames + 8, chunkCount = melBins + 12;
    // A chunk has 16 bytes of fields before its event count. With no events the note count follows
    // directly, and then the count of the first note's first curve.
    const size_t eventCount = chunkCount + 8 + 16, noteCount = eventCount + 8, firstNoteCurve = noteCount + 8;
    // These counts are 1 in the intact archive. A changed layout would stop the test here, rather
    // than let it patch the wrong bytes and pass for the wrong reason.
    ASSERT_EQ(int64At(good, melBins), 1);
    ASSERT_EQ(int64At(good, chunkCount), 1);
    ASSERT_EQ(int64At(good, noteCount), 1);

    // The values sit just below and at 2^31, beyond 32 bits, below zero and at the 64-bit limit,
    // where multiplying by an element size would overflow.
    const juce::int64 huge[] = { (juce::int64(1) << 31) - 1, juce::int64(1) << 31, juce::int64(1) << 40, -1,
                                 std::numeric_limits<juce::int64>::max() };
    const size_t counts64[] = { f0Count, voicedCount, melFrames, melBins, chunkCount, eventCount, noteCount, firstNoteCurve };
    for (const auto offset : counts64)
        for (const auto value : huge)
        {
            juce::MemoryBlock block(good);
            putInt64(block, offset, value);
            Project p = sentinelProject();
            EXPECT_FALSE(readInto(p, block, block.getSize())) << "offset " << offset << " count " << value;
            expectSentinel(p);
        }

    // The first shape needs more bytes than a signed 64-bit number can hold. The third has no
    // samples at all, so a check of the byte count alone would let its channel count through.
    const juce::int32 huge32[][2] = { { 0x7fffffff, 0x7fffffff }, { 1, 0x7fffffff }, { 0x7fffffff, 0 },
                                      { -1, 4 }, { 2, -1 } };
    for (const auto& shape : huge32)
    {
        juce::MemoryBlock block(good);
        putInt32(block, waveformChannels, shape[0]);
        putInt32(block, waveformSamples, shape[1]);
        Project p = sentinelProject();
        EXPECT_FALSE(readInto(p, block, block.getSize())) << shape[0] << " x " << shape[1];
        expectSentinel(p);
    }

    Project p;
    // The unpatched archive loads, so each refusal above comes from the patched count.
    EXPECT_TRUE(readInto(p, good, good.getSize()));
}

TEST(ProjectArchive, NoteCountMustMatchTheJsonNotes)
{
    const auto good = archiveOf(compactFullProject());
    // The JSON lists one note. A count of 0 would leave that note's record unread, and 2 would ask
    // for a record that is not there.
    for (const juce::int64 count : { 0, 2 })
    {
        juce::MemoryBlock block(good);
        // The note count sits right before the one note record: originalDeltaPitch, deltaPitch,
        // f0Values, clipWaveform, srcClipWaveform, preroll, synthWaveform, clipMel.
        const size_t recordBytes = (8 + 2 * 4) + 8 + 8 + (8 + 8 * 4) + 8 + 4 + (8 + 4 * 4) + (8 + 8 + 3 * 4);
        // The record adds up to 16 + 8 + 8 + 40 + 8 + 4 + 24 + 28 = 136 bytes, so the count starts
        // 144 bytes before the end.
        const size_t offset = block.getSize() - recordBytes - 8;
        ASSERT_EQ(int64At(block, offset), 1);
        putInt64(block, offset, count);
        Project p = sentinelProject();
        EXPECT_FALSE(readInto(p, block, block.getSize())) << count;
        expectSentinel(p);
    }
}

TEST(ProjectArchive, UnusableNotesAreDroppedWithTheirRecords)
{
    Project source;
    for (int i = 0; i < 3; ++i)
    {
        Note n(10 * i, 10 * i + 5, 60.0f + static_cast<float>(i));
        // Note i gets i + 1 samples of value i, so both the length and the content tell whose
        // record a clip came from.
        n.clipWaveform.assign(static_cast<size_t>(i + 1), static_cast<float>(i));
        source.notes.push_back(n);
    }
    source.notes[1].startFrame = -4; // written as it is; the reader drops it

    const auto block = archiveOf(source);
    Project restored;
    ASSERT_TRUE(readInto(restored, block, block.getSize()));
    ASSERT_EQ(restored.notes.size(), 2u);
    EXPECT_EQ(restored.notes[0].clipWaveform, std::vector<float>(1, 0.0f));
    EXPECT_EQ(restored.notes[1].midiNote, 62.0f);
    // Dropping the middle note must still consume its binary record. Otherwise the last note would
    // get that record's two samples of 1 instead of its own three samples of 2.
    EXPECT_EQ(restored.notes[1].clipWaveform, std::vector<float>(3, 2.0f));
}

TEST(ProjectArchive, EmptySynthesizedClipLeavesThePrerollAtItsDefault)
{
    Project source;
    source.notes.emplace_back(0, 4, 60.0f);
    // Any value other than the default will do; it shows that a preroll without a clip does not
    // survive the round trip.
    source.notes[0].synthPreroll = 77;
    const auto block = archiveOf(source);
    Project restored;
    ASSERT_TRUE(readInto(restored, block, block.getSize()));
    ASSERT_EQ(restored.notes.size(), 1u);
    EXPECT_EQ(restored.notes[0].synthPreroll, 0);
    EXPECT_TRUE(restored.notes[0].synthWaveform.empty());
}
