/*
 * Computes SHA-256 digests of memory blocks and files as hex text. Both entry points feed bytes to
 * one streaming hasher, which gathers them into 64-byte blocks, mixes each full block into eight
 * state words, then pads the rest and prints the state. Files are read in pieces of 8192 bytes, so
 * memory use does not grow with the file, and an incomplete read yields an empty string instead of
 * a digest.
 */
#include "model/SHA256Utils.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
// Indexed by round number in compress(), so both the values and their order shape every digest.
constexpr std::array<uint32_t, 64> kRoundConstants {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
};

// n must lie in 1 to 31: for 0 the left shift would be by 32, which is undefined for a 32-bit
// value. The calls below use 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// Hashes one message: any number of update() calls, then finish() once, since finish() overwrites
// the block with padding and does not reset the state.
class Sha256
{
public:
    void update(const uint8_t* data, std::size_t size)
    {
        totalBytes += size;
        while (size > 0)
        {
            // With 60 bytes buffered and 100 arriving, the takes are 4, 64 and 32, with a
            // compression after each of the first two.
            const std::size_t take = std::min(size, block.size() - buffered);
            std::memcpy(block.data() + buffered, data, take);
            buffered += take;
            data += take;
            size -= take;
            if (buffered == block.size())
            {
                compress(block.data());
                buffered = 0;
            }
        }
    }

    juce::String finish()
    {
        // The padding below goes straight into the block and not through update(), so totalBytes
        // counts message bytes only.
        const uint64_t bitLength = totalBytes * 8;
        // There is always room for this byte: update() empties a full block at once, so buffered
        // is at most 63 here.
        block[buffered++] = 0x80;
        // The last 8 bytes of the final block are kept for the bit length. A 55-byte message gives
        // 56 here and fits in one block; a 56-byte message gives 57 and needs another.
        if (buffered > 56)
        {
            std::fill(block.begin() + static_cast<std::ptrdiff_t>(buffered), block.end(), uint8_t { 0 });
            compress(block.data());
            buffered = 0;
        }
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(buffered), block.begin() + 56, uint8_t { 0 });
        for (int i = 0; i < 8; ++i)
            block[static_cast<std::size_t>(56 + i)] = static_cast<uint8_t>(bitLength >> (56 - 8 * i));
        compress(block.data());

        // Each call writes two digits and a terminator that the next call overwrites; the 65th
        // character takes the last terminator.
        char hex[65] {};
        for (std::size_t i = 0; i < state.size(); ++i)
            for (int b = 0; b < 4; ++b)
                std::snprintf(hex + i * 8 + static_cast<std::size_t>(b) * 2, 3, "%02x",
                              static_cast<unsigned>((state[i] >> (24 - 8 * b)) & 0xffu));
        return juce::String(hex).toLowerCase();
    }

private:
    void compress(const uint8_t* chunk)
    {
        std::array<uint32_t, 64> w {};
        // Bytes are joined most significant first on any host: 01 02 03 04 becomes 0x01020304.
        for (std::size_t i = 0; i < 16; ++i)
            w[i] = (uint32_t { chunk[i * 4] } << 24) | (uint32_t { chunk[i * 4 + 1] } << 16)
                   | (uint32_t { chunk[i * 4 + 2] } << 8) | uint32_t { chunk[i * 4 + 3] };
        for (std::size_t i = 16; i < 64; ++i)
        {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }

        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (std::size_t i = 0; i < 64; ++i)
        {
            const uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t choose = (e & f) ^ (~e & g);
            const uint32_t t1 = h + sum1 + choose + kRoundConstants[i] + w[i];
            const uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = sum0 + majority;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the old state, modulo 2^32, chains this block to all blocks before it.
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
        state[4] += e; state[5] += f; state[6] += g; state[7] += h;
    }

    std::array<uint32_t, 8> state { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    std::array<uint8_t, 64> block {};
    std::size_t buffered = 0;
    uint64_t totalBytes = 0;
};

constexpr std::size_t kReadBlockSize = 8192;
} // namespace

juce::String SHA256Utils::dataSHA256(const void* data, std::size_t size)
{
    Sha256 hash;
    // With size 0 the pointer is not touched and may be null; the result is the digest of the
    // empty message, not an empty string.
    if (size > 0)
        hash.update(static_cast<const uint8_t*>(data), size);
    return hash.finish();
}

juce::String SHA256Utils::fileSHA256(const juce::File& file)
{
    const juce::String path = file.getFullPathName();
    if (path.isEmpty() || ! file.exists() || file.isDirectory())
        return {};

    Sha256 hash;
    uint8_t buffer[kReadBlockSize];

#if JUCE_WINDOWS
    juce::FileInputStream stream(file);
    if (! stream.openedOk())
        return {};
    const juce::int64 expected = stream.getTotalLength();
    juce::int64 total = 0;
    for (;;)
    {
        const int got = stream.read(buffer, static_cast<int>(kReadBlockSize));
        if (got < 1)
            break;
        hash.update(buffer, static_cast<std::size_t>(got));
        total += got;
    }
    // Fewer bytes than the length seen at opening means that the end was not reached.
    if (stream.getStatus().failed() || total < expected)
        return {};
#else
    // Non-blocking open and a check on the opened descriptor: a FIFO or a device must not stall
    // the caller, and the check cannot be raced by swapping the path after it.
    const int fd = ::open(path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};

    struct stat info {};
    if (::fstat(fd, &info) != 0 || ! S_ISREG(info.st_mode))
    {
        ::close(fd);
        return {};
    }

    // A digest of a prefix would silently name the wrong file, so a short or failed read gives "".
    const auto expected = static_cast<uint64_t>(info.st_size);
    uint64_t total = 0;
    bool failed = false;
    for (;;)
    {
        // A read may return less than was asked for, so only 0 counts as the end of the file.
        const ssize_t got = ::read(fd, buffer, kReadBlockSize);
        if (got < 0)
        {
            // A signal came before any byte was read; hash and total are unchanged, so the read is
            // simply repeated.
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }
        if (got == 0)
            break;
        hash.update(buffer, static_cast<std::size_t>(got));
        total += static_cast<uint64_t>(got);
    }
    ::close(fd);
    if (failed || total < expected)
        return {};
#endif

    return hash.finish();
}
