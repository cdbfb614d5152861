#!/usr/bin/env python3
"""Writes the default note models: the folder "GAME" with "config.json", "encoder.onnx",
"segmenter.onnx", "bd2dur.onnx" and "estimator.onnx". They keep the tensor contract of the
neural note models but work by signal processing:

  encoder    the chunk centred (no offset) and, when quiet, raised to a peak of -6 dBFS (by at most
             60 dB), so that the floors below do not depend on the level a take was recorded at;
             then one frame per 512 samples at 44100 Hz (the project's frame). Per frame: the block's
             level in dB; a spectral novelty (mean rise of 24 log band levels, two frames after
             against two before); the periodicity of a 46 ms window at 11025 Hz (autocorrelation
             through two MatMuls, normalised by the window's own, taking the shortest period whose
             parabola-refined peak reaches 0.75 of the best one, one above 1102 Hz only while its
             fundamental lies within 10 dB of the strongest partial, or, when the best period is 3 or
             more times a shorter one that peaks at 0.4 of it and again at twice its period, the
             shorter one: a note over the last one's reverb tail; either only while the longer
             period (the shortest that peaks at 0.95 of the best, not a multiple of the voice's)
             has its fundamental 25 dB under the shorter's or 40 dB under the strongest
             partial, or stands less than 10 dB over the spectrum half-way to its neighbours (noise
             in that band, no partial), since a harmonic that a vowel's formant lifts keeps the
             voice's fundamental beside it); a voiced flag (periodic and loud, runs of one or two
             frames dropped, and no frame 8 dB under the loudest one since the last onset within
             1.5 s: a decaying reverb tail, an onset being a band rise that still stands 3 to 4
             frames on, not a dead stop's splatter; after 12 frames that far under the loudest of
             the 1.5 s, an onset must also lift the level 3 dB over the 6 frames before it or move
             the pitch a semitone, and runs of up to three frames left voiced are dropped: a hall's
             tail swells and dips as its echoes meet; the same holds within 25 frames of a held
             note's stop, a fall of 6 dB after which the take rings on at the note's pitch for 20
             frames, and after such a stop 5 dB under the level before it is tail; within a note held
             clear for 48 frames within 1.5 semitones of its median over 16 frames, which moves less than
             half a semitone from the stretch's first 16 frames to its last, an onset must
             likewise rise or move that median a semitone: a hall's echoes of a vibrato move the
             bands; no pitch past the chunk's ends counts as a move); the pitch as
             MIDI; and a pitch weight
             (periodicity squared, none for a frame whose pitch stands apart from both neighbours).
             "x_seg" and "x_est" carry these six channels; "maskT" is all true.
  segmenter  a boundary strength per frame, the largest of: a voicing change, a pitch step
             (weighted mean pitch of the next 16 frames minus the last 16, within one voiced run,
             runs bridging dropouts of up to two frames, both sides holding most of their span;
             only the top of each step within 6 frames), a step between held pitches (4 frames
             each side, less three times each side's mean deviation, so that a swing or glide
             gives nothing; or, where none stands within 7 frames, between 5 frames each side of
             a 4-frame gap that each hold their pitch within 0.025 semitone: notes joined by a
             glide; or, where none stands within 2 frames, between 3 frames each side of a 2-frame
             gap held as flat: a sharp step between notes of 60 to 70 ms, whose straddling windows
             swing the 4-frame sides; or, where neither stands within 2 frames, between 2 frames
             each side of that gap, for steps of 0.7 to 7.5 semitones: notes of about 50 ms)
             where two of those come within 16 frames, a fast run, in place of the
             long step within 8 frames of them, and novelty inside voiced runs away from pitch
             steps and from falls of the level (a release into a hall), each scaled so that the
             "threshold" input (0.2) is a voicing change of one half, a pitch step of half a
             semitone or a novelty of 5 dB. Boundaries are local
             maxima within 2 frames above the threshold, plus any "prev_boundaries" and
             "known_boundaries". One pass gives the final answer, so "config.json" turns the loop
             off; "t", "radius" and "language" are declared for the contract and not read.
  bd2dur     slot ids by a cumulative sum of the boundaries (the chunk's first frame opens the
             first slot); durations are frame counts times 512 / 44100 s, the last slot cut at the
             chunk's duration. T slots, "maskN" true for the slots that exist.
  estimator  per slot the pitch-weighted mean MIDI of its voiced frames ("scores", 0 without any)
             and "presence" when more than half of its frames are voiced and they carry some
             pitch weight (a slot of tail flicker has none and would be a note at MIDI 0). Slot
             sums are additive scatters over the slot ids, so no [T, T] matrix is built.

Usage: make_game_models.py MODELS_DIR      (onnx >= 1.12 and numpy; opset 17)
"""
import json
import math
import os
import sys

import numpy as np

sys.dont_write_bytecode = True  # nothing written beside the sources
from game_graph import B, I64, Graph, frame_conv, neighbour_stack, next_frame, per_slot_sum, \
    previous_frame, slot_ids, slot_mask, sum_channels  # noqa: E402

PRODUCER = "vocalith-default-models"

SAMPLE_RATE = 44100
HOP = 512                          # project frame
DECIMATION = 4                     # pitch analysis at 11025 Hz
RATE_D = SAMPLE_RATE // DECIMATION
HOP_D = HOP // DECIMATION          # 128
WINDOW_HOPS = 4
WINDOW = HOP_D * WINDOW_HOPS       # 512 samples, 46 ms
FFT_SIZE = 1024
BINS = FFT_SIZE // 2 + 1
FIR_HALF = 31                      # decimation filter: 63 taps
LAG_MIN = 8                        # 1378 Hz, peaks up to F#6
LAG_MAX = 170                      # 65 Hz
HIGH_LAG = 10                      # periods shorter than this (above 1102 Hz, a soprano's top) count
HIGH_SHARE = 0.1                   # only while their fundamental is within 10 dB of the strongest
                                   # partial: a formant's ripple in speech peaks there too
PEAK_SHARE = 0.75                  # share of the best peak that a shorter period needs (a note over
                                   # the last one's reverb is more periodic at the pair's common period)
TAIL_PEAK_SHARE = 0.4             # of the best peak, for a period whose multiple is the best one
DOUBLE_SHARE = 0.8                 # of that period's peak, at twice the period
FUNDAMENTAL_SHARE = 10 ** -2.5    # power at a longer period's fundamental, beside the shorter's, under
                                   # which that fundamental is absent (-25 dB)
FUNDAMENTAL_FLOOR = 1e-4           # or beside the strongest partial's (-40 dB), or not standing
PARTIAL_RISE = 10.0                # this far over the spectrum half-way to its neighbours (10 dB)
LONGER_SHARE = 0.95                # of the best peak, for the longer period a shorter one is weighed against
MULTIPLE_TOLERANCE = 0.04          # of the best period, for it to count as a multiple
VOICING = 0.6                      # periodicity above which a loud frame is voiced
SILENCE_DB = -50.0                 # block level below which nothing is voiced
PEAK_DB = -6.0                     # peak a quieter chunk is raised to
MAX_GAIN_DB = 60.0                 # by at most this much: what lies further down is no take
BANDS = 24
BAND_LOW, BAND_HIGH = 80.0, 5000.0
BAND_FLOOR = 1e-2                  # about -60 dBFS per band
CHANNELS = 6                       # dB, novelty, clarity, voiced, midi, pitch weight
SPIKE_SEMITONES = 1.0              # a frame this far from both neighbours carries no pitch weight
ONSET_NOVELTY = 2.0                # dB of mean band rise that starts a new note's level history
ONSET_KEPT = 0.5                   # dB of it that must still stand 3 to 4 frames on
TAIL_DROP_DB = 8.0                 # this far under the loudest frame since the last onset is a tail
PRESENCE_WEIGHT = 1.0              # pitch weight a sung slot needs, one clear frame's
TAIL_STRETCH = 12                  # frames all well under the span's loudest: a tail, where an onset
                                   # must rise or move the pitch
ONSET_LOOKBACK = 6                 # frames before an onset whose loudest level it must rise over
ONSET_RISE_DB = 3.0                # by this much, within the onset's frame and the two after it,
ONSET_STEP = 1.0                   # or move the pitch this many semitones (two frames after against before)
TAIL_SPAN = 130                    # frames (1.5 s) of level history a tail is measured against
STOP_FALL_DB = 6.0                 # a fall of the level this sharp (3 frames on against 3 before) stops a
STOP_HELD = 20                     # note held this many frames (within STOP_HELD_SWING semitones) where
STOP_HELD_SWING = 1.5              # the take then rings on at its pitch STOP_RING frames (0.23 s each)
STOP_RING = 20
STOP_SPAN = 25                     # frames after a stop in which an onset must rise or move the pitch
HELD_PERIOD = 16                   # frames over which a held note's pitch is a median (a vibrato's period)
HELD_FRAMES = 48                   # a note held this many frames, clear (periodicity over HELD_CLARITY)
HELD_CLARITY = 0.8                 # and within STOP_HELD_SWING semitones of that median but for
HELD_MISSES = 1                    # HELD_MISSES misread frames, where an onset must rise or move the
                                   # median ONSET_STEP semitones
HELD_DRIFT = 0.5                   # semitones the median may move from the stretch's first period to its last
STOP_TAIL_DB = 5.0                 # after a stop, this far under the level before the fall is a tail

VOICING_SPAN = 3                   # frames each side for the voicing change
PITCH_SPAN = 16                    # frames each side for the pitch step: a whole 5.4 Hz vibrato cycle
PITCH_MIN_WEIGHT = 10.0            # voiced weight each side needs: a step must hold, not swing
PITCH_SCALE = 0.2 / 0.5            # half a semitone reaches the threshold
VOICING_SCALE = 0.2 / 0.5
NOVELTY_SCALE = 0.2 / 5.0
RELEASE_DB = 3.0                   # a level fall (3 frames on against 3 before) that makes novelty no onset
PEAK_RADIUS = 2
STEP_RADIUS = 6                    # 70 ms: pitch steps closer than this are one step
HOLD_SPAN = 4                      # frames each side for a step between held pitches (a fast run)
HOLD_MIN_WEIGHT = 2.0              # voiced weight each side needs for it
HOLD_SWING = 3.0                   # a side's mean deviation counts this many times against the step
FLAT_SIDE = 5                      # frames each side of a step between notes joined by a glide
FLAT_GAP = 2                       # frames each side of the step's frame left out for the glide
FLAT_SWING = 0.025                 # semitones of mean deviation under which a side holds its pitch
FLAT_MIN_WEIGHT = 2.5              # voiced weight each side needs for it
STEP_SIDE = 3                      # frames each side of a sharp step between notes too short for the
STEP_GAP = 1                       # above, the step's own frame and the one before it left out
STEP_MIN_WEIGHT = 2.5              # voiced weight each side needs for it
SHORT_SIDE = 2                     # frames each side of a step between notes of about 50 ms, which
SHORT_GAP = 1                      # hold their pitch for two frames between the straddling windows
SHORT_MIN_WEIGHT = 1.5             # voiced weight each side needs for it
SHORT_STEPS = (0.7, 7.5)           # semitones such a step spans: a run's intervals, not a reading that
                                   # flips to a harmonic for two frames and back, nor a speech drift
HOLD_RADIUS = 8                    # a fast run's held steps rule out the long-span step this near them

CH_DB, CH_NOVELTY, CH_CLARITY, CH_VOICED, CH_MIDI, CH_WEIGHT = range(CHANNELS)


# --- constant tables ------------------------------------------------------------------------------

def lowpass_taps():
    k = np.arange(-FIR_HALF, FIR_HALF + 1, dtype=np.float64)
    cutoff = 4400.0 / SAMPLE_RATE
    h = 2.0 * cutoff * np.sinc(2.0 * cutoff * k) * np.blackman(2 * FIR_HALF + 1)
    return (h / h.sum()).astype(np.float32)


def hann():
    n = np.arange(WINDOW, dtype=np.float64)
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * (n + 0.5) / WINDOW)


def dft_matrix():
    """[WINDOW, 2 * BINS]: real parts then imaginary parts of a FFT_SIZE-point DFT of a
    zero-padded WINDOW-sample frame."""
    n = np.arange(WINDOW, dtype=np.float64)[:, None]
    f = np.arange(BINS, dtype=np.float64)[None, :]
    angle = 2.0 * np.pi * n * f / FFT_SIZE
    return np.concatenate([np.cos(angle), -np.sin(angle)], axis=1).astype(np.float32)


def lag_list():
    return [0] + list(range(LAG_MIN - 1, LAG_MAX + 2))


def autocorrelation_matrix():
    """[BINS, lags]: power spectrum -> autocorrelation at the listed lags (inverse real DFT)."""
    f = np.arange(BINS, dtype=np.float64)[:, None]
    weight = np.full((BINS, 1), 2.0)
    weight[0] = weight[-1] = 1.0
    lags = np.array(lag_list(), dtype=np.float64)[None, :]
    return (weight * np.cos(2.0 * np.pi * f * lags / FFT_SIZE) / FFT_SIZE).astype(np.float32)


def window_autocorrelation():
    """The Hann window's own normalised autocorrelation at lags LAG_MIN-1 .. LAG_MAX+1."""
    w = hann()
    energy = np.dot(w, w)
    return np.array([np.dot(w[:WINDOW - lag], w[lag:]) / energy for lag in lag_list()[1:]], np.float32)


def band_matrix():
    """[BINS, BANDS] triangles evenly spaced on the mel scale."""
    mel = lambda hz: 2595.0 * np.log10(1.0 + hz / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(BAND_LOW), mel(BAND_HIGH), BANDS + 2))
    freqs = np.arange(BINS) * RATE_D / FFT_SIZE
    m = np.zeros((BINS, BANDS), np.float32)
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        rise = (freqs - lo) / (mid - lo)
        fall = (hi - freqs) / (hi - mid)
        m[:, b] = np.clip(np.minimum(rise, fall), 0.0, None)
    return m


# --- encoder --------------------------------------------------------------------------------------

def looking_back(g, x_1t, frames, span, fill=0.0):
    """The values before each frame as [1, span + 1, T]: channel j holds x[t + j - span], `fill`
    before the sequence. A gather, so its cost grows with span, not with its square."""
    padded = g.op("Pad", [x_1t, g.i64(0, span, 0, 0), g.f32(fill)])                    # [1, T + span]
    index = g.op("Range", [g.scalar_i64(0), g.squeeze(frames, 0), g.scalar_i64(1)])     # [T]
    index = g.add(g.unsqueeze(index, 0), g.const(np.arange(span + 1, dtype=np.int64)[:, None]))   # [span + 1, T]
    return g.op("Gather", [padded, index], axis=1)


def window_median(g, x_t, frames, first, count):
    """The median of x[t + first] .. x[t + first + count - 1] for each frame t ([T]), counting 0
    outside the sequence (the lower median for an even count)."""
    before, after = max(-first, 0), max(first + count - 1, 0)
    padded = g.op("Pad", [g.unsqueeze(x_t, 0), g.i64(0, before, 0, after), g.f32(0.0)])           # [1, T + pad]
    index = g.op("Range", [g.scalar_i64(0), g.squeeze(frames, 0), g.scalar_i64(1)])                 # [T]
    offsets = np.arange(first + before, first + before + count, dtype=np.int64)[:, None]
    window = g.op("Gather", [padded, g.add(g.unsqueeze(index, 0), g.const(offsets))], axis=1)       # [1, count, T]
    top = g.op("TopK", [window, g.i64(count // 2 + 1)], axis=1, outputs=2)[0]
    return g.squeeze(g.slice(top, count // 2, count // 2 + 1, 1), 0, 1)


def encoder(path):
    g = Graph(PRODUCER)
    raw = g.input("waveform", [1, "L"])
    g.input("duration", [1])
    # An offset would hold the level up between notes, and the floors below are absolute: the
    # chunk is centred and a quiet one raised to a peak of PEAK_DB (never lowered, at most
    # MAX_GAIN_DB), so that the level a take was recorded at changes nothing.
    wave = g.sub(raw, g.op("ReduceMean", [raw], axes=[1], keepdims=1))
    peak = g.op("ReduceMax", [g.op("Abs", [wave])], axes=[1], keepdims=1)
    gain = g.op("Clip", [g.div(g.f32(10.0 ** (PEAK_DB / 20.0)), g.op("Max", [peak, g.f32(1e-20)])),
                         g.f32(1.0), g.f32(10.0 ** (MAX_GAIN_DB / 20.0))])
    wave = g.mul(wave, gain)
    length = g.dim(wave, 1)                                                         # [1]
    frames = g.div(g.add(length, g.i64(HOP - 1)), g.i64(HOP))                        # T = ceil(L / 512)

    # Block level: the 512 samples of each project frame.
    padded = g.op("Pad", [wave, g.op("Concat", [g.i64(0, 0, 0), g.sub(g.mul(frames, g.i64(HOP)), length)], axis=0)])
    blocks = g.op("Reshape", [padded, g.i64(-1, HOP)])                               # [T, 512]
    power = g.op("ReduceMean", [g.mul(blocks, blocks)], axes=[1], keepdims=0)        # [T]
    level_db = g.mul(g.op("Log", [g.add(power, g.f32(1e-10))]), g.f32(10.0 / math.log(10.0)))

    # Decimate to 11025 Hz on a grid that puts window t's centre on block t's centre.
    before = WINDOW // 2 * DECIMATION - HOP // 2 + FIR_HALF                           # 768 + 31
    after = g.sub(g.add(g.mul(frames, g.i64(HOP)), g.i64(before)), length)
    wide = g.op("Pad", [wave, g.op("Concat", [g.i64(0, before, 0), after], axis=0)])
    low = g.op("Conv", [g.unsqueeze(wide, 0), g.const(lowpass_taps().reshape(1, 1, -1))], strides=[DECIMATION])
    rows = g.op("Reshape", [low, g.i64(-1, HOP_D)])                                   # [T + 3, 128]
    parts = [g.op("Slice", [rows, g.i64(k), g.add(frames, g.i64(k)), g.i64(0)]) for k in range(WINDOW_HOPS)]
    windows = g.op("Concat", parts, axis=1)                                           # [T, 512]
    windows = g.sub(windows, g.op("ReduceMean", [windows], axes=[1], keepdims=1))
    windows = g.mul(windows, g.const(hann().astype(np.float32)))

    spectrum = g.op("MatMul", [windows, g.const(dft_matrix())])                      # [T, 2 * BINS]
    spectrum = g.op("Reshape", [g.mul(spectrum, spectrum), g.i64(-1, 2, BINS)])
    bins = g.op("ReduceSum", [spectrum, g.i64(1)], keepdims=0)                       # [T, BINS]

    # Periodicity: normalised autocorrelation corrected for the window.
    acf = g.op("MatMul", [bins, g.const(autocorrelation_matrix())])                   # [T, 1 + lags]
    zero_lag = g.op("Max", [g.slice(acf, 0, 1, 1), g.f32(1e-12)])
    nacf = g.div(g.div(g.slice(acf, 1, 1 + LAG_MAX - LAG_MIN + 3, 1), zero_lag), g.const(window_autocorrelation()))
    # Candidate periods: local maxima of the autocorrelation, with the height of the parabola
    # through each; the shortest period whose peak comes close to the best one wins, so that
    # multiples of the period (and half-sample misses of short periods) do not.
    left = g.slice(nacf, 0, -2, 1)                                                    # lags LAG_MIN .. LAG_MAX
    peak = g.slice(nacf, 1, -1, 1)
    right = g.slice(nacf, 2, 1 + LAG_MAX - LAG_MIN + 3, 1)
    curve = g.add(g.sub(left, g.mul(peak, g.f32(2.0))), right)
    bent = g.op("Less", [curve, g.f32(-1e-6)])
    is_peak = g.op("And", [bent, g.op("And", [g.op("GreaterOrEqual", [peak, left]), g.op("Greater", [peak, right])])])
    shift = g.op("Where", [bent, g.div(g.mul(g.sub(left, right), g.f32(0.5)), g.op("Min", [curve, g.f32(-1e-6)])),
                           g.f32(0.0)])
    shift = g.op("Clip", [shift, g.f32(-0.5), g.f32(0.5)])
    height = g.sub(peak, g.mul(g.mul(g.sub(left, right), shift), g.f32(0.25)))
    height = g.op("Where", [is_peak, height, g.f32(-1.0)])
    best_height = g.op("ReduceMax", [height], axes=[1], keepdims=1)                    # [T, 1]
    close = g.op("GreaterOrEqual", [height, g.mul(best_height, g.f32(PEAK_SHARE))])
    chosen = g.op("And", [is_peak, close])
    best = g.op("ArgMax", [g.to_float(chosen)], axis=1, keepdims=1)                     # first candidate
    # A vowel's formant can lift one harmonic so far that its period peaks nearly as high as the
    # voice's own. The voice's fundamental is then still there in the spectrum, where a note over
    # another's tail has none at the pair's common period: a shorter period wins only when the
    # longer one's fundamental is weak beside the shorter one's or lost under the strongest partial
    # (where neither has a fundamental, their ratio says nothing).
    def power_at(lag_index, multiple=1.0):
        """The spectrum's power at a multiple of the fundamental of a lag (index into the lags from
        LAG_MIN), the most of the three bins nearest to it, as [T, 1]. The period is the refined
        one: a whole lag of a short period lies bins away from its partials."""
        period = g.add(g.add(g.to_float(lag_index), g.f32(float(LAG_MIN))), g.op("GatherElements", [shift, lag_index], axis=1))
        centre = g.op("Round", [g.div(g.f32(float(FFT_SIZE) * multiple), period)])
        parts = []
        for d in (-1.0, 0.0, 1.0):
            index = g.op("Cast", [g.op("Clip", [g.add(centre, g.f32(d)), g.f32(0.0), g.f32(BINS - 1.0)])], to=I64)
            parts.append(g.op("GatherElements", [bins, index], axis=1))
        return g.op("Max", parts)

    strongest = g.op("ReduceMax", [bins], axes=[1], keepdims=1)                        # [T, 1]

    def fundamental_weak(longer, shorter):
        power = power_at(longer)
        # Noise fills the band at a fraction of a voice's pitch as well as the bands beside it: a
        # fundamental is a partial, standing over the spectrum half-way to its neighbours.
        between = g.mul(g.add(power_at(longer, 0.5), power_at(longer, 1.5)), g.f32(0.5))
        return g.op("Or", [g.op("Or", [g.op("Less", [power, g.mul(power_at(shorter), g.f32(FUNDAMENTAL_SHARE))]),
                                       g.op("Less", [power, g.mul(strongest, g.f32(FUNDAMENTAL_FLOOR))])]),
                           g.op("Less", [power, g.mul(between, g.f32(PARTIAL_RISE))])])

    # A period above HIGH_LAG's pitch is a candidate only while its fundamental is among the
    # strongest partials, as a high voice's is.
    for k in range(HIGH_LAG - LAG_MIN):
        weak = g.op("Less", [power_at(g.add(g.mul(best, g.i64(0)), g.i64(k))), g.mul(strongest, g.f32(HIGH_SHARE))])
        only_k = g.const(np.arange(LAG_MAX - LAG_MIN + 1) == k)
        chosen = g.op("And", [chosen, g.op("Not", [g.op("And", [weak, only_k])])])
    best = g.op("ArgMax", [g.to_float(chosen)], axis=1, keepdims=1)
    # The longer period is the shortest one nearly as periodic as the best: a multiple of the
    # voice's period peaks as high (higher, as the window's correction errs at long lags), and its
    # fundamental, a fraction of the voice's, is absent whether the shorter period is right or not.
    most_periodic = g.op("ArgMax", [g.to_float(g.op("And", [is_peak, g.op("GreaterOrEqual", [
        height, g.mul(best_height, g.f32(LONGER_SHARE))])]))], axis=1, keepdims=1)
    best = g.op("Where", [fundamental_weak(most_periodic, best), best, most_periodic])
    # A note sung over the previous note's reverb tail is most periodic at the pair's common
    # period, a whole multiple (3 or more) of its own. Its own period then still peaks clearly,
    # and so does twice that period, which a formant's ripple in speech does not keep up: such a
    # shorter period wins.
    short = int(LAG_MAX / 2.5) - LAG_MIN + 1                                           # periods that can be
    lags_row = np.arange(LAG_MIN, LAG_MIN + short, dtype=np.float32)[None, :]          # a third of another
    height_short = g.slice(height, 0, short, 1)
    # The best peak within three lags of twice the period (its own peak may sit a lag or more
    # aside): strided slices read lag 2 l + d for every l at once.
    doubled = g.op("Max", [g.op("Slice", [height, g.i64(LAG_MIN + d), g.i64(LAG_MIN + d + 2 * short), g.i64(1), g.i64(2)])
                           for d in range(-3, 4)])
    current = g.add(g.to_float(best), g.f32(float(LAG_MIN)))                            # [T, 1]
    ratio = g.div(current, g.const(lags_row))
    multiple = g.op("Round", [ratio])
    # Loosely: whole lags, and the tail's own peaks beside the note's pull its peak aside.
    miss = g.op("Abs", [g.sub(current, g.mul(multiple, g.const(lags_row)))])
    whole = g.op("LessOrEqual", [miss, g.add(g.mul(current, g.f32(MULTIPLE_TOLERANCE)), g.f32(0.5))])
    under = g.op("And", [whole, g.op("GreaterOrEqual", [ratio, g.f32(2.5)])])
    own = g.op("And", [g.slice(is_peak, 0, short, 1), g.op("And", [under, g.op("And", [
        g.op("GreaterOrEqual", [height_short, g.mul(best_height, g.f32(TAIL_PEAK_SHARE))]),
        g.op("GreaterOrEqual", [doubled, g.mul(height_short, g.f32(DOUBLE_SHARE))])])])])
    own_height = g.op("Where", [own, height_short, g.f32(-1.0)])
    own_best = g.op("ArgMax", [own_height], axis=1, keepdims=1)
    first_peak = g.op("GatherElements", [height, best], axis=1)                          # before the choice
    own_found = g.op("And", [g.op("Greater", [g.op("ReduceMax", [own_height], axes=[1], keepdims=1), g.f32(0.0)]),
                             fundamental_weak(best, own_best)])
    best = g.op("Where", [own_found,
                          own_best, best])
    lag = g.add(g.add(g.to_float(best), g.f32(float(LAG_MIN))), g.op("GatherElements", [shift, best], axis=1))
    midi = g.sub(g.f32(69.0 + 12.0 * math.log2(RATE_D / 440.0)),
                 g.mul(g.op("Log", [lag]), g.f32(12.0 / math.log(2.0))))
    midi = g.squeeze(midi, 1)                                                         # [T]
    # A note over a tail is as periodic as the common period shows.
    peak = g.op("Max", [first_peak, g.op("GatherElements", [height, best], axis=1)])
    clarity = g.squeeze(g.op("Clip", [peak, g.f32(0.0), g.f32(1.0)]), 1)

    voiced = g.op("And", [g.op("Greater", [clarity, g.f32(VOICING)]), g.op("Greater", [level_db, g.f32(SILENCE_DB)])])
    # Periodic flickers of one or two frames are what noise gives: an opening (erode, then
    # dilate) drops them.
    pool = dict(kernel_shape=[3], strides=[1], pads=[1, 1])
    voiced_f = g.unsqueeze(g.to_float(voiced), 0, 1)                                  # [1, 1, T]
    shrunk = g.op("Neg", [g.op("MaxPool", [g.op("Neg", [voiced_f])], **pool)])
    voiced_f = g.squeeze(g.op("MaxPool", [shrunk], **pool), 0, 1)                      # [T]

    # Novelty: mean rise of the log band levels, two frames after against two before. Only rises:
    # a note starts with one, while a release or a reverb's tail only falls and stays with its note.
    bands = g.op("MatMul", [bins, g.const(band_matrix())])                            # [T, BANDS]
    bands = g.mul(g.op("Log", [g.add(bands, g.f32(BAND_FLOOR))]), g.f32(10.0 / math.log(10.0)))
    bands = g.unsqueeze(g.op("Transpose", [bands], perm=[1, 0]), 0)                   # [1, BANDS, T]
    kernel = np.tile(np.array([-0.5, -0.5, 0.5, 0.5], np.float32), (BANDS, 1, 1))
    change = g.op("Conv", [bands, g.const(kernel)], group=BANDS, pads=[2, 1])
    novelty = g.op("ReduceMean", [g.op("Relu", [change])], axes=[1], keepdims=0)     # [1, T]
    novelty = g.squeeze(novelty, 0)
    # A note that stops dead into a hall splatters across the bands for a frame or two, then the
    # hall's spectrum comes back: a rise that opens a note's level history must still stand in
    # the bands three and four frames on.
    standing = np.tile(np.array([-0.5, -0.5, 0.0, 0.0, 0.0, 0.5, 0.5], np.float32), (BANDS, 1, 1))
    lasting = g.op("Conv", [bands, g.const(standing)], group=BANDS, pads=[2, 4])
    kept = g.op("ReduceMean", [g.op("Relu", [g.op("Min", [change, lasting])])], axes=[1], keepdims=0)
    kept = g.squeeze(kept, 0)

    # A reverb's tail stays periodic long after its note, at its note's pitch or, under the next
    # note, at the pair's common period. A frame well under the loudest one since the last onset
    # is such a tail: it decays without a new note starting, so it is voiced for no note.
    level_1t = g.unsqueeze(level_db, 0)
    history = looking_back(g, level_1t, frames, TAIL_SPAN, -200.0)                    # [1, SPAN + 1, T]
    # A hall's tail swells and dips as its echoes meet, which moves the bands as much as an onset
    # does. After a stretch of such a tail (every one of the last frames well under the loudest
    # of the span), an onset must also lift the level over those frames or move the pitch;
    # elsewhere (speech, a legato step to a softer note) the bands' rise is onset enough.
    under = g.to_float(g.op("Less", [level_1t, g.sub(g.op("ReduceMax", [history], axes=[1], keepdims=0),
                                                     g.f32(TAIL_DROP_DB))]))                # [1, T]
    recent = g.slice(looking_back(g, level_1t, frames, ONSET_LOOKBACK, -200.0), 0, ONSET_LOOKBACK, 1)  # frames t-6 .. t-1
    recent_3 = g.slice(recent, ONSET_LOOKBACK - 3, ONSET_LOOKBACK, 1)                   # frames t-3 .. t-1
    in_tail = g.op("Greater", [g.squeeze(g.op("ReduceMin", [g.slice(looking_back(g, under, frames, TAIL_STRETCH),
                                                                    0, TAIL_STRETCH, 1)], axes=[1], keepdims=0), 0),
                               g.f32(0.5)])                                                  # [T]
    later = next_frame(g, level_1t, -200.0)
    coming = g.op("Max", [level_1t, later, next_frame(g, later, -200.0)])
    # A held note that stops in a long hall leaves a tail little quieter than the note, whose
    # echoes of a vibrato beat into swells that move the bands like onsets. A stop is a sharp fall
    # of the level (the most of the next three frames STOP_FALL_DB under the most of the three
    # before) after a note held periodic at one pitch, after which the take rings on periodic at
    # that pitch, as a hall does and speech, whose syllables glide and end in consonants, mostly
    # does not; within STOP_SPAN frames of one, an onset must rise or move the pitch as in a tail.
    before_stop = g.op("ReduceMax", [recent_3], axes=[1], keepdims=0)                  # [1, T]
    stopped = g.op("Less", [coming, g.sub(before_stop, g.f32(STOP_FALL_DB))])
    ahead = next_frame(g, next_frame(g, midi, rank=1), rank=1)
    behind = previous_frame(g, previous_frame(g, midi, rank=1), rank=1)
    # Past the chunk's ends there is no pitch (0), which is no move.
    moves = g.op("And", [g.op("Greater", [g.op("Abs", [g.sub(ahead, behind)]), g.f32(ONSET_STEP)]),
                         g.op("And", [g.op("Greater", [ahead, g.f32(0.0)]), g.op("Greater", [behind, g.f32(0.0)])])])
    ringing, clear, far = clarity, clarity, midi
    for _ in range(STOP_RING - 1):
        clear = next_frame(g, clear, rank=1)
        far = next_frame(g, far, rank=1)
        ringing = g.op("Min", [ringing, clear])
    same_pitch = g.op("Not", [g.op("Greater", [g.op("Abs", [g.sub(far, behind)]), g.f32(ONSET_STEP)])])
    rings = g.op("And", [g.op("Greater", [ringing, g.f32(VOICING)]), g.op("And", [g.op("Not", [moves]), same_pitch])])
    held_note, back, back_m = clarity, clarity, behind
    for _ in range(STOP_HELD - 1):
        back = previous_frame(g, back, rank=1)
        back_m = previous_frame(g, back_m, rank=1)
        held_note = g.op("Min", [held_note, g.op("Where", [g.op("Greater", [g.op("Abs", [g.sub(back_m, behind)]),
                                                                          g.f32(STOP_HELD_SWING)]), g.f32(0.0), back])])
    rings = g.op("And", [rings, g.op("Greater", [held_note, g.f32(VOICING)])])
    stopped = g.op("And", [stopped, g.unsqueeze(rings, 0)])
    stop_recent = looking_back(g, g.to_float(stopped), frames, STOP_SPAN)
    after_stop = g.op("Greater", [g.op("ReduceMax", [g.slice(stop_recent, 0, STOP_SPAN, 1)], axes=[1], keepdims=0), g.f32(0.5)])
    in_tail = g.op("Or", [in_tail, g.squeeze(after_stop, 0)])
    rises = g.op("Greater", [g.squeeze(coming, 0), g.add(g.squeeze(g.op("ReduceMax", [recent], axes=[1], keepdims=0), 0),
                                                        g.f32(ONSET_RISE_DB))])
    # Inside a long note held clear under vibrato, a hall's echoes of the vibrato move the bands as
    # an onset does: there an onset must rise or move the pitch too, pitches being medians over a
    # vibrato's period (the hall has a frame of the note misread now and then).
    note_pitch = window_median(g, midi, frames, -HELD_PERIOD, HELD_PERIOD)
    next_pitch = window_median(g, midi, frames, 0, HELD_PERIOD)
    past_midi = g.slice(looking_back(g, g.unsqueeze(midi, 0), frames, HELD_FRAMES), 0, HELD_FRAMES, 1)   # t-48 .. t-1
    past_clear = g.slice(looking_back(g, g.unsqueeze(clarity, 0), frames, HELD_FRAMES), 0, HELD_FRAMES, 1)
    near = g.op("And", [g.op("Not", [g.op("Greater", [g.op("Abs", [g.sub(past_midi, g.unsqueeze(note_pitch, 0, 1))]),
                                                      g.f32(STOP_HELD_SWING)])]),
                        g.op("Greater", [past_clear, g.f32(HELD_CLARITY)])])
    held_count = g.squeeze(g.op("ReduceSum", [g.to_float(near), g.i64(1)], keepdims=0), 0)               # [T]
    held = g.op("Greater", [held_count, g.f32(HELD_FRAMES - HELD_MISSES - 0.5)])
    # One note, not a legato step within the stretch: its first period's median is the last one's.
    first_pitch = window_median(g, midi, frames, -HELD_FRAMES, HELD_PERIOD)
    held = g.op("And", [held, g.op("Not", [g.op("Greater", [g.op("Abs", [g.sub(first_pitch, note_pitch)]),
                                                            g.f32(HELD_DRIFT)])])])
    steps = g.op("Greater", [g.op("Abs", [g.sub(next_pitch, note_pitch)]), g.f32(ONSET_STEP)])
    onset = g.op("And", [g.op("And", [g.op("Greater", [novelty, g.f32(ONSET_NOVELTY)]),
                                       g.op("Greater", [kept, g.f32(ONSET_KEPT)])]),
                         g.op("And", [g.op("Or", [g.op("Not", [in_tail]), g.op("Or", [rises, moves])]),
                                      g.op("Or", [g.op("Not", [held]), g.op("Or", [rises, steps])])])])
    onset = g.to_float(onset)
    segment = g.unsqueeze(g.add(g.op("CumSum", [onset, g.scalar_i64(0)]), g.f32(1.0)), 0)   # [1, T], from 1
    same = g.op("Equal", [looking_back(g, segment, frames, TAIL_SPAN), g.unsqueeze(segment, 1)])
    loudest = g.op("ReduceMax", [g.op("Where", [same, history, g.f32(-200.0)])], axes=[1], keepdims=0)
    tail = g.op("Less", [level_db, g.sub(g.squeeze(loudest, 0), g.f32(TAIL_DROP_DB))])
    # After a stop since the onset, what stays STOP_TAIL_DB under the level before it is tail too.
    stop_level = g.op("Where", [stopped, before_stop, g.f32(-200.0)])
    stop_history = looking_back(g, stop_level, frames, TAIL_SPAN, -200.0)               # [1, SPAN + 1, T]
    held_before = g.op("ReduceMax", [g.op("Where", [same, stop_history, g.f32(-200.0)])], axes=[1], keepdims=0)
    tail = g.op("Or", [tail, g.op("Less", [level_db, g.sub(g.squeeze(held_before, 0), g.f32(STOP_TAIL_DB))])])
    voiced_f = g.mul(voiced_f, g.to_float(g.op("Not", [tail])))
    # What a tail's swells leave voiced between its dips is shorter than the analysis window:
    # an opening over four frames drops runs of up to three.
    voiced_f = g.unsqueeze(voiced_f, 0, 1)
    shrunk = g.op("Neg", [g.op("MaxPool", [g.op("Neg", [voiced_f])], kernel_shape=[4], strides=[1], pads=[1, 2])])
    voiced_f = g.squeeze(g.op("MaxPool", [shrunk], kernel_shape=[4], strides=[1], pads=[2, 1]), 0, 1)
    midi = g.mul(midi, voiced_f)

    # How much a frame's pitch counts: its periodicity squared, and nothing for a frame whose
    # pitch stands apart from both neighbours (a window straddling two notes, say).
    def apart(other):
        return g.op("Greater", [g.op("Abs", [g.sub(midi, other)]), g.f32(SPIKE_SEMITONES)])
    spike = g.op("And", [apart(previous_frame(g, midi, rank=1)), apart(next_frame(g, midi, rank=1))])
    weight = g.mul(g.mul(voiced_f, g.mul(clarity, clarity)), g.to_float(g.op("Not", [spike])))

    columns = [g.unsqueeze(c, 1) for c in (level_db, novelty, clarity, voiced_f, midi, weight)]
    features = g.unsqueeze(g.op("Concat", columns, axis=1), 0)                       # [1, T, C]
    g.output(features, "x_seg", [1, "T", CHANNELS])
    g.output(features, "x_est", [1, "T", CHANNELS])
    g.output(g.filled(g.op("Concat", [g.i64(1), frames], axis=0), True), "maskT", [1, "T"], B)
    g.save(path, "game_encoder")


# --- segmenter ------------------------------------------------------------------------------------

def same_run_weights(g, run, weight, w):
    """The weights of the w frames before each frame and of the w from it on [1, 2w, T], zero for
    frames of another voiced run."""
    run_stack = neighbour_stack(g, run, w, w)                                         # [1, 2w, T]
    same = g.to_float(g.op("Equal", [run_stack, g.unsqueeze(run, 1)]))
    return g.mul(neighbour_stack(g, weight, w, w), same)


def pitch_step(g, run, weight, midi, w):
    """Weighted mean pitch of the frame and the w - 1 after it minus that of the w frames
    before it, counting only frames of the same voiced run. Returns (|difference| [1, T], both
    sides weighty enough [1, T] bool)."""
    weights = same_run_weights(g, run, weight, w)
    weighted = g.mul(weights, neighbour_stack(g, midi, w, w))
    sides = []
    for first, end in ((0, w), (w, 2 * w)):
        total = sum_channels(g, weights, first, end)
        sides.append((total, g.safe_div(sum_channels(g, weighted, first, end), total)))
    (w_before, m_before), (w_after, m_after) = sides
    ok = g.op("And", [g.op("Greater", [w_before, g.f32(PITCH_MIN_WEIGHT)]),
                      g.op("Greater", [w_after, g.f32(PITCH_MIN_WEIGHT)])])
    return g.op("Abs", [g.sub(m_after, m_before)]), ok


def side_statistics(weights, pitches, first, end, g):
    """Over channels first .. end-1 of the [1, C, T] stacks: the side's total weight, its
    weighted mean pitch and its weighted mean deviation from that mean, each [1, 1, T]."""
    side_w = g.slice(weights, first, end, 1)
    side_m = g.slice(pitches, first, end, 1)
    total = g.op("ReduceSum", [side_w, g.i64(1)], keepdims=1)
    mean = g.safe_div(g.op("ReduceSum", [g.mul(side_w, side_m), g.i64(1)], keepdims=1), total)
    swing = g.safe_div(g.op("ReduceSum", [g.mul(side_w, g.op("Abs", [g.sub(side_m, mean)])), g.i64(1)], keepdims=1),
                       total)
    return total, mean, swing


def held_step(g, run, weight, midi, w):
    """The step between the weighted mean pitch of the w frames from each frame on and that of
    the w frames before it (same voiced run only), less HOLD_SWING times the two sides' weighted
    mean deviation from their means. Notes that hold their pitch, however short, keep the whole
    step; any swing or glide over the same frames costs more than it moves the means (a vibrato
    of up to 130 cents at 7.5 Hz stays under a tenth of a semitone). Returns [1, T], zero where a
    side lacks weight."""
    weights = same_run_weights(g, run, weight, w)
    pitches = neighbour_stack(g, midi, w, w)
    (w_before, m_before, s_before), (w_after, m_after, s_after) = [
        side_statistics(weights, pitches, first, end, g) for first, end in ((0, w), (w, 2 * w))]
    step = g.sub(g.op("Abs", [g.sub(m_after, m_before)]), g.mul(g.add(s_before, s_after), g.f32(HOLD_SWING)))
    enough = g.op("And", [g.op("Greater", [w_before, g.f32(HOLD_MIN_WEIGHT)]),
                          g.op("Greater", [w_after, g.f32(HOLD_MIN_WEIGHT)])])
    step = g.mul(g.op("Relu", [step]), g.to_float(enough))
    return g.squeeze(step, 1)


def glided_step(g, run, weight, midi, side, gap, min_weight, steps=None):
    """The step between the weighted mean pitches of the `side` frames before and after the
    2 * gap frames t - gap .. t + gap - 1 (same voiced run only), where both sides hold their
    pitch within FLAT_SWING: notes joined by a glide, the glide left out. A vibrato holds no side
    that flat. With `steps` (low, high), only steps strictly between those semitones count.
    Returns [1, T], zero elsewhere."""
    reach = side + gap
    weights = same_run_weights(g, run, weight, reach)
    pitches = neighbour_stack(g, midi, reach, reach)
    sides = [side_statistics(weights, pitches, first, first + side, g) for first in (0, reach + gap)]
    held = [g.op("And", [g.op("Greater", [total, g.f32(min_weight)]), g.op("Less", [swing, g.f32(FLAT_SWING)])])
            for total, _, swing in sides]
    step = g.mul(g.op("Abs", [g.sub(sides[1][1], sides[0][1])]), g.to_float(g.op("And", held)))
    if steps is not None:
        within = g.op("And", [g.op("Greater", [step, g.f32(steps[0])]), g.op("Less", [step, g.f32(steps[1])])])
        step = g.mul(step, g.to_float(within))
    return g.squeeze(step, 1)


def nearby_max(g, x_1t, radius):
    """The largest value within `radius` frames of each frame, [1, T]."""
    return g.squeeze(g.op("MaxPool", [g.unsqueeze(x_1t, 0)], kernel_shape=[2 * radius + 1], strides=[1],
                          pads=[radius, radius]), 0)


def segmenter(path):
    g = Graph(PRODUCER)
    x_seg = g.input("x_seg", [1, "T", "C"])
    mask = g.input("maskT", [1, "T"], B)
    g.input("t", [1])
    g.input("radius", [], I64)
    g.input("language", [1], I64)
    threshold = g.input("threshold", [])
    prev = g.input("prev_boundaries", [1, "T"], B)
    known = g.input("known_boundaries", [1, "T"], B)

    voiced = g.channel(x_seg, CH_VOICED)                                              # [1, T]
    midi = g.channel(x_seg, CH_MIDI)
    novelty = g.channel(x_seg, CH_NOVELTY)
    # Voiced runs bridge dropouts of up to two frames (a closing: dilate, then erode).
    pool = dict(kernel_shape=[3], strides=[1], pads=[1, 1])
    grown = g.op("MaxPool", [g.unsqueeze(voiced, 0)], **pool)
    closed = g.squeeze(g.op("Neg", [g.op("MaxPool", [g.op("Neg", [grown])], **pool)]), 0)
    was_closed = previous_frame(g, closed)
    inside = g.mul(closed, was_closed)                                                # a run goes on

    # Voicing change: voiced share of the next frames minus that of the previous ones.
    span = VOICING_SPAN
    taps = [-1.0 / span] * span + [1.0 / span] * span
    voicing = g.op("Abs", [frame_conv(g, voiced, taps, span)])
    strength = g.mul(voicing, g.f32(VOICING_SCALE))

    # Pitch step within one voiced run, over most of a vibrato cycle each side so that a
    # vibrato mostly averages out.
    onsets = g.op("Relu", [g.sub(closed, was_closed)])
    run = g.op("CumSum", [onsets, g.scalar_i64(1)])                                   # [1, T]
    step, enough = pitch_step(g, run, g.channel(x_seg, CH_WEIGHT), midi, PITCH_SPAN)
    step = g.mul(g.mul(step, g.mul(g.to_float(enough), inside)), g.f32(PITCH_SCALE))
    # A vibrato left over in the two means makes a step's rise wobble: only the top within
    # STEP_RADIUS frames counts, so one held step is one boundary.
    step_top = nearby_max(g, step, STEP_RADIUS)
    step_peak = g.mul(step, g.to_float(g.op("Equal", [step, step_top])))
    # Steps between held pitches, over a few frames each side: a fast run's notes, shorter than
    # the long span, which smears them into steps between the notes. They count where two of them
    # come within the long span, and there the long-span step does not; elsewhere the long span
    # places a step more surely under a vibrato.
    held = g.mul(g.mul(held_step(g, run, g.channel(x_seg, CH_WEIGHT), midi, HOLD_SPAN), inside), g.f32(PITCH_SCALE))
    # Notes joined by glides: the glide's frames swing, so the step between held pitches is read
    # across it, where no such step stands near (its plateau would give two boundaries for one).
    reach = FLAT_SIDE + FLAT_GAP
    held_near = nearby_max(g, held, reach)
    glided = g.mul(g.mul(glided_step(g, run, g.channel(x_seg, CH_WEIGHT), midi, FLAT_SIDE, FLAT_GAP, FLAT_MIN_WEIGHT),
                         inside), g.f32(PITCH_SCALE))
    # A sharp step between notes of a few frames: the window straddling it swings the sides of the
    # step between held pitches, so it is read between the frames either side of it, where no such
    # step stands within the peak radius.
    sharp = g.mul(g.mul(glided_step(g, run, g.channel(x_seg, CH_WEIGHT), midi, STEP_SIDE, STEP_GAP, STEP_MIN_WEIGHT),
                        inside), g.f32(PITCH_SCALE))
    sharp = g.mul(sharp, g.to_float(g.op("Less", [nearby_max(g, held, PEAK_RADIUS), threshold])))
    # Notes of about 50 ms hold their pitch for only two frames between the windows straddling their
    # steps: there the step is read between two frames each side, where neither the step between held
    # pitches nor the sharp one stands within the peak radius.
    short = g.mul(g.mul(glided_step(g, run, g.channel(x_seg, CH_WEIGHT), midi, SHORT_SIDE, SHORT_GAP, SHORT_MIN_WEIGHT,
                                    SHORT_STEPS), inside), g.f32(PITCH_SCALE))
    short_apart = g.op("Less", [nearby_max(g, g.op("Max", [held, sharp]), PEAK_RADIUS), threshold])
    held = g.op("Max", [held, g.mul(glided, g.to_float(g.op("Less", [held_near, threshold]))), sharp,
                        g.mul(short, g.to_float(short_apart))])
    held_top = nearby_max(g, held, PEAK_RADIUS)
    held_peak = g.to_float(g.op("And", [g.op("Equal", [held, held_top]), g.op("Greater", [held, threshold])]))
    # Another such step between STEP_RADIUS and PITCH_SPAN frames away: peaks nearer are one step.
    taps = [1.0 if abs(d) >= STEP_RADIUS else 0.0 for d in range(-PITCH_SPAN, PITCH_SPAN + 1)]
    fast = g.mul(held_peak, g.to_float(g.op("Greater", [frame_conv(g, held_peak, taps, PITCH_SPAN), g.f32(0.5)])))
    fast_zone = nearby_max(g, fast, HOLD_RADIUS)
    strength = g.op("Max", [strength, g.mul(held, fast_zone), g.mul(step_peak, g.sub(g.f32(1.0), fast_zone))])

    # Spectral change inside a voiced run, away from pitch steps: onsets from silence are the
    # voicing change's and a moving pitch moves the spectrum too.
    steady = g.to_float(g.op("Less", [g.op("Max", [step, g.mul(held, fast_zone)]), threshold]))
    # Nor where the level falls: a note's release into a hall turns the spectrum to the hall's
    # as the direct sound stops, which raises some bands while the note ends.
    level = g.channel(x_seg, CH_DB)
    before = previous_frame(g, level, -200.0)
    earlier = g.op("Max", [before, previous_frame(g, before, -200.0), previous_frame(g, previous_frame(g, before, -200.0), -200.0)])
    after = next_frame(g, level, -200.0)
    coming = g.op("Max", [level, after, next_frame(g, after, -200.0)])
    holds = g.to_float(g.op("Not", [g.op("Less", [coming, g.sub(earlier, g.f32(RELEASE_DB))])]))
    novelty = g.mul(g.mul(novelty, g.mul(g.mul(inside, steady), holds)), g.f32(NOVELTY_SCALE))
    strength = g.op("Max", [strength, novelty])

    # Local maxima above the threshold; earlier frames win ties.
    strength = g.mul(strength, g.to_float(mask))
    index = g.op("Range", [g.f32(0.0), g.to_float(g.squeeze(g.dim(x_seg, 1), 0)), g.f32(1.0)])
    ranked = g.sub(strength, g.mul(g.unsqueeze(index, 0), g.f32(1e-7)))
    pooled = nearby_max(g, ranked, PEAK_RADIUS)
    peaks = g.op("And", [g.op("Equal", [ranked, pooled]), g.op("Greater", [strength, threshold])])
    boundaries = g.op("Or", [g.op("And", [peaks, mask]), g.op("Or", [prev, known])])
    g.output(boundaries, "boundaries", [1, "T"], B)
    g.save(path, "game_segmenter")


# --- bd2dur ---------------------------------------------------------------------------------------

def bd2dur(path):
    g = Graph(PRODUCER)
    boundaries = g.input("boundaries", [1, "T"], B)
    mask = g.input("maskT", [1, "T"], B)
    duration = g.input("duration", [1])
    ids, count, frames = slot_ids(g, boundaries, mask)
    counts = per_slot_sum(g, ids, g.to_float(mask), frames)                           # [1, T]
    ends = g.op("Min", [g.mul(g.op("CumSum", [counts, g.scalar_i64(1)]), g.f32(HOP / SAMPLE_RATE)), duration])
    starts = previous_frame(g, ends)
    g.output(g.op("Relu", [g.sub(ends, starts)]), "durations", [1, "N"])
    g.output(slot_mask(g, count, frames), "maskN", [1, "N"], B)
    g.save(path, "game_bd2dur")


# --- estimator ------------------------------------------------------------------------------------

def estimator(path):
    g = Graph(PRODUCER)
    x_est = g.input("x_est", [1, "T", "C"])
    mask = g.input("maskT", [1, "T"], B)
    g.input("maskN", [1, "N"], B)
    boundaries = g.input("boundaries", [1, "T"], B)
    g.input("threshold", [])
    ids, _, frames = slot_ids(g, boundaries, mask)
    in_chunk = g.to_float(mask)
    voiced = g.mul(g.channel(x_est, CH_VOICED), in_chunk)
    weight = g.mul(g.channel(x_est, CH_WEIGHT), in_chunk)
    total = per_slot_sum(g, ids, weight, frames)
    pitch = per_slot_sum(g, ids, g.mul(weight, g.channel(x_est, CH_MIDI)), frames)
    g.output(g.safe_div(pitch, total), "scores", [1, "M"])
    voiced_share = g.safe_div(per_slot_sum(g, ids, voiced, frames), per_slot_sum(g, ids, in_chunk, frames))
    # A slot of voiced frames none of which carries a pitch (a tail's flicker between notes) is
    # no sung note: it would be one at MIDI 0.
    present = g.op("And", [g.op("Greater", [voiced_share, g.f32(0.5)]), g.op("Greater", [total, g.f32(PRESENCE_WEIGHT)])])
    g.output(present, "presence", [1, "M"], B)
    g.save(path, "game_estimator")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_game_models.py MODELS_DIR")
    folder = os.path.join(sys.argv[1], "GAME")
    os.makedirs(folder, exist_ok=True)
    encoder(os.path.join(folder, "encoder.onnx"))
    segmenter(os.path.join(folder, "segmenter.onnx"))
    bd2dur(os.path.join(folder, "bd2dur.onnx"))
    estimator(os.path.join(folder, "estimator.onnx"))
    config = {"samplerate": SAMPLE_RATE, "timestep": 0.01, "loop": False, "embedding_dim": CHANNELS}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
