#pragma once

// Moves the formants of a voice in the log-mel frames the vocoder renders from, keeping its pitch.
// A plain shift of the bands would move the harmonics too, which the vocoder reads against the F0;
// so each frame's spectral envelope (a smooth curve through its harmonic peaks) is moved along
// frequency, and what the frame holds around that envelope (the harmonics) stays where it is.

#include <cstddef>
#include <vector>

class FormantShifter
{
public:
    // A shift by `semitones` (the envelope moves by 2^(semitones / 12)) for frames of the
    // analysis' mel layout: 128 Slaney bands from 40 Hz to 16 kHz, natural-log values.
    explicit FormantShifter(float semitones);

    // Shifts within a thousandth of a semitone leave the frames as they are.
    bool isNeutral() const noexcept { return neutral; }

    // Shifts the frames in place. f0 holds each frame's pitch in Hz (0, or a missing value:
    // unvoiced), which sets how widely the envelope is smoothed: over about one harmonic spacing.
    // Frames with another number of bands are left as they are.
    void apply(std::vector<std::vector<float>>& mel, const std::vector<float>& f0) const;

    static constexpr int bands = 128;

private:
    // A smoothing across bands: per band, weights for the bands firstBand .. firstBand + size - 1.
    struct Smoothing
    {
        std::vector<std::size_t> firstBand;
        std::vector<std::vector<float>> weights;
    };

    const Smoothing& smoothingFor(float f0Hz) const;
    static void smooth(const Smoothing& s, const std::vector<float>& in, std::vector<float>& out);
    // The frame's envelope into `envelope`, with `scratch` as work space.
    void envelopeOf(const std::vector<float>& frame, float f0Hz, std::vector<float>& envelope,
                    std::vector<float>& scratch) const;

    bool neutral = true;
    std::vector<Smoothing> smoothings; // by pitch, a quarter octave apart
    // Where each band reads the envelope it takes: between bands sourceBand and sourceBand + 1.
    std::vector<std::size_t> sourceBand;
    std::vector<float> sourceFraction;
};
