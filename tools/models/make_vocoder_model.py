#!/usr/bin/env python3
"""The default vocoder "pc_nsf_hifigan.onnx": a signal-processing stand-in with the neural
vocoder's inputs and output, for machines without the neural model file.

  mel [1, 128, T]  natural-log mel bands per frame (as the analysis computes them)
  f0  [1, T]       Hz per frame, 0 on unvoiced frames
  ->  waveform [1, T * 512]  at 44100 Hz

How it renders:
  1. The F0 is bridged across unvoiced gaps (each unvoiced frame takes the next voiced value; the
     fade-out after a voiced frame keeps that frame's value) and interpolated to samples; its
     phase is accumulated in double precision.
  2. Excitation: a closed-form band-limited harmonic comb up to 16 kHz on voiced samples, plus
     noise from a fixed table. How the power splits between them follows the harmonic ripple the
     mel shows between 60 Hz and 2 kHz, read against what a voice at that F0 can show: a frame
     with less ripple (breath, voiced consonants) gets more noise, a flat one noise alone, as an
     unvoiced one. A low voice shows little ripple even when clean, so less ripple counts as
     harmonic there; under ~75 Hz the F0 alone decides. A clearly harmonic frame gets no noise:
     noise between the harmonics would colour the voice. The ripple is read against the F0 of
     the harmonics the mel shows (found by correlating its ripple with combs), not the F0 given:
     after a pitch edit the mel still holds the recorded harmonics; where the given F0 explains
     the ripple nearly as well, against the given one. A frame with power above 4 kHz (frication,
     breath) loses comb share in proportion to it.
  3. A centred STFT of the excitation (2048-point Hann, hop 512), with what lies under a voiced
     frame's fundamental removed (a voice has nothing there). In a few passes, band gains are
     adjusted until the mel of the shaped spectrum matches the input mel, both smoothed across
     bands by a width proportional to the F0, or to the recorded F0 where that is higher, so that
     the input's harmonic pattern does not survive a pitch edit (an octave down, the old
     harmonics would otherwise stand over the new ones between them). The band gains are
     interpolated to a smooth gain per bin.
     A frame moved down is raised by the square root of how far (up to 7 semitones), as far as it
     is comb: closer harmonics matched to the same mel hold less power.
  4. An all-pass dispersion spreads the comb's pulses; inverse STFT with overlap-add; a soft
     limiter keeps the peaks inside (-1, 1).

The program renders long takes in chunks of 512 frames that start 496 frames apart and are
cross-faded over the 16 shared frames, each chunk starting its own phase. So that neighbouring
chunks agree in the shared frames, the phase is pulled to a whole cycle at every multiple of 496
frames (spread over the frames before it), and the noise table repeats every 496 frames.

Usage: make_vocoder_model.py OUTPUT_DIR      (writes OUTPUT_DIR/pc_nsf_hifigan.onnx)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vocoder_graph as vg  # noqa: E402

FILE_NAME = "pc_nsf_hifigan.onnx"

HOP = vg.HOP
N = vg.FFT_SIZE
SR = vg.SAMPLE_RATE
MARGIN_BLOCKS = 4                 # excitation blocks of HOP samples before and after the output
CHUNK_STRIDE = 496 * HOP          # where the program's next chunk starts
PHASE_PULL = 256 * HOP            # samples over which the phase is pulled to a whole cycle
COMB_TOP_HZ = 16000.0
SMOOTH_PER_F0 = 0.5               # smoothing width (Gaussian sigma) as a share of the F0
SMOOTH_WIDTHS = [25.0 * 2.0 ** (k / 2.0) for k in range(9)]   # 25 .. 400 Hz
SHAPING_PASSES = 5
MAX_GAIN = 1.0e4
DISPERSION_SECONDS = 0.003
LIMIT_KNEE = 0.9
LIMIT_CEILING = 0.9999          # below full scale even where tanh rounds to 1
NOISE_SEED = 20240611
# The comb's share of a voiced frame's power follows the ripple (rms, nepers) of its log mel
# between RIPPLE_LOW_HZ and RIPPLE_HIGH_HZ: the share at which the excitation itself would show
# RIPPLE_SCALE times that ripple (the scale by F0, set so that speech, breathy and low voices come
# back about as periodic as they were recorded), tabulated at RIPPLE_KNOTS for each F0 of TABLE_F0.
RIPPLE_LOW_HZ, RIPPLE_HIGH_HZ = 60.0, 2000.0
RIPPLE_SCALE = [(70.0, 3.0), (85.0, 1.36), (97.0, 1.14), (140.0, 1.0), (200.0, 1.05), (400.0, 0.92)]   # (F0 Hz, scale)
RIPPLE_KNOTS = np.linspace(0.0, 3.0, 61)
HARMONIC_FULL = 0.95             # a share from here on is all comb: a clean voice has no noise
HIGH_PASS = (0.6, 0.8)            # share of the F0 where the cut under the fundamental starts, ends
TABLE_STEP = np.log(2.0) / 4.0
TABLE_F0 = 50.0 * np.exp(TABLE_STEP * np.arange(17))                    # 50 .. 800 Hz
# The F0 whose harmonics the mel shows, which an edit leaves behind: the candidate of MEL_F0 whose
# comb's ripple pattern correlates best with the frame's (between RIPPLE_LOW_HZ and RIPPLE_HIGH_HZ).
# A correlation under MEL_F0_TRUST[0] trusts the given F0, from MEL_F0_TRUST[1] on the candidate.
MEL_F0 = 50.0 * 2.0 ** (np.arange(49) / 12.0)                          # 50 .. 800 Hz, semitone steps
MEL_F0_TRUST = (0.15, 0.3)
# A voice moved down reads its ripple on a row of TABLE_F0 this far (in log F0) from its recorded
# F0 towards the new one: at the recorded row alone, speech moved 3 semitones down came back with
# fewer periodic frames than recorded.
LOWERED_ROW = 0.42
# Where the given F0's comb correlates with the frame's ripple at least this share of the best
# candidate's, the ripple is read against the given F0: a candidate far above it that matches
# the mel a little better is mostly the formants' ripple, not the recorded harmonics.
GIVEN_KEEP = 0.8
# Frication and breath lie above VOICE_TOP_HZ, a voice's harmonics mostly below it. A voiced
# frame whose power lies partly above loses FRICATION_CUT times that share from its comb share:
# a voiced fricative shows the voice's ripple under 2 kHz, but its noise is most of the frame.
VOICE_TOP_HZ = 4000.0
FRICATION_CUT = 3.0
# The mel holds sums of bin magnitudes: matched by a comb moved down, whose harmonics lie closer
# together, the render holds less power than the recording (speech and song moved 3 semitones down
# came back 0.4-1.0 dB quieter than unmoved; moved up, no louder). A voiced frame is raised by the
# square root of the ratio by which its F0 lies under the mel's, to the power of its comb share,
# the ratio taken up to LOWERED_LEVEL_LIMIT: where the mel's F0 is misread far above the voice's,
# more would make the level jump between frames.
LOWERED_LEVEL_LIMIT = 2.0 ** (7.0 / 12.0)


def bridged_f0(g, f0v, voiced, vf):
    """Per-frame F0 with every unvoiced frame filled with the next voiced value (the last one at
    the end, 100 Hz when nothing is voiced). Looking only ahead keeps neighbouring chunks in step:
    a chunk that starts in a gap cannot see the voice before it, but both see the voice after it."""
    before = g.op("CumSum", [vf, g.i64(0)], exclusive=1)
    rank = g.cast(before, TensorProto.INT64)                          # voiced frames before t
    positions = g.reshape(g.op("NonZero", [voiced]), [-1])
    values = g.op("Gather", [f0v, positions], axis=0)                 # [V]
    count = g.op("Shape", [values])                                   # [1]
    last = g.op("Gather", [g.concat([g.f32([100.0]), values], 0), count], axis=0)
    table = g.concat([values, last], 0)                               # [V + 1]
    nxt = g.op("Gather", [table, g.op("Min", [rank, count])], axis=0)
    fill = g.op("Where", [voiced, f0v, nxt])
    return g.op("Clip", [fill, g.f32(20.0), g.f32(2000.0)])


def ripple(g, mel_t, smooth):
    """Per frame: the rms (nepers) of the log mel's ripple around its trend over the bands between
    RIPPLE_LOW_HZ and RIPPLE_HIGH_HZ, where the bands are narrow enough to show a voice's
    harmonics. It reads the mel's own pattern, not one expected at the F0, so a pitch edit hardly
    changes it. mel_t [F, 128]."""
    rest = g.sub(mel_t, smooth(mel_t))
    power = g.op("ReduceSum", [g.mul(g.mul(rest, rest), g.f32(ripple_weight()[None, :].astype(np.float32))),
                               g.i64([1])], keepdims=0)
    return g.op("Sqrt", [power])


def voice_band_share(g, mel_t):
    """Per frame: the share of the mel's power in the bands up to VOICE_TOP_HZ. mel_t [F, 128]."""
    power = g.op("Exp", [g.mul(mel_t, g.f32(2.0))])
    centres = vg.mel_points().astype(np.float64)[1:-1]
    low = (centres <= VOICE_TOP_HZ).astype(np.float32)
    below = g.reshape(g.op("MatMul", [power, g.f32(low[:, None])]), [-1])
    return g.div(below, g.add(g.op("ReduceSum", [power, g.i64([1])], keepdims=0), g.f32(1e-12)))


def ripple_weight():
    """[128]: the bands `ripple` averages over, weighted equally."""
    centres = vg.mel_points().astype(np.float64)[1:-1]
    weight = ((centres >= RIPPLE_LOW_HZ) & (centres <= RIPPLE_HIGH_HZ)).astype(np.float64)
    return weight / weight.sum()


def kernel_blend(f0):
    """numpy: weights of the smoothing kernels for a frame at f0 Hz, as the graph blends them."""
    position = np.clip(np.log(f0 * SMOOTH_PER_F0 / SMOOTH_WIDTHS[0]) * 2.0 / np.log(2.0), 0.0, len(SMOOTH_WIDTHS) - 1.0)
    return np.maximum(0.0, 1.0 - np.abs(position - np.arange(len(SMOOTH_WIDTHS))))


def harmonic_power_table(bank):
    """[len(TABLE_F0), len(RIPPLE_KNOTS)]: for each F0 of TABLE_F0, the comb's share of the
    excitation's power at which the excitation itself shows each ripple of RIPPLE_KNOTS (as
    `ripple` measures it, here in numpy) scaled by RIPPLE_SCALE. A voice is never as clean as the
    comb, and a low voice's harmonics blur into each other in the mel: it shows little ripple
    even when clean, so its row reads a smaller ripple as harmonic than a high voice's."""
    window = vg.hann_window().astype(np.float64)
    filterbank = vg.mel_filterbank().astype(np.float64)
    weight = ripple_weight()
    t = np.arange(N) / SR
    rng = np.random.default_rng(NOISE_SEED)
    powers = np.linspace(0.0, 1.0, 41)
    log_f0, scales = zip(*[(np.log(f), scale) for f, scale in RIPPLE_SCALE])
    table = []
    for f0 in TABLE_F0:
        blend = kernel_blend(f0)
        kernel = sum(blend[k] * bank[:, k * vg.MEL_BANDS:(k + 1) * vg.MEL_BANDS].astype(np.float64)
                     for k in range(len(SMOOTH_WIDTHS)))
        comb = sum(np.cos(2.0 * np.pi * h * f0 * t) for h in range(1, int(COMB_TOP_HZ / f0) + 1))
        measured = []
        for power in powers:
            found = []
            for _ in range(8):
                x = np.sqrt(power) * comb + np.sqrt((1.0 - power) * SR / (4.0 * f0)) * rng.standard_normal(N)
                mel = np.log(np.abs(np.fft.rfft(x * window)) @ filterbank + 1e-9)
                rest = mel - mel @ kernel
                found.append(np.sqrt((weight * rest * rest).sum()))
            measured.append(np.mean(found))
        scale = np.interp(np.log(f0), log_f0, scales)
        table.append(np.interp(RIPPLE_KNOTS * scale, np.maximum.accumulate(measured), powers))
    return np.minimum(np.array(table) / HARMONIC_FULL, 1.0).astype(np.float32)


def kernel_of(f0):
    """numpy: index of the bank's smoothing kernel nearest to the one a frame at f0 Hz uses."""
    return int(np.clip(np.round(np.log(f0 * SMOOTH_PER_F0 / SMOOTH_WIDTHS[0]) * 2.0 / np.log(2.0)),
                       0, len(SMOOTH_WIDTHS) - 1))


def mel_f0_tables(bank):
    """Tables with which the graph correlates a frame's ripple with each candidate of MEL_F0:
    [K * 128, C] the weighted, unit-norm ripple pattern of a comb at each candidate (in the block
    of the kernel it is read with), [K * 128, K] the weights summing each block's ripple power,
    and [K, C] which block each candidate reads."""
    window = vg.hann_window().astype(np.float64)
    filterbank = vg.mel_filterbank().astype(np.float64)
    weight = ripple_weight()
    t = np.arange(N) / SR
    bands, kernels = vg.MEL_BANDS, len(SMOOTH_WIDTHS)
    patterns = np.zeros((kernels * bands, len(MEL_F0)))
    chosen = np.zeros((kernels, len(MEL_F0)))
    for c, f0 in enumerate(MEL_F0):
        k = kernel_of(f0)
        comb = sum(np.cos(2.0 * np.pi * h * f0 * t) for h in range(1, int(COMB_TOP_HZ / f0) + 1))
        mel = np.log(np.abs(np.fft.rfft(comb * window)) @ filterbank + 1e-9)
        rest = mel - mel @ bank[:, k * bands:(k + 1) * bands].astype(np.float64)
        patterns[k * bands:(k + 1) * bands, c] = weight * rest / np.sqrt((weight * rest * rest).sum())
        chosen[k, c] = 1.0
    power = np.kron(np.eye(kernels), weight[:, None])
    return patterns.astype(np.float32), power.astype(np.float32), chosen.astype(np.float32)


def mel_f0(g, mel_t, bank, given):
    """Per frame: the F0 whose harmonics the mel shows, where their pattern is clear; the given
    F0 elsewhere. After a pitch edit the mel still holds the recorded harmonics, and what is read
    from them must be read against their own F0. mel_t [F, 128], given [F]."""
    patterns, power, chosen = mel_f0_tables(bank)
    kernels = len(SMOOTH_WIDTHS)
    rest = g.sub(g.concat([mel_t] * kernels, 1), g.op("MatMul", [mel_t, g.f32(bank)]))         # [F, K * 128]
    norm = g.op("Sqrt", [g.add(g.op("MatMul", [g.mul(rest, rest), g.f32(power)]), g.f32(1e-12))])  # [F, K]
    correlation = g.div(g.op("MatMul", [rest, g.f32(patterns)]), g.op("MatMul", [norm, g.f32(chosen)]))
    best = g.op("ArgMax", [correlation], axis=1, keepdims=0)
    found = g.op("Gather", [g.f32(MEL_F0.astype(np.float32)), best], axis=0)
    low, high = MEL_F0_TRUST
    strongest = g.op("ReduceMax", [correlation], axes=[1], keepdims=0)
    trust = g.op("Clip", [g.mul(g.sub(strongest, g.f32(low)), g.f32(1.0 / (high - low))), g.f32(0.0), g.f32(1.0)])
    nearest = g.op("Round", [g.mul(g.op("Log", [g.mul(given, g.f32(1.0 / MEL_F0[0]))]), g.f32(12.0 / np.log(2.0)))])
    at_given = g.op("Relu", [g.sub(g.f32(1.0), g.op("Abs", [g.sub(g.unsqueeze(nearest, [1]),
                                                                    g.f32(np.arange(len(MEL_F0), dtype=np.float32)[None, :]))]))])
    given_correlation = g.op("ReduceSum", [g.mul(correlation, at_given), g.i64([1])], keepdims=0)
    keep = g.cast(g.op("Less", [given_correlation, g.mul(strongest, g.f32(GIVEN_KEEP))]), TensorProto.FLOAT)
    trust = g.mul(trust, keep)
    log_f0 = g.add(g.op("Log", [given]), g.mul(trust, g.sub(g.op("Log", [found]), g.op("Log", [given]))))
    return g.op("Exp", [log_f0])


def below_fundamental(g, f0_t, voicing_t):
    """[F, BINS] gain per bin that removes what lies under a voiced frame's fundamental: a voice
    has nothing there, but the noise beside the comb would get the gain the fundamental's bands
    ask for. The cut rises from HIGH_PASS[0] to HIGH_PASS[1] times the F0 and is as deep as the
    frame is voiced (f0_t, voicing_t [F])."""
    relative = g.div(g.f32(vg.bin_frequencies()[None, :]), g.unsqueeze(f0_t, [1]))
    low, high = HIGH_PASS
    passed = g.op("Clip", [g.mul(g.sub(relative, g.f32(low)), g.f32(1.0 / (high - low))), g.f32(0.0), g.f32(1.0)])
    return g.sub(g.f32(1.0), g.mul(g.unsqueeze(voicing_t, [1]), g.sub(g.f32(1.0), passed)))


def extend_edges(g, x, before, after, axis=0):
    """Repeats the first element `before` times and the last `after` times along axis."""
    first = g.slice(x, [0], [1], [axis])
    last = g.slice(x, [-1], [vg.INT64_MAX], [axis])
    return g.concat([first] * before + [x] + [last] * after, axis)


def per_sample(g, frames_ext):
    """[B + 1] frame values (frame b at sample b * HOP) -> [B, HOP] samples, linear in between."""
    a = g.slice(frames_ext, [0], [-1], [0])
    b = g.slice(frames_ext, [1], [vg.INT64_MAX], [0])
    ramp = g.f32((np.arange(HOP, dtype=np.float32) / HOP)[None, :])
    return g.add(g.unsqueeze(a, [1]), g.mul(g.unsqueeze(g.sub(b, a), [1]), ramp))


def per_sample_held(g, frames_ext, voiced_ext):
    """As per_sample, but a voiced frame followed by an unvoiced one keeps its value up to the
    next frame, so the voice fades out at its own pitch instead of gliding to the next note."""
    a = g.slice(frames_ext, [0], [-1], [0])
    b = g.slice(frames_ext, [1], [vg.INT64_MAX], [0])
    was_voiced = g.slice(voiced_ext, [0], [-1], [0])
    now_voiced = g.slice(voiced_ext, [1], [vg.INT64_MAX], [0])
    offset = g.op("And", [was_voiced, g.op("Not", [now_voiced])])
    b = g.op("Where", [offset, a, b])
    ramp = g.f32((np.arange(HOP, dtype=np.float32) / HOP)[None, :])
    return g.add(g.unsqueeze(a, [1]), g.mul(g.unsqueeze(g.sub(b, a), [1]), ramp))


def phase_cycles(g, f_samples, block_start, out_len):
    """Fraction of a cycle per excitation sample [B, HOP], zero at output sample 0; pulled to a
    whole cycle at every multiple of CHUNK_STRIDE. block_start: output sample of each block [B].
    (Segment bookkeeping is per block: CHUNK_STRIDE and PHASE_PULL are whole blocks.)"""
    step = g.mul(g.cast(g.reshape(f_samples, [-1]), TensorProto.DOUBLE), g.f64(1.0 / SR))
    acc = g.op("CumSum", [step, g.i64(0)], exclusive=1)               # double, [M]
    offset = MARGIN_BLOCKS * HOP
    stride = g.const(CHUNK_STRIDE, np.int64)

    last_segment = g.div(g.add(out_len, g.const(offset - 1, np.int64)), stride)   # [1]
    seg_range = g.op("Range", [g.const(0, np.int64),
                               g.squeeze(g.add(last_segment, g.const(1, np.int64)), [0]),
                               g.const(1, np.int64)])
    anchors = g.add(g.mul(seg_range, stride), g.const(offset, np.int64))
    at_anchor = g.op("Gather", [acc, anchors], axis=0)                # [S + 1]
    span = g.sub(g.slice(at_anchor, [1], [vg.INT64_MAX], [0]), g.slice(at_anchor, [0], [-1], [0]))
    pull = g.concat([g.sub(g.op("Round", [span]), span), g.f64([0.0])], 0)

    segment = g.op("Max", [g.div(block_start, stride), g.const(0, np.int64)])     # [B]
    into = g.sub(block_start, g.mul(segment, stride))
    ramp_start = g.cast(g.sub(into, g.const(CHUNK_STRIDE - PHASE_PULL, np.int64)), TensorProto.DOUBLE)
    ramp = g.add(g.unsqueeze(ramp_start, [1]), g.f64(np.arange(HOP, dtype=np.float64)[None, :]))
    ramp = g.op("Min", [g.op("Max", [g.mul(ramp, g.f64(1.0 / PHASE_PULL)), g.f64(0.0)]), g.f64(1.0)])
    base = g.unsqueeze(g.op("Gather", [at_anchor, segment], axis=0), [1])
    pulled = g.unsqueeze(g.op("Gather", [pull, segment], axis=0), [1])
    phase = g.add(g.sub(g.reshape(acc, [-1, HOP]), base), g.mul(pulled, ramp))
    frac = g.sub(phase, g.op("Floor", [phase]))
    return g.cast(frac, TensorProto.FLOAT)


def harmonic_comb(g, cycles, f_samples):
    """Sum of cos(k * theta) for every harmonic k * f0 up to COMB_TOP_HZ; the next harmonic fades
    in with the fractional count so the comb never switches a harmonic on at once."""
    theta = g.mul(cycles, g.f32(2.0 * np.pi))
    count = g.div(g.f32(COMB_TOP_HZ), f_samples)
    whole = g.op("Floor", [count])
    part = g.sub(count, whole)
    k_half = g.add(whole, g.f32(0.5))
    numerator = g.op("Sin", [g.mul(theta, k_half)])
    denominator = g.mul(g.op("Sin", [g.mul(theta, g.f32(0.5))]), g.f32(2.0))
    near_zero = g.op("Less", [g.op("Abs", [denominator]), g.f32(1e-6)])
    safe = g.op("Where", [near_zero, g.f32(1.0), denominator])
    dirichlet = g.op("Where", [near_zero, k_half, g.div(numerator, safe)])
    top = g.mul(part, g.op("Cos", [g.mul(theta, g.add(whole, g.f32(1.0)))]))
    return g.add(g.sub(dirichlet, g.f32(0.5)), top)


# The STFT runs as two-stage (32 x 64) DFTs built from matrix products, which the runtime does far
# faster than its DFT operator. Index maps: n = 64 * n1 + n2, k = k1 + 32 * k2. Complex products
# are real products with [re | im] blocks. Elementwise work stays on tensors whose last axis is
# long: the runtime is slow with a last axis of 1.
_N1, _N2 = 32, 64
_K2 = vg.BINS // _N1 + 1                  # 33 values of k2 cover bins 0 .. 1024


def _dft_tables():
    n1 = np.arange(_N1)[:, None]
    k1 = np.arange(_N1)[None, :]
    inner = 2.0 * np.pi * n1 * k1 / _N1                                # [n1, k1]
    n2 = np.arange(_N2)[:, None]
    twiddle = 2.0 * np.pi * n2 * np.arange(_N1)[None, :] / N             # [n2, k1]
    k2 = np.arange(_K2)[None, :]
    outer = 2.0 * np.pi * n2 * k2 / _N2                                # [n2, k2]
    return inner, twiddle, outer


def forward_stft(g, frames):
    """Real frames [F, N] -> (re, im) [F, BINS] of exp(-2 pi i n k / N)."""
    inner, twiddle, outer = _dft_tables()
    first = np.concatenate([np.cos(inner), -np.sin(inner)], axis=1)     # [n1, k1 re | k1 im]
    x = g.op("Transpose", [g.reshape(frames, [-1, _N1, _N2])], perm=[0, 2, 1])   # [F, n2, n1]
    y = g.op("Transpose", [g.op("MatMul", [x, g.f32(first)])], perm=[0, 2, 1])   # [F, k1 re|im, n2]
    yr, yi = g.op("Split", [y], outputs=2, axis=1)                      # [F, k1, n2]
    tc, ts = g.f32(np.cos(twiddle).T), g.f32(-np.sin(twiddle).T)        # [k1, n2]
    ar = g.sub(g.mul(yr, tc), g.mul(yi, ts))
    ai = g.add(g.mul(yr, ts), g.mul(yi, tc))
    c, s = np.cos(outer), np.sin(outer)                                 # [n2, k2]
    last = np.block([[c, -s], [s, c]])                                  # (ar c + ai s) + i(ai c - ar s)
    z = g.op("MatMul", [g.concat([ar, ai], 2), g.f32(last)])            # [F, k1, k2 re | k2 im]
    zr, zi = g.op("Split", [z], outputs=2, axis=2)

    def bins(part):                                                     # [F, k1, k2] -> [F, BINS]
        flat = g.reshape(g.op("Transpose", [part], perm=[0, 2, 1]), [-1, _K2 * _N1])
        return g.slice(flat, [0], [vg.BINS], [1])
    return bins(zr), bins(zi)


def inverse_stft(g, re, im):
    """(re, im) [F, BINS] of real frames -> frames [F, N] (the inverse of forward_stft)."""
    inner, twiddle, outer = _dft_tables()
    # Only bins 0 .. N/2 are given; the others are their conjugates, so the frame is the real
    # part of a sum over these bins with the inner ones counted twice.
    weight = np.full(vg.BINS, 2.0 / N)
    weight[0] = weight[-1] = 1.0 / N
    pad = g.i64([0, 0, 0, _K2 * _N1 - vg.BINS])

    def by_k1(part):                                                    # [F, BINS] -> [F, k1, k2]
        padded = g.op("Pad", [g.mul(part, g.f32(weight)), pad])
        return g.op("Transpose", [g.reshape(padded, [-1, _K2, _N1])], perm=[0, 2, 1])
    c, s = np.cos(outer).T, np.sin(outer).T                             # [k2, n2]
    first = np.block([[c, s], [-s, c]])                                 # (r c - i s) + i(r s + i c)
    z = g.op("MatMul", [g.concat([by_k1(re), by_k1(im)], 2), g.f32(first)])      # [F, k1, n2 re|im]
    zr, zi = g.op("Split", [z], outputs=2, axis=2)                      # [F, k1, n2]
    tc, ts = g.f32(np.cos(twiddle).T), g.f32(np.sin(twiddle).T)         # [k1, n2]
    br = g.sub(g.mul(zr, tc), g.mul(zi, ts))
    bi = g.add(g.mul(zr, ts), g.mul(zi, tc))
    last = np.concatenate([np.cos(inner), -np.sin(inner)], axis=0)      # [k1 re | k1 im, n1]
    stacked = g.op("Transpose", [g.concat([br, bi], 1)], perm=[0, 2, 1])          # [F, n2, k1 re|im]
    x = g.op("Transpose", [g.op("MatMul", [stacked, g.f32(last)])], perm=[0, 2, 1])  # [F, n1, n2]
    return g.reshape(x, [-1, N])


def build():
    g = vg.Graph()
    window = vg.hann_window()
    filterbank = vg.mel_filterbank()
    floor = filterbank.sum(axis=0) * np.float32(np.sqrt(1e-9))          # band value of silence
    interpolation = vg.band_to_bin_interpolation()
    bank = vg.band_smoothing_bank(SMOOTH_WIDTHS)
    disp_cos, disp_sin = vg.dispersion(DISPERSION_SECONDS)
    noise = vg.noise_table(CHUNK_STRIDE, NOISE_SEED)

    # Frames.
    f0v = g.reshape("f0", [-1])
    frames = g.op("Shape", [f0v])                                      # [1] = T
    out_len = g.mul(frames, g.const([HOP], np.int64))
    voiced = g.op("Greater", [f0v, g.f32(0.0)])
    vf = g.cast(voiced, TensorProto.FLOAT)
    fill = bridged_f0(g, f0v, voiced, vf)

    # Excitation over output samples [-MARGIN, L + MARGIN); frame b of the extended arrays sits at
    # output frame b - MARGIN_BLOCKS.
    fill_ext = extend_edges(g, fill, MARGIN_BLOCKS, MARGIN_BLOCKS + 1)
    vf_ext = extend_edges(g, vf, MARGIN_BLOCKS, MARGIN_BLOCKS + 1)
    f_samples = per_sample_held(g, fill_ext, g.op("Greater", [vf_ext, g.f32(0.5)]))   # [B, HOP], B = T + 8

    # Target band magnitudes above the analysis floor, for the same frames.
    mel = g.op("Transpose", [g.squeeze("mel", [0])], perm=[1, 0])       # [T, 128]
    mel = g.op("Clip", [mel, g.f32(-15.0), g.f32(5.0)])
    mel_ext = extend_edges(g, mel, 2, 2)                               # [F, 128]
    target = g.op("Relu", [g.sub(g.op("Exp", [mel_ext]), g.f32(floor))])

    # Smoothing across bands with a width proportional to an F0: blend of the two nearest kernels
    # of the bank.
    frame_f0 = g.slice(fill_ext, [MARGIN_BLOCKS - 2], g.add(frames, g.const([MARGIN_BLOCKS + 2], np.int64)), [0])
    frame_vf = g.slice(vf_ext, [MARGIN_BLOCKS - 2], g.add(frames, g.const([MARGIN_BLOCKS + 2], np.int64)), [0])
    bank_c = g.f32(bank)
    filterbank_c = g.f32(filterbank)

    def smoother(f0):
        position = g.mul(g.op("Log", [g.mul(f0, g.f32(SMOOTH_PER_F0 / SMOOTH_WIDTHS[0]))]), g.f32(2.0 / np.log(2.0)))
        position = g.op("Clip", [position, g.f32(0.0), g.f32(len(SMOOTH_WIDTHS) - 1.0)])
        kernel_index = g.f32(np.arange(len(SMOOTH_WIDTHS), dtype=np.float32)[None, :])
        blend = g.op("Relu", [g.sub(g.f32(1.0), g.op("Abs", [g.sub(g.unsqueeze(position, [1]), kernel_index)]))])
        blend = g.unsqueeze(blend, [2])                                # [F, K, 1]

        def smooth(x):
            spread = g.reshape(g.op("MatMul", [x, bank_c]), [-1, len(SMOOTH_WIDTHS), vg.MEL_BANDS])
            return g.op("ReduceSum", [g.mul(spread, blend), g.i64([1])], keepdims=0)
        return smooth

    # The ripple is read against the F0 of the harmonics the mel shows. The shaping smooths over
    # at least their spacing: moved an octave down, the new harmonics in between must get the
    # level of the old ones, not the valley between them.
    recorded_f0 = mel_f0(g, mel_ext, bank, frame_f0)
    smooth_recorded = smoother(recorded_f0)
    smooth = smoother(g.op("Where", [g.op("Greater", [frame_vf, g.f32(0.5)]),
                                     g.op("Max", [frame_f0, recorded_f0]), frame_f0]))

    # The comb's share of each voiced frame's power, from the ripple its mel shows: looked up in
    # the table between the nearest knots and the two nearest rows of F0.
    found = g.op("Clip", [ripple(g, mel_ext, smooth_recorded), g.f32(0.0), g.f32(float(RIPPLE_KNOTS[-1]))])
    knot_step = float(RIPPLE_KNOTS[1] - RIPPLE_KNOTS[0])
    at_knots = g.op("Relu", [g.sub(g.f32(1.0), g.op("Abs", [g.mul(
        g.sub(g.unsqueeze(found, [1]), g.f32(RIPPLE_KNOTS.astype(np.float32)[None, :])), g.f32(1.0 / knot_step))]))])
    per_row = g.op("MatMul", [at_knots, g.f32(harmonic_power_table(bank).T)])               # [F, R]
    lowered = g.div(g.op("Min", [frame_f0, recorded_f0]), recorded_f0)
    row_f0 = g.mul(recorded_f0, g.op("Pow", [lowered, g.f32(LOWERED_ROW)]))
    row = g.op("Clip", [g.mul(g.op("Log", [g.mul(row_f0, g.f32(1.0 / TABLE_F0[0]))]), g.f32(1.0 / TABLE_STEP)),
                        g.f32(0.0), g.f32(len(TABLE_F0) - 1.0)])
    row_blend = g.op("Relu", [g.sub(g.f32(1.0), g.op("Abs", [g.sub(
        g.unsqueeze(row, [1]), g.f32(np.arange(len(TABLE_F0), dtype=np.float32)[None, :]))]))])
    harmonic = g.op("ReduceSum", [g.mul(per_row, row_blend), g.i64([1])], keepdims=0)
    above = g.sub(g.f32(1.0), voice_band_share(g, mel_ext))
    harmonic = g.mul(harmonic, g.op("Relu", [g.sub(g.f32(1.0), g.mul(above, g.f32(FRICATION_CUT)))]))
    under_fundamental = below_fundamental(g, frame_f0, g.mul(frame_vf, harmonic))
    lowered_by = g.op("Clip", [g.div(recorded_f0, frame_f0), g.f32(1.0), g.f32(LOWERED_LEVEL_LIMIT)])
    level = g.op("Pow", [lowered_by, g.mul(g.mul(frame_vf, harmonic), g.f32(0.5))])
    harmonic = extend_edges(g, harmonic, 2, 3)                        # like vf_ext
    voicing = per_sample(g, g.mul(vf_ext, harmonic))                  # comb's share of the power
    block_count = g.add(frames, g.const([2 * MARGIN_BLOCKS], np.int64))
    block = g.sub(g.op("Range", [g.const(0, np.int64), g.squeeze(block_count, [0]), g.const(1, np.int64)]),
                  g.const(MARGIN_BLOCKS, np.int64))                   # output block of each block
    cycles = phase_cycles(g, f_samples, g.mul(block, g.const(HOP, np.int64)), out_len)
    comb = harmonic_comb(g, cycles, f_samples)
    stride_blocks = CHUNK_STRIDE // HOP
    noise_rows = g.op("Mod", [g.add(block, g.const(stride_blocks, np.int64)), g.const(stride_blocks, np.int64)])
    noise_samples = g.op("Gather", [g.f32(noise.reshape(stride_blocks, HOP)), noise_rows], axis=0)
    # Power per Hz: the comb's harmonics of amplitude a give a^2 / (2 f0), noise of deviation n
    # gives n^2 / (SR / 2); their ratio is voicing : (1 - voicing).
    comb_level = g.op("Sqrt", [voicing])
    noise_level = g.op("Sqrt", [g.div(g.mul(g.op("Relu", [g.sub(g.f32(1.0), voicing)]), g.f32(SR / 4.0)), f_samples)])
    excitation = g.add(g.mul(comb, comb_level), g.mul(noise_samples, noise_level))   # [B, HOP]

    # Analysis frames centred on output frames -2 .. T + 1 (F = T + 4 of them).
    frame_count = g.add(frames, g.const([4], np.int64))
    parts = [g.slice(excitation, g.const([k], np.int64), g.add(frame_count, g.const([k], np.int64)), [0])
             for k in range(4)]
    analysis = g.mul(g.concat(parts, 1), g.f32(window))                # [F, N]
    re, im = forward_stft(g, analysis)
    re, im = g.mul(re, under_fundamental), g.mul(im, under_fundamental)
    magnitude = g.op("Sqrt", [g.add(g.mul(re, re), g.mul(im, im))])

    interpolation_c = g.f32(interpolation)
    target_smooth = smooth(target)
    gain = None
    for _ in range(SHAPING_PASSES):
        shaped = magnitude if gain is None else g.mul(magnitude, g.op("MatMul", [gain, interpolation_c]))
        current = smooth(g.op("MatMul", [shaped, filterbank_c]))
        ratio = g.div(target_smooth, g.op("Max", [current, g.f32(1e-30)]))
        gain = ratio if gain is None else g.mul(gain, ratio)
        gain = g.op("Min", [gain, g.f32(MAX_GAIN)])
    bin_gain = g.mul(g.op("MatMul", [gain, interpolation_c]), g.unsqueeze(level, [1]))

    # Shape, disperse, resynthesise.
    c, s = g.f32(disp_cos), g.f32(disp_sin)
    out_re = g.mul(bin_gain, g.sub(g.mul(re, c), g.mul(im, s)))
    out_im = g.mul(bin_gain, g.add(g.mul(re, s), g.mul(im, c)))
    synthesis = g.mul(inverse_stft(g, out_re, out_im), g.f32(window / 1.5))
    quarters = g.reshape(synthesis, [-1, 4, HOP])                      # [F, 4, HOP]
    audio = None
    for m in range(4):
        part = g.slice(quarters, g.concat([g.const([4 - m], np.int64), g.const([m], np.int64)], 0),
                       g.concat([g.add(frames, g.const([4 - m], np.int64)), g.const([m + 1], np.int64)], 0),
                       [0, 1])
        audio = part if audio is None else g.add(audio, part)
    audio = g.reshape(audio, [1, -1])

    # Soft limiter: unchanged up to the knee, then bent towards a ceiling just below full scale.
    size = g.op("Abs", [audio])
    over = g.op("Relu", [g.sub(size, g.f32(LIMIT_KNEE))])
    room = LIMIT_CEILING - LIMIT_KNEE
    bent = g.add(g.op("Min", [size, g.f32(LIMIT_KNEE)]),
                 g.mul(g.op("Tanh", [g.mul(over, g.f32(1.0 / room))]), g.f32(room)))
    g.nodes.append(helper.make_node("Mul", [g.op("Sign", [audio]), bent], ["waveform"]))

    inputs = [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, vg.MEL_BANDS, "frames"]),
              helper.make_tensor_value_info("f0", TensorProto.FLOAT, [1, "frames"])]
    outputs = [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, "samples"])]
    return g.model(inputs, outputs, "signal-processing vocoder: harmonic comb and noise shaped to the mel",
                   "vocalith-default-models")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_vocoder_model.py OUTPUT_DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    model = build()
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(sys.argv[1], FILE_NAME))


if __name__ == "__main__":
    main()
