#!/usr/bin/env python3
"""Writes the default pitch models: "rmvpe.onnx" and "fcpe.onnx" with the input and output layout
the pitch detectors expect, plus the FCPE side tables "mel_filterbank.bin" and "cent_table.bin".

These are stand-ins for the neural models, which cannot be shipped: they estimate pitch with plain
signal processing expressed as ONNX operators, so a fresh build can analyse a take. A user who has
the neural files puts them in the models folder and they are used instead.

  rmvpe.onnx  inputs  waveform [1, N] (16 kHz), threshold [1]
              output  salience [1, N / 160 + 1, 360], bin j = 20 j + 1997.3794 cents
              Per 10 ms frame (1024 samples centred on sample 160 t): the windowed power spectrum
              up to 4 kHz through MatMuls with cosine and sine bases, a further MatMul giving the
              autocorrelation at the fractional lag of every bin (the bins go on 96 further up, where
              2f and 3f of every candidate lie),
              normalised by the window's own autocorrelation and the frame energy. Salience is the periodicity,
              less 0.2 x the periodicity at 2f and 3f (so a sub-octave loses to the true pitch)
              and at the most periodic of 4f, 5f and 6f (so do lower sub-harmonics in noise),
              and a small cost for long lags, mapped so periodicity 0.5 lands on the engine's
              threshold (0.03); bins under the given threshold are cleared. A candidate under
              120 Hz also needs periodic energy from 1.5 to 8.5 times its pitch over three frames
              and, a little more periodic, in its own frame (hum and rumble have none),
              and one near 50 or 60 Hz energy at its even harmonics (mains hum has odd ones only).
              Frames more than 46 dB under the loudest frame are silent.
  fcpe.onnx   input   mel [1, T, 128] (the detector's natural-log mel, Slaney bands to 8 kHz)
              output  salience [1, T, 360], bin i = cent_table[i]
              The band magnitudes (compressed) are interpolated onto a linear frequency grid and
              compared with a cosine comb per candidate pitch: teeth on the harmonics, troughs
              half-way between and below half the pitch, using only the frequencies where the mel
              bands are narrow enough to resolve that pitch's harmonics. Same guards, silence floor
              and mapping as above; less exact than the waveform model, since the mel has lost
              the fine structure of the spectrum. A candidate under 90 Hz needs periodic band
              energy from twice its pitch up (mains hum is a lone line), and near 50 or 60 Hz
              at its even harmonics too.

Usage: make_pitch_models.py OUTPUT_DIR      (Debian's python3-onnx 1.12 and numpy; opset 17)
"""
import os
import sys

import numpy as np

sys.dont_write_bytecode = True  # nothing written beside the sources
from pitch_graph import FLOAT, Graph  # noqa: E402

SAMPLE_RATE = 16000
HOP = 160
FRAME = 1024
BANDS = 128
FFT_BINS = 513
BIN_HZ = 15.625
SALIENCE_BINS = 360

# Shared by both models: the silence floor under the loudest frame and the sub-octave guard.
SILENCE_DB = 46.0
GUARD = 0.2
FAR_MULTIPLES = (4, 5, 6)     # the waveform model's guard also looks this far up

RMVPE_DFT = 2048              # zero-padded, so the autocorrelation does not wrap at long lags
RMVPE_BINS = 512              # 0 .. 4 kHz
RMVPE_THRESHOLD = 0.03        # what the engine passes to the RMVPE detector
RMVPE_VOICED_PERIODICITY = 0.5
RMVPE_LAG_COST = 0.06         # at the longest lag: of two equally periodic lags, the shorter wins
RMVPE_WINDOW_FLOOR = 0.5      # the window correction stops growing below ~50 Hz
OCTAVE_BINS = 60              # 2f is 1200 cents, 60 bins of 20 cents, up
TWELFTH_BINS = 1200.0 * np.log2(3.0) / 20.0     # 3f is 95.1 bins up: read between bins 95 and 96
RMVPE_EXTENDED_BINS = SALIENCE_BINS + int(np.ceil(TWELFTH_BINS))

# A low pitch is a voice only with periodic energy in its upper harmonics: mains hum is a lone
# sine, and rumble's energy sits under about 100 Hz, where it can look periodic over one frame.
# Candidates below LOW_PITCH_HZ need, above 1.5 times their pitch, a share of the frame's energy
# (small: a triangle's third harmonic holds about 1 %) and a clear periodicity there. (A pure sine
# above SINE_HZ still counts when it is this clean: a tone is a fair test signal.)
LOW_PITCH_HZ = 120.0
SINE_HZ = 90.0
SINE_PERIODICITY = 0.9
UPPER_SHARE = 0.005
# The upper harmonics read are 2f ... 8f, where a voice stands clear of broadband noise and a
# room's smearing is small, summed over three frames: rumble's chance periodicity there does not
# last. Rumble reaches it under about 70 Hz; a low speaking voice in a room keeps less than a
# clean one, so the periodicity asked for eases a little from there to LOW_PITCH_HZ. (Easing it
# further wins back more of such a voice but also voices the weakly periodic consonants of clean
# speech, which no note then covers.)
UPPER_TOP = 8.5
UPPER_PERIODICITY = (0.7, 0.6)  # at RUMBLE_HZ and below, at LOW_PITCH_HZ
# The frame itself must also pass, by this much more: three frames summed let a consonant's
# weakly periodic frame ride on a vowel beside it, and that voiced whole stretches with no pitch.
UPPER_OWN_MARGIN = 0.1
RUMBLE_HZ = 72.0
# Mains hum carries odd harmonics only: near 50 and 60 Hz a candidate also needs energy at its
# even harmonics (the periodicity of the upper harmonics at half its lag above EVEN_PERIODICITY).
# Elsewhere an odd-harmonic tone (a triangle) still counts.
MAINS_HZ = (50.0, 60.0)
MAINS_CENTS = 100.0
EVEN_PERIODICITY = -0.5

FCPE_THRESHOLD = 0.05         # what the engine passes to the FCPE detector
FCPE_GRID_BINS = 512          # 0 .. 4 kHz
FCPE_GRID_TOP_HZ = 4000.0
FCPE_COMPRESSION = 1.5        # band magnitude exponent
FCPE_VOICED_PERIODICITY = 0.36
FCPE_SLOPE = 10.0
FCPE_LOW_PITCH_HZ = 90.0      # rumble never reached the mel model; hum does
FCPE_UPPER_START = 2.0        # in pitches: where a low candidate's upper harmonics begin
FCPE_UPPER_SHARE = 0.03        # of the compressed band magnitudes
FCPE_UPPER_PERIODICITY = 0.3


# --- the detector's own tables -----------------------------------------------------------------

def f32(x):
    return np.float32(x)


def fcpe_mel_points():
    """The 130 HTK-scale points of the FCPE detector's built-in filterbank, in float as it has them."""
    mel_max = f32(2595.0) * f32(np.log10(np.float64(f32(1.0) + f32(8000.0) / f32(700.0))))
    step = mel_max / f32(129.0)
    points = np.zeros(BANDS + 2, np.float32)
    for k in range(BANDS + 2):
        exponent = f32(k) * step / f32(2595.0)
        points[k] = f32(700.0) * f32(np.power(10.0, np.float64(exponent))) - f32(700.0)
    return points


def fcpe_filterbank():
    """The FCPE detector's built-in 128 x 513 area-normalised (Slaney) triangles."""
    points = fcpe_mel_points()
    bank = np.zeros((BANDS, FFT_BINS), np.float32)
    for i in range(BANDS):
        lower, centre, upper = points[i], points[i + 1], points[i + 2]
        for j in range(FFT_BINS):
            f = f32(j) * f32(BIN_HZ)
            if f < lower or f > upper:
                continue
            if f < centre:
                bank[i, j] = f32(2.0) * (f - lower) / ((centre - lower) * (upper - lower))
            else:
                bank[i, j] = f32(2.0) * (upper - f) / ((upper - centre) * (upper - lower))
    return bank


def fcpe_cent_table():
    return (np.float32(2051.1489) + np.float32(19.77755) * np.arange(SALIENCE_BINS, dtype=np.float32)).astype(np.float32)


def rmvpe_bin_hz(count=SALIENCE_BINS):
    cents = np.float32(20.0) * np.arange(count, dtype=np.float32) + np.float32(1997.3794)
    return 10.0 * np.power(2.0, cents.astype(np.float64) / 1200.0)


# --- shared signal processing ------------------------------------------------------------------

def hann(n):
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / (n - 1))


def band_taper(freqs, low=(40.0, 70.0), high=(3000.0, 4000.0)):
    """Raised-cosine pass band: keeps rumble and the unresolved top of the spectrum out."""
    w = np.ones_like(freqs)
    w[freqs < low[0]] = 0.0
    rise = (freqs >= low[0]) & (freqs < low[1])
    w[rise] = 0.5 - 0.5 * np.cos(np.pi * (freqs[rise] - low[0]) / (low[1] - low[0]))
    fall = (freqs > high[0]) & (freqs <= high[1])
    w[fall] = 0.5 + 0.5 * np.cos(np.pi * (freqs[fall] - high[0]) / (high[1] - high[0]))
    w[freqs > high[1]] = 0.0
    return w


def comb_kernel(freqs, pitch):
    """cos(2 pi f / pitch) per frequency (rows) and candidate pitch (columns); everything below
    half the pitch counts as a trough, since a voice has no energy under its fundamental."""
    kernel = np.cos(2.0 * np.pi * freqs[:, None] / pitch[None, :])
    return np.where(freqs[:, None] < 0.5 * pitch[None, :], -1.0, kernel)


def near_mains(pitch):
    """True for the candidate pitches within MAINS_CENTS of a mains frequency."""
    cents = 1200.0 * np.log2(np.asarray(pitch)[:, None] / np.asarray(MAINS_HZ)[None, :])
    return (np.abs(cents) <= MAINS_CENTS).any(axis=1)


def mains_range(pitch):
    """The first and one past the last candidate near a mains frequency: only these bins get
    the even-harmonic columns."""
    near = np.flatnonzero(near_mains(pitch))
    return int(near[0]), int(near[-1]) + 1


def not_hum(g, even, pitch, rank):
    """True where a low candidate is no mains hum: away from the mains frequencies, or with its
    even harmonics there. even holds the candidates of mains_range(pitch) on the last axis."""
    first, last = mains_range(pitch)
    pads = [0] * (2 * rank)
    pads[rank - 1], pads[2 * rank - 1] = first, len(pitch) - last
    even = g.op("Pad", [even, g.i64(pads), g.f32(1.0)])      # bins outside the range pass
    mains = near_mains(pitch).reshape((1,) * (rank - 1) + (-1,))
    return g.op("Or", [g.const(~mains, "not_mains"), g.op("Greater", [even, g.f32(EVEN_PERIODICITY)])])


def window_autocorrelation(window, lags):
    """Autocorrelation of the window at fractional lags (band-limited interpolation)."""
    n = 8 * len(window)
    power = np.abs(np.fft.rfft(window, n)) ** 2
    k = np.arange(len(power))
    weight = np.full(len(power), 2.0)
    weight[0] = weight[-1] = 1.0
    return np.array([(weight * power * np.cos(2.0 * np.pi * k * lag / n)).sum() for lag in lags]) / n


# --- graph pieces shared by both models ---------------------------------------------------------

def silence_mask(g, energy, reduce_axes, absolute_floor):
    """1 where a frame's energy is within SILENCE_DB of the loudest frame and above the absolute
    floor, else 0 (same shape as energy)."""
    peak = g.op("ReduceMax", [energy], axes=reduce_axes, keepdims=1)
    relative = g.op("Mul", [peak, g.f32(10.0 ** (-SILENCE_DB / 10.0))])
    loud = g.op("And", [g.op("Greater", [energy, relative]), g.op("Greater", [energy, g.f32(absolute_floor)])])
    return g.op("Cast", [loud], to=FLOAT)


def guarded_periodicity(g, p1, p2, p3, lag_cost=None):
    """Periodicity at f less GUARD x the positive periodicity at 2f and 3f (and a lag cost)."""
    guard = g.op("Add", [g.op("Relu", [p2]), g.op("Relu", [p3])])
    q = g.op("Sub", [p1, g.op("Mul", [guard, g.f32(GUARD)])])
    if lag_cost is not None:
        q = g.op("Sub", [q, g.f32(lag_cost)])
    return g.op("Clip", [q, g.f32(-1.0), g.f32(1.5)])


# --- rmvpe.onnx --------------------------------------------------------------------------------

def rmvpe_tables():
    window = hann(FRAME)
    half = FRAME // 2
    k = np.arange(RMVPE_BINS)
    freqs = k * SAMPLE_RATE / RMVPE_DFT

    # Windowed DFT bases with the phase measured from the frame's centre, which leaves the power
    # spectrum as it is: the cosines are even and the sines odd about the centre, so they need only
    # the sum and the difference of the frame's two halves (the second half reversed), half the
    # work of a full basis. Removing the frame's mean first only changes the even half:
    # (x - mean x) w cos == sum (x_n + x_1023-n) (w cos - mean over the half).
    centred = np.arange(half) - (FRAME - 1) / 2.0
    angle = 2.0 * np.pi * np.outer(centred, k) / RMVPE_DFT
    even = np.cos(angle) * window[:half, None]
    even -= even.mean(axis=0, keepdims=True)
    odd = np.sin(angle) * window[:half, None]

    # The candidates' bins go on upwards far enough to hold 2f and 3f of every candidate: the
    # guard reads its multiples from there instead of from columns of their own.
    pitch = rmvpe_bin_hz(RMVPE_EXTENDED_BINS)
    lags = np.concatenate([[0.0], SAMPLE_RATE / pitch])
    column_pitch = np.concatenate([[np.inf], pitch])
    rw = window_autocorrelation(window, lags)
    correction = 1.0 / np.maximum(rw / rw[0], RMVPE_WINDOW_FLOOR)

    one_sided = np.full(RMVPE_BINS, 2.0)
    one_sided[0] = 1.0
    kernel = comb_kernel(freqs, column_pitch)
    kernel[:, 0] = 1.0                                   # lag 0: the frame's energy
    lag_table = (one_sided * band_taper(freqs))[:, None] * kernel * correction[None, :]

    lag_cost = RMVPE_LAG_COST * pitch[0] / pitch[:SALIENCE_BINS]

    # Upper harmonics of the low candidates: periodicity and energy from 1.5 to UPPER_TOP times the pitch,
    low = pitch[pitch < LOW_PITCH_HZ]
    upper = ((freqs[:, None] >= 1.5 * low[None, :]) & (freqs[:, None] < UPPER_TOP * low[None, :])) \
        * (one_sided * band_taper(freqs))[:, None]
    # and, near the mains frequencies, at half the lag: the even harmonics hum lacks.
    first, last = mains_range(low)
    even_correction = 1.0 / np.maximum(window_autocorrelation(window, SAMPLE_RATE / (2.0 * low[first:last])) / rw[0],
                                       RMVPE_WINDOW_FLOOR)
    even_harmonics = upper[:, first:last] * comb_kernel(freqs, 2.0 * low[first:last]) * even_correction[None, :]
    upper_tables = np.concatenate([upper * kernel[:, 1:1 + len(low)] * correction[None, 1:1 + len(low)], upper,
                                   even_harmonics],
                                  axis=1)
    lag_table = np.concatenate([lag_table, upper_tables], axis=1)

    # A full-scale tone's frame energy, to place the absolute silence floor 100 dB under it.
    tone = np.sin(2.0 * np.pi * 220.0 * np.arange(FRAME) / SAMPLE_RATE)
    first, second = tone[:half], tone[half:][::-1]
    power = ((first + second) @ even) ** 2 + ((first - second) @ odd) ** 2
    full_scale = float(power @ lag_table[:, 0])
    return even, odd, lag_table, lag_cost, full_scale * 1e-10


def far_multiples(g, p1):
    """The largest positive periodicity at 4, 5 and 6 times each candidate, read from the
    candidates' own bins (20 cents apart, so a multiple is a fixed shift; the best of three
    neighbouring bins covers the rounding). Broadband noise under a high voice makes the
    voice's whole sub-harmonics nearly as periodic as the voice, and the guard at 2f and 3f does
    not reach them. Multiples above the top bin count as not periodic. Plain slices and
    elementwise maxima over the bins that have multiples: a gather with a reduction over it
    cost a quarter of the model's time."""
    shifts = [int(round(1200.0 * np.log2(k) / 20.0)) for k in FAR_MULTIPLES]
    low = min(shifts) - 1
    reach = SALIENCE_BINS - low                     # bins whose lowest multiple is in range
    positive = g.op("Pad", [g.op("Relu", [g.slice(p1, low, SALIENCE_BINS, 1)]), g.i64([0, 0, 0, 2])])
    spread = g.op("Max", [g.slice(positive, 0, reach, 1), g.slice(positive, 1, reach + 1, 1),
                          g.slice(positive, 2, reach + 2, 1)])                       # bin low + 1 + i
    parts = [g.op("Pad", [g.slice(spread, shift - low - 1, reach, 1), g.i64([0, 0, 0, shift - low - 1])])
             for shift in shifts]                                                   # [T, reach] each
    best = g.op("Max", parts)
    return g.op("Pad", [best, g.i64([0, 0, 0, SALIENCE_BINS - reach])])          # [T, 360]


def three_frames(g, x):
    """Each frame's row summed with its neighbours' ([T, n], zeros beyond the ends)."""
    padded = g.op("Pad", [x, g.i64([1, 0, 1, 0])])
    return g.op("Sum", [g.slice(padded, 0, -2, 0), g.slice(padded, 1, -1, 0),
                        g.slice(padded, 2, np.iinfo(np.int64).max, 0)])


def upper_periodicity_needed(low):
    """The upper harmonics' periodicity a low candidate needs, falling on a log scale from
    RUMBLE_HZ to LOW_PITCH_HZ."""
    pitch = rmvpe_bin_hz()[:low]
    a = np.clip(np.log(pitch / RUMBLE_HZ) / np.log(LOW_PITCH_HZ / RUMBLE_HZ), 0.0, 1.0)
    return UPPER_PERIODICITY[0] + a * (UPPER_PERIODICITY[1] - UPPER_PERIODICITY[0])


def build_rmvpe(path):
    even, odd, lag_table, lag_cost, absolute_floor = rmvpe_tables()
    half = FRAME // 2
    g = Graph("rmvpe_default")
    waveform = g.input("waveform", [1, "samples"])
    threshold = g.input("threshold", [1])

    # Frame t holds samples 160 t - 512 ... 160 t + 511 (zeros outside the take), t = 0 ... N / 160.
    # Padded to T + 6 rows of 160 samples, frame t is rows t ... t + 5 and the start of row t + 6.
    x = g.op("Reshape", [waveform, g.i64([-1])])
    count = g.op("Shape", [x])                                              # [1]
    frames = g.op("Add", [g.op("Div", [count, g.i64([HOP])]), g.i64([1])])  # [1]: T = N / 160 + 1
    rows = FRAME // HOP
    padded_length = g.op("Mul", [g.op("Add", [frames, g.i64([rows])]), g.i64([HOP])])
    tail = g.op("Sub", [padded_length, g.op("Add", [count, g.i64([half])])])
    pads = g.op("Concat", [g.i64([half]), tail], axis=0)
    padded = g.op("Pad", [x, pads], mode="constant")
    blocks = g.op("Reshape", [padded, g.i64([-1, HOP])])                    # [T + 6, 160]
    pieces = [g.op("Slice", [blocks, g.i64([r]), g.i64([r - rows]), g.i64([0])]) for r in range(rows)]
    pieces.append(g.op("Slice", [blocks, g.i64([rows, 0]), g.i64([np.iinfo(np.int64).max, FRAME - rows * HOP]),
                                 g.i64([0, 1])]))
    framed = g.op("Concat", pieces, axis=1)                                 # [T, 1024]

    first = g.slice(framed, 0, half, 1)
    second = g.op("Slice", [framed, g.i64([FRAME - 1]), g.i64([half - 1]), g.i64([1]), g.i64([-1])])
    real = g.op("MatMul", [g.op("Add", [first, second]), g.const(even, "dft_even")])
    imaginary = g.op("MatMul", [g.op("Sub", [first, second]), g.const(odd, "dft_odd")])
    power = g.op("Add", [g.op("Mul", [real, real]), g.op("Mul", [imaginary, imaginary])])
    lagged = g.op("MatMul", [power, g.const(lag_table, "lag_table")])       # [T, 1 + 456 + 2 x low]
    energy = g.slice(lagged, 0, 1, 1)                                       # [T, 1]
    periodicity = g.op("Div", [lagged, g.op("Add", [energy, g.f32(1e-20)])])
    p1 = g.slice(periodicity, 1, 1 + SALIENCE_BINS, 1)
    p2 = g.slice(periodicity, 1 + OCTAVE_BINS, 1 + OCTAVE_BINS + SALIENCE_BINS, 1)
    below = int(np.floor(TWELFTH_BINS))
    part = float(TWELFTH_BINS - below)
    p3 = g.op("Add", [g.op("Mul", [g.slice(periodicity, 1 + below, 1 + below + SALIENCE_BINS, 1), g.f32(1.0 - part)]),
                      g.op("Mul", [g.slice(periodicity, 2 + below, 2 + below + SALIENCE_BINS, 1), g.f32(part)])])
    q = guarded_periodicity(g, p1, p2, p3, lag_cost)
    q = g.op("Sub", [q, g.op("Mul", [far_multiples(g, p1), g.f32(GUARD)])])
    low = int((rmvpe_bin_hz() < LOW_PITCH_HZ).sum())
    start = 1 + RMVPE_EXTENDED_BINS
    upper = g.slice(lagged, start, start + low, 1)
    upper_energy = g.slice(lagged, start + low, start + 2 * low, 1)
    upper_periodicity = g.op("Div", [three_frames(g, upper),
                                     g.op("Add", [three_frames(g, upper_energy), g.f32(1e-20)])])
    own_periodicity = g.op("Div", [upper, g.op("Add", [upper_energy, g.f32(1e-20)])])
    upper_share = g.op("Div", [upper_energy, g.op("Add", [energy, g.f32(1e-20)])])
    needed = upper_periodicity_needed(low)[None, :]
    harmonic = g.op("And", [g.op("Greater", [upper_periodicity, g.const(needed)]),
                            g.op("Greater", [upper_share, g.f32(UPPER_SHARE)])])
    harmonic = g.op("And", [harmonic, g.op("Greater", [own_periodicity, g.const(needed + UPPER_OWN_MARGIN)])])
    first, last = mains_range(rmvpe_bin_hz()[:low])
    even = g.op("Div", [g.slice(lagged, start + 2 * low, start + 2 * low + last - first, 1),
                        g.op("Add", [g.slice(upper_energy, first, last, 1), g.f32(1e-20)])])
    harmonic = g.op("And", [harmonic, not_hum(g, even, rmvpe_bin_hz()[:low], 2)])
    # Between SINE_HZ and LOW_PITCH_HZ a clean tone is still a voice; rumble is not that clean.
    tone_bins = g.const((rmvpe_bin_hz()[:low] >= SINE_HZ)[None, :], "tone_bins")
    tone = g.op("And", [tone_bins, g.op("Greater", [g.slice(p1, 0, low, 1), g.f32(SINE_PERIODICITY)])])
    harmonic = g.op("Or", [harmonic, tone])
    harmonic = g.op("Pad", [g.op("Cast", [harmonic], to=FLOAT), g.i64([0, 0, 0, SALIENCE_BINS - low]), g.f32(1.0)])
    q = g.op("Sub", [q, g.op("Mul", [g.op("Sub", [g.f32(1.0), harmonic]), g.f32(10.0)])])   # far under any threshold

    # salience = 0.03 ^ ((1 - q) / (1 - 0.5)): periodicity 0.5 lands on the engine's threshold, so
    # a caller's higher threshold asks for more periodicity. Bins under the caller's threshold are
    # cleared, which keeps them out of the decoder's weighted mean too.
    rate = np.log(RMVPE_THRESHOLD) / (1.0 - RMVPE_VOICED_PERIODICITY)
    salience = g.op("Exp", [g.op("Mul", [g.op("Sub", [g.f32(1.0), q]), g.f32(rate)])])
    keep = g.op("Cast", [g.op("GreaterOrEqual", [salience, threshold])], to=FLOAT)
    salience = g.op("Mul", [g.op("Mul", [salience, keep]), silence_mask(g, energy, [0, 1], absolute_floor)])
    g.output(g.unsqueeze(salience, [0]), "salience", [1, "frames", SALIENCE_BINS])
    g.save(path, doc="Signal-processing stand-in for the RMVPE pitch model (waveform form).")


# --- fcpe.onnx ---------------------------------------------------------------------------------

def band_spacing_hz(f):
    """Distance between neighbouring mel band centres around f."""
    step_mel = 2595.0 * np.log10(1.0 + 8000.0 / 700.0) / 129.0
    return step_mel * 700.0 * np.log(10.0) / 2595.0 * (1.0 + f / 700.0)


def fcpe_tables(bank, cents):
    centres = fcpe_mel_points().astype(np.float64)[1:BANDS + 1]
    # Equal band values for a flat spectrum, whatever each band's width.
    gain = 1.0 / (bank.astype(np.float64).sum(axis=1) * BIN_HZ)

    grid = np.arange(FCPE_GRID_BINS) * FCPE_GRID_TOP_HZ / FCPE_GRID_BINS
    interpolate = np.zeros((BANDS, FCPE_GRID_BINS))
    for k, f in enumerate(grid):
        if f <= centres[0]:
            interpolate[0, k] = 1.0
        elif f >= centres[-1]:
            interpolate[-1, k] = 1.0
        else:
            i = np.searchsorted(centres, f) - 1
            a = (f - centres[i]) / (centres[i + 1] - centres[i])
            interpolate[i, k] = 1.0 - a
            interpolate[i + 1, k] = a
    interpolate *= gain[:, None]

    pitch = 10.0 * np.power(2.0, cents.astype(np.float64) / 1200.0)
    taper = band_taper(grid, high=(0.75 * FCPE_GRID_TOP_HZ, FCPE_GRID_TOP_HZ))
    numerators, denominators = [], []
    for multiple in (1, 2, 3):
        f = pitch * multiple
        # Only frequencies where the bands are narrow enough to separate this pitch's harmonics.
        resolved = np.clip((f[None, :] / band_spacing_hz(grid)[:, None] - 2.0) / 1.5, 0.0, 1.0) * taper[:, None]
        numerators.append(interpolate @ (resolved * comb_kernel(grid, f)))
        denominators.append(interpolate @ resolved)

    # Upper harmonics of the low candidates, as in the waveform model; the bands smear a low
    # line over a few of their widths, so "upper" starts at twice the pitch here.
    low = pitch[pitch < FCPE_LOW_PITCH_HZ]
    upper = (grid[:, None] >= FCPE_UPPER_START * low[None, :]) * taper[:, None]
    resolved = np.clip((low[None, :] / band_spacing_hz(grid)[:, None] - 2.0) / 1.5, 0.0, 1.0)
    first, last = mains_range(low)
    upper_tables = [interpolate @ (upper * resolved * comb_kernel(grid, low)),
                    interpolate @ (upper * resolved),
                    interpolate @ upper,
                    interpolate @ taper[:, None],
                    interpolate @ (upper * resolved * comb_kernel(grid, 2.0 * low))[:, first:last]]  # even harmonics
    return np.concatenate(numerators + denominators + upper_tables, axis=1)  # [128, 6 x 360 + 3 x low + 1 + mains]


def build_fcpe(path, bank, cents):
    comb = fcpe_tables(bank, cents)
    n = SALIENCE_BINS
    g = Graph("fcpe_default")
    mel = g.input("mel", [1, "frames", BANDS])

    magnitude = g.op("Exp", [g.op("Mul", [mel, g.f32(FCPE_COMPRESSION)])])
    sums = g.op("MatMul", [magnitude, g.const(comb, "comb_table")])         # [1, T, 6 x 360]
    numerator = g.slice(sums, 0, 3 * n, 2)
    denominator = g.op("Add", [g.slice(sums, 3 * n, 6 * n, 2), g.f32(1e-20)])
    periodicity = g.op("Div", [numerator, denominator])
    p1 = g.slice(periodicity, 0, n, 2)
    p2 = g.slice(periodicity, n, 2 * n, 2)
    p3 = g.slice(periodicity, 2 * n, 3 * n, 2)
    q = guarded_periodicity(g, p1, p2, p3)
    pitch = 10.0 * np.power(2.0, cents.astype(np.float64) / 1200.0)
    low = int((pitch < FCPE_LOW_PITCH_HZ).sum())
    start = 6 * n
    upper = g.slice(sums, start, start + low, 2)
    upper_resolved = g.op("Add", [g.slice(sums, start + low, start + 2 * low, 2), g.f32(1e-20)])
    upper_energy = g.slice(sums, start + 2 * low, start + 3 * low, 2)
    total = g.op("Add", [g.slice(sums, start + 3 * low, start + 3 * low + 1, 2), g.f32(1e-20)])
    harmonic = g.op("And", [g.op("Greater", [g.op("Div", [upper, upper_resolved]), g.f32(FCPE_UPPER_PERIODICITY)]),
                            g.op("Greater", [g.op("Div", [upper_energy, total]), g.f32(FCPE_UPPER_SHARE)])])
    first, last = mains_range(pitch[:low])
    even = g.op("Div", [g.slice(sums, start + 3 * low + 1, start + 3 * low + 1 + last - first, 2),
                        g.slice(upper_resolved, first, last, 2)])
    harmonic = g.op("And", [harmonic, not_hum(g, even, pitch[:low], 3)])
    harmonic = g.op("Pad", [g.op("Cast", [harmonic], to=FLOAT), g.i64([0, 0, 0, 0, 0, n - low]), g.f32(1.0)])
    q = g.op("Sub", [q, g.op("Mul", [g.op("Sub", [g.f32(1.0), harmonic]), g.f32(10.0)])])

    salience = g.op("Exp", [g.op("Mul", [g.op("Sub", [q, g.f32(FCPE_VOICED_PERIODICITY)]), g.f32(FCPE_SLOPE)])])
    salience = g.op("Mul", [salience, g.f32(FCPE_THRESHOLD)])

    # Energy from the log-mel; an all-floor frame (ln 1e-5 everywhere) is silence.
    energy = g.op("ReduceSum", [g.op("Exp", [g.op("Mul", [mel, g.f32(2.0)])]), g.i64([2])], keepdims=1)
    absolute_floor = BANDS * (1e-5 ** 2) * 100.0
    salience = g.op("Mul", [salience, silence_mask(g, energy, [0, 1, 2], absolute_floor)])
    g.output(salience, "salience", [1, "frames", SALIENCE_BINS])
    g.save(path, doc="Signal-processing stand-in for the FCPE pitch model (log-mel form).")


def write_floats(path, values):
    with open(path, "wb") as f:
        f.write(np.ascontiguousarray(values, dtype="<f4").tobytes())


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_pitch_models.py OUTPUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    bank = fcpe_filterbank()
    cents = fcpe_cent_table()
    write_floats(os.path.join(out, "mel_filterbank.bin"), bank)
    write_floats(os.path.join(out, "cent_table.bin"), cents)
    build_rmvpe(os.path.join(out, "rmvpe.onnx"))
    build_fcpe(os.path.join(out, "fcpe.onnx"), bank, cents)


if __name__ == "__main__":
    main()
