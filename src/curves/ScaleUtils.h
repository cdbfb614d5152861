// Semitone offsets of the seven diatonic modes from their root, indexed by ScaleMode 1 to 7.
#pragma once

#include <cstdint>

struct ScaleUtils
{
    static constexpr int32_t kMajorIntervals[7] = { 0, 2, 4, 5, 7, 9, 11 };
    static constexpr int32_t kMinorIntervals[7] = { 0, 2, 3, 5, 7, 8, 10 };
    static constexpr int32_t kDorianIntervals[7] = { 0, 2, 3, 5, 7, 9, 10 };
    static constexpr int32_t kPhrygianIntervals[7] = { 0, 1, 3, 5, 7, 8, 10 };
    static constexpr int32_t kLydianIntervals[7] = { 0, 2, 4, 6, 7, 9, 11 };
    static constexpr int32_t kMixolydianIntervals[7] = { 0, 2, 4, 5, 7, 9, 10 };
    static constexpr int32_t kLocrianIntervals[7] = { 0, 1, 3, 5, 6, 8, 10 };
};
