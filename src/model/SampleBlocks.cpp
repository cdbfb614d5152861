/*
 * Keeps sample channels as lists of shared blocks and maps logical positions onto them. Sample i
 * lies at storage position start + i: the high bits pick the block, the low 17 bits the sample
 * inside it. Reads walk the blocks piece by piece, while sample writes pass through
 * writableBlock(), which first makes the block this value's own. trimBlocks() keeps each channel's
 * list just long enough for start + length, and finiteBlocks runs beside the lists as a cache of
 * blocks already searched for NaN and infinity.
 */
#include "model/SampleBlocks.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

SampleBlocks::SampleBlocks(int numChannels, int numSamples)
{
    // Leaves every block pointer null, so a silent take needs no sample memory whatever its
    // length.
    setSize(numChannels, numSamples);
}

SampleBlocks::SampleBlocks(const juce::AudioBuffer<float>& buffer)
{
    setSize(buffer.getNumChannels(), buffer.getNumSamples());
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        writeRange(ch, 0, buffer.getReadPointer(ch), length);
}

SampleBlocks SampleBlocks::inOnePiece(int numSamples, const std::function<void(float*)>& fill)
{
    static_assert(sizeof(Block) == sizeof(float) * kBlockSize, "blocks in an array must lie back to back");
    SampleBlocks result;
    result.channels.resize(1);
    result.length = std::max(numSamples, 0);
    if (result.length == 0)
        return result;
    // Rounds up to whole blocks: 200000 samples give (200000 + 131071) >> 17 = 2.
    const auto count = static_cast<size_t>((result.length + kBlockSize - 1) >> kBlockBits);
    // The samples start out unset, so fill has to write all result.length of them.
    std::shared_ptr<Block[]> storage(new Block[count]);
    float* first = storage[0].samples;
    fill(first);
    // The tail is zeroed because isFinite() searches whole blocks, and unset memory there could
    // look like a NaN.
    std::fill(first + result.length, first + count * static_cast<size_t>(kBlockSize), 0.0f);
    auto& blocks = result.channels.front();
    blocks.reserve(count);
    // These pointers share one count, so while two or more blocks of the allocation are held, a
    // write clones its block first; contiguousSamples() then gives nullptr for the channel.
    for (size_t i = 0; i < count; ++i)
        blocks.emplace_back(storage, &storage[i]); // shares the allocation's ownership
    return result;
}

const float* SampleBlocks::contiguousSamples(int channel) const noexcept
{
    if (channel < 0 || channel >= getNumChannels() || length == 0)
        return nullptr;
    const auto& blocks = channels[static_cast<size_t>(channel)];
    if (blocks.empty() || blocks.front() == nullptr)
        return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(blocks.front().get());
    for (size_t i = 1; i < blocks.size(); ++i)
        if (blocks[i] == nullptr || reinterpret_cast<std::uintptr_t>(blocks[i].get()) != base + i * sizeof(Block))
            return nullptr;
    // start lies within the first block, so length samples can be read from here on.
    return blocks.front()->samples + start;
}

const SampleBlocks::Block& SampleBlocks::silentBlock()
{
    // Built once on first use, even when several threads ask together.
    static const Block silence {};  // zeroed
    return silence;
}

// With length 100, from -10 and count 30 become 0 and 20, and from 90 with count 30 keeps 10. A
// range wholly outside ends with count 0, but from may then still lie past the end, so callers
// test count before indexing.
void SampleBlocks::clip(int64_t& from, int64_t& count) const
{
    if (from < 0)
    {
        count += from;
        from = 0;
    }
    count = std::min<int64_t>(count, static_cast<int64_t>(length) - from);
    if (count < 0)
        count = 0;
}

void SampleBlocks::trimBlocks()
{
    // With no samples left, a later growth begins at the edge of a block.
    if (length == 0)
        start = 0;
    const auto needed = length == 0 ? size_t { 0 }
                                    : static_cast<size_t>((start + length + kBlockSize - 1) >> kBlockBits);
    for (auto& blocks : channels)
        blocks.resize(needed);
}

// Returns samples that only this value holds: an unset new block when all of it will be
// overwritten, a zeroed one in place of a missing block, a clone of a shared one, or the block
// itself when nobody else holds it. The channel and index must already exist.
float* SampleBlocks::writableBlock(int channel, size_t index, bool overwritten)
{
    auto& block = channels[static_cast<size_t>(channel)][index];
    // Written through next (or a new block that may reuse a freed one's address): not known.
    if (static_cast<size_t>(channel) < finiteBlocks.size() && index < finiteBlocks[static_cast<size_t>(channel)].size())
        finiteBlocks[static_cast<size_t>(channel)][index] = nullptr;
    if (overwritten && (block == nullptr || block.use_count() != 1))
        block = std::shared_ptr<Block>(new Block); // every sample is written next: nothing to keep or zero
    else if (block == nullptr)
        block = std::make_shared<Block>();
    else if (block.use_count() != 1)
        block = std::make_shared<Block>(*block);
    else
        std::atomic_thread_fence(std::memory_order_acquire); // the last other holder let go of it
    // Every block is made here as a non-const Block, so writing through this pointer is sound.
    return const_cast<float*>(block->samples);
}

void SampleBlocks::setSize(int numChannels, int numSamples)
{
    numChannels = std::max(numChannels, 0);
    numSamples = std::max(numSamples, 0);
    const int oldLength = length;
    const auto oldChannels = static_cast<int>(channels.size());

    channels.resize(static_cast<size_t>(numChannels));
    if (finiteBlocks.size() > channels.size())
        finiteBlocks.resize(channels.size());
    // Length and block lists are updated before the clearing below, which clips to the one and
    // indexes the other.
    length = numSamples;
    trimBlocks();
    // Samples past the old end (and whole new channels) may hold what an earlier, longer size
    // left in a block: they must read as silence.
    if (numSamples > oldLength)
        for (int ch = 0; ch < std::min(oldChannels, numChannels); ++ch)
            clearRange(ch, oldLength, numSamples - oldLength);
}

void SampleBlocks::readRange(int channel, int64_t from, int64_t count, float* destination) const
{
    // The unclipped start stays the reference: for from = -10 the first held sample goes to
    // destination + 10, and the ten places before it are not written.
    const int64_t origin = from;
    forEachPiece(channel, from, count, [&](const float* data, int64_t position, int n) {
        std::memcpy(destination + (position - origin), data, static_cast<size_t>(n) * sizeof(float));
    });
}

void SampleBlocks::writeRange(int channel, int64_t from, const float* source, int64_t count)
{
    const int64_t origin = from;
    forEachWritablePiece(channel, from, count, [&](float* data, int64_t position, int n) {
        std::memcpy(data, source + (position - origin), static_cast<size_t>(n) * sizeof(float));
    });
}

void SampleBlocks::fillRange(int channel, int64_t from, int64_t count, float value)
{
    // Clearing can drop whole blocks where a fill would allocate them. Negative zero compares
    // equal too and ends up as plain zero.
    if (value == 0.0f)
        return clearRange(channel, from, count);
    forEachWritablePiece(channel, from, count, [value](float* data, int64_t, int n) { std::fill_n(data, n, value); });
}

void SampleBlocks::clearRange(int channel, int64_t from, int64_t count)
{
    clip(from, count);
    if (count <= 0)
        return; // also for a take without channels
    auto& blocks = channels[static_cast<size_t>(channel)];
    while (count > 0)
    {
        const int64_t p = start + from;
        const int64_t inBlock = p & (kBlockSize - 1);
        const int64_t n = std::min(count, kBlockSize - inBlock);
        const auto index = static_cast<size_t>(p >> kBlockBits);
        // A null block already reads as silence, so a whole block is just let go and a partly
        // cleared one stays null if it was. The old finite entry may remain: a missing block
        // counts as finite, and writableBlock() resets the entry before a new block goes in.
        if (n == kBlockSize)
            blocks[index] = nullptr;
        else if (blocks[index] != nullptr)
            std::fill_n(writableBlock(channel, index) + inBlock, n, 0.0f);
        from += n;
        count -= n;
    }
}

void SampleBlocks::clearRange(int64_t from, int64_t count)
{
    for (int ch = 0; ch < getNumChannels(); ++ch)
        clearRange(ch, from, count);
}

void SampleBlocks::addLeadIn(int64_t count)
{
    if (count < 0)
    {
        // Dropping more than is held empties the take. With start at 131000, dropping 200 gives
        // 131200: one whole block is erased and start becomes 128.
        const int64_t dropped = std::min<int64_t>(-count, length);
        start += dropped;
        length -= static_cast<int>(dropped);
        const auto whole = static_cast<std::ptrdiff_t>(start >> kBlockBits);
        for (auto& blocks : channels)
            blocks.erase(blocks.begin(), blocks.begin() + std::min<std::ptrdiff_t>(whole, (std::ptrdiff_t) blocks.size()));
        for (auto& known : finiteBlocks)
            known.erase(known.begin(), known.begin() + std::min<std::ptrdiff_t>(whole, (std::ptrdiff_t) known.size()));
        start &= kBlockSize - 1;
        trimBlocks();
        return;
    }
    if (count == 0)
        return;
    // Checked before any member changes, so the take is as it was when this throws.
    if (static_cast<int64_t>(length) + count > std::numeric_limits<int>::max())
        throw std::length_error("take too long");
    int64_t newStart = start - count;
    if (newStart < 0)
    {
        // With start at 100, a lead-in of 300 gives -200: one block is put in front and start
        // becomes 131072 - 200 = 130872.
        const int64_t added = (-newStart + kBlockSize - 1) >> kBlockBits;
        for (auto& blocks : channels)
            blocks.insert(blocks.begin(), static_cast<size_t>(added), nullptr);
        for (auto& known : finiteBlocks)
            known.insert(known.begin(), static_cast<size_t>(added), nullptr);
        newStart += added << kBlockBits;
    }
    start = newStart;
    length += static_cast<int>(count);
    trimBlocks();
    // The part of the old first block before its start held samples that were dropped earlier.
    clearRange(0, count);
}

juce::AudioBuffer<float> SampleBlocks::toBuffer() const
{
    juce::AudioBuffer<float> buffer(getNumChannels(), length);
    for (int ch = 0; ch < getNumChannels(); ++ch)
        readRange(ch, 0, length, buffer.getWritePointer(ch));
    return buffer;
}

std::vector<float> SampleBlocks::channelSamples(int channel) const
{
    return channelSamples(channel, 0, length);
}

std::vector<float> SampleBlocks::channelSamples(int channel, int64_t from, int64_t count) const
{
    // Clipping before sizing makes the result exactly as long as the part of the range that is
    // held.
    clip(from, count);
    std::vector<float> samples(static_cast<size_t>(count));
    readRange(channel, from, count, samples.data());
    return samples;
}

// The test reads exponent bits, which vectorises.
bool SampleBlocks::isFinite(const Block& block) noexcept
{
    std::uint32_t exponentsFull = 0;
    for (const float x : block.samples)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        // For infinity 0x7f800000 + 0x00800000 carries into 0x80000000, while 1.0f gives
        // 0x40000000. Joining the sums with OR lets one test after the loop stand for the whole
        // block.
        exponentsFull |= (bits & 0x7f800000u) + 0x00800000u; // top bit set only for an all-ones exponent
    }
    return (exponentsFull & 0x80000000u) == 0;
}

void SampleBlocks::findFiniteBlocks()
{
    finiteBlocks.resize(channels.size());
    for (size_t ch = 0; ch < channels.size(); ++ch)
    {
        const auto& blocks = channels[ch];
        auto& known = finiteBlocks[ch];
        known.resize(blocks.size(), nullptr);
        // Blocks already marked are skipped. One with a NaN or infinity gets no mark, so each
        // later call searches it again.
        for (size_t i = 0; i < blocks.size(); ++i)
            if (blocks[i] != nullptr && known[i] != blocks[i].get() && isFinite(*blocks[i]))
                known[i] = blocks[i].get();
    }
}

bool SampleBlocks::isKnownFinite(int channel, size_t index) const noexcept
{
    const auto ch = static_cast<size_t>(channel);
    if (channel < 0 || ch >= channels.size() || index >= channels[ch].size())
        return false;
    const auto* block = channels[ch][index].get();
    return block == nullptr
           || (ch < finiteBlocks.size() && index < finiteBlocks[ch].size() && finiteBlocks[ch][index] == block);
}

// Compares block addresses, not samples: equal audio in separate blocks is not shared, and neither
// are two silent takes, as missing blocks are left out.
bool SampleBlocks::sharesStorageWith(const SampleBlocks& other) const
{
    std::unordered_set<const Block*> held;
    for (const auto& blocks : channels)
        for (const auto& block : blocks)
            if (block != nullptr)
                held.insert(block.get());
    for (const auto& blocks : other.channels)
        for (const auto& block : blocks)
            if (block != nullptr && held.count(block.get()) != 0)
                return true;
    return false;
}
