#pragma once

// Hands the newest copy of a value from one writer thread to one reader thread without a lock:
// each side owns one of three slots and they swap slots through one atomic. Used to let the
// message thread read what the audio thread last saw. T should be trivially copyable, so that
// publishing never allocates.

#include <array>
#include <atomic>

template <typename T>
class TripleBuffer
{
public:
    // Writer thread only.
    void publish(const T& value) noexcept
    {
        slots[static_cast<std::size_t>(writeSlot)] = value;
        writeSlot = exchange.exchange(writeSlot | freshBit, std::memory_order_acq_rel) & indexMask;
    }

    // Reader thread only: the newest published value (the initial value until the first publish).
    const T& read() noexcept
    {
        if ((exchange.load(std::memory_order_acquire) & freshBit) != 0)
            readSlot = exchange.exchange(readSlot, std::memory_order_acq_rel) & indexMask;
        return slots[static_cast<std::size_t>(readSlot)];
    }

private:
    static constexpr int indexMask = 3;
    static constexpr int freshBit = 4;

    std::array<T, 3> slots {};
    std::atomic<int> exchange { 1 };
    int writeSlot = 0;
    int readSlot = 2;
};
