// Audio samples held as channels of fixed-size immutable blocks shared between copies. Copying the
// value copies only block pointers; writing a range clones only the blocks it touches; a missing
// block reads as silence; a logical start offset lets leading silence be added or dropped without
// moving samples. Edits, undo snapshots and the player can then hold the same take at no cost.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class SampleBlocks
{
public:
    static constexpr int kBlockBits = 17;
    static constexpr int64_t kBlockSize = int64_t { 1 } << kBlockBits;

    // Made zeroed by std::make_shared<Block>(); `new Block` leaves it unset for a full overwrite.
    struct Block
    {
        float samples[kBlockSize];
    };
    using BlockPtr = std::shared_ptr<const Block>;

    SampleBlocks() = default;
    SampleBlocks(int channels, int samples); // silent
    SampleBlocks(const juce::AudioBuffer<float>& buffer); // NOLINT: implicit, for decoders and tests

    // One channel of `numSamples` samples kept in one allocation whose consecutive slices are the
    // blocks. `fill` writes every sample through the allocation's start before anything else can
    // see it; copies and writes then behave as for any blocks, and the allocation lives while one
    // of its blocks is held. A decoder fills it, and whole-take readers find it in place with
    // contiguousSamples(), so a fresh take is held once.
    static SampleBlocks inOnePiece(int numSamples, const std::function<void(float* samples)>& fill);
    // The channel's samples as one piece in memory, or nullptr when its blocks are not (an
    // edited or silent block, or storage made block by block).
    const float* contiguousSamples(int channel) const noexcept;

    int getNumChannels() const noexcept { return static_cast<int>(channels.size()); }
    int getNumSamples() const noexcept { return length; }
    bool isEmpty() const noexcept { return channels.empty() || length == 0; }

    float getSample(int channel, int index) const noexcept
    {
        const int64_t p = start + index;
        const auto& block = channels[static_cast<size_t>(channel)][static_cast<size_t>(p >> kBlockBits)];
        return block != nullptr ? block->samples[p & (kBlockSize - 1)] : 0.0f;
    }

    // Keeps what fits; new channels and samples are silent.
    void setSize(int numChannels, int numSamples);
    void clear() { clearRange(0, length); } // silent, size kept

    // Ranges are clipped to the held samples.
    void readRange(int channel, int64_t from, int64_t count, float* destination) const;
    void writeRange(int channel, int64_t from, const float* source, int64_t count);
    void fillRange(int channel, int64_t from, int64_t count, float value);
    void clearRange(int channel, int64_t from, int64_t count);
    void clearRange(int64_t from, int64_t count);
    void setSample(int channel, int index, float value) { writeRange(channel, index, &value, 1); }

    // Puts `count` silent samples in front (negative: drops the first -count samples); only block
    // pointers change.
    void addLeadIn(int64_t count);

    juce::AudioBuffer<float> toBuffer() const;
    std::vector<float> channelSamples(int channel) const;
    std::vector<float> channelSamples(int channel, int64_t from, int64_t count) const; // clipped

    // Calls f(const float* data, int64_t position, int count) for consecutive pieces of
    // [from, from + count) of a channel; silence comes as a shared zero block.
    template <typename F>
    void forEachPiece(int channel, int64_t from, int64_t count, F&& f) const
    {
        clip(from, count);
        if (count <= 0)
            return; // also for a take without channels
        const auto& blocks = channels[static_cast<size_t>(channel)];
        while (count > 0)
        {
            const int64_t p = start + from;
            const int64_t inBlock = p & (kBlockSize - 1);
            const int n = static_cast<int>(std::min(count, kBlockSize - inBlock));
            const auto& block = blocks[static_cast<size_t>(p >> kBlockBits)];
            f((block != nullptr ? block->samples : silentBlock().samples) + inBlock, from, n);
            from += n;
            count -= n;
        }
    }

    // Like forEachPiece, with writable pieces: the blocks touched are made unshared first. A piece
    // that covers a whole block is not read first and may hold anything: f writes all of it.
    template <typename F>
    void forEachWritablePiece(int channel, int64_t from, int64_t count, F&& f)
    {
        clip(from, count);
        while (count > 0)
        {
            const int64_t p = start + from;
            const int64_t inBlock = p & (kBlockSize - 1);
            const int n = static_cast<int>(std::min(count, kBlockSize - inBlock));
            f(writableBlock(channel, static_cast<size_t>(p >> kBlockBits), n == kBlockSize) + inBlock, from, n);
            from += n;
            count -= n;
        }
    }

    // The block pointers that hold [0, getNumSamples()) of a channel, with the position of sample
    // 0 within the first: what a player snapshots.
    const std::vector<BlockPtr>& blocksOf(int channel) const { return channels[static_cast<size_t>(channel)]; }
    int64_t startOffset() const noexcept { return start; }

    bool sharesStorageWith(const SampleBlocks& other) const;

    // Whether a block holds a NaN or an infinity is remembered with the value, per block, so a
    // player handed the take after a worker searched it searches only blocks written since.
    // Searches the channel's blocks not known finite yet, and tells whether block `index` of
    // `channel` is known to hold finite samples only (a missing block counts as finite). Copies
    // keep what is known; a write forgets it for the blocks it touches.
    void findFiniteBlocks();
    bool isKnownFinite(int channel, size_t index) const noexcept;
    // Whether a block holds finite samples only (no NaN, no infinity).
    static bool isFinite(const Block& block) noexcept;

    static const Block& silentBlock();

private:
    void clip(int64_t& from, int64_t& count) const;
    float* writableBlock(int channel, size_t index, bool overwritten = false);
    void trimBlocks();

    std::vector<std::vector<BlockPtr>> channels;
    // Per channel and block: the block found finite, or null. It counts only while it is still
    // the block held there; writes clear it and lead-ins shift it with the blocks.
    std::vector<std::vector<const Block*>> finiteBlocks;
    int64_t start = 0; // storage position of sample 0, within the first block
    int length = 0;
};
