"""Building blocks of the default vocoder: a small ONNX graph builder and the signal-processing
tables the vocoder graph uses (analysis window, mel filterbank, band smoothing, dispersion, noise).

The tables follow the analysis the program feeds the vocoder with: a centred STFT of 2048 samples
with a periodic Hann window and a hop of 512 at 44100 Hz, and 128 Slaney mel bands from 40 Hz to
16 kHz whose values are the natural log of the area-normalised sums of bin magnitudes.
"""
import numpy as np
from onnx import helper, numpy_helper

OPSET = 17

SAMPLE_RATE = 44100
HOP = 512
FFT_SIZE = 2048
BINS = FFT_SIZE // 2 + 1
MEL_BANDS = 128
MEL_LOW_HZ = 40.0
MEL_HIGH_HZ = 16000.0

INT64_MAX = np.iinfo(np.int64).max

class Graph:
    """Collects nodes and initialisers; every op gets a fresh output name."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def _name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, value, dtype, name=None):
        name = name or self._name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def i64(self, values):
        return self.const(np.asarray(values, dtype=np.int64).reshape(-1), np.int64)

    def f32(self, value):
        return self.const(value, np.float32)

    def f64(self, value):
        return self.const(value, np.float64)

    def op(self, op_type, inputs, outputs=1, **attrs):
        names = [self._name(op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, list(inputs), names, name=names[0], **attrs))
        return names[0] if outputs == 1 else names

    # Shorthands for the ops used most.
    def add(self, a, b): return self.op("Add", [a, b])
    def sub(self, a, b): return self.op("Sub", [a, b])
    def mul(self, a, b): return self.op("Mul", [a, b])
    def div(self, a, b): return self.op("Div", [a, b])
    def cast(self, x, to): return self.op("Cast", [x], to=to)
    def reshape(self, x, shape): return self.op("Reshape", [x, self.i64(shape)])
    def unsqueeze(self, x, axes): return self.op("Unsqueeze", [x, self.i64(axes)])
    def squeeze(self, x, axes): return self.op("Squeeze", [x, self.i64(axes)])
    def concat(self, parts, axis): return self.op("Concat", parts, axis=axis)

    def slice(self, x, starts, ends, axes, steps=None):
        """starts/ends may be python lists or names of int64 tensors."""
        args = [x,
                starts if isinstance(starts, str) else self.i64(starts),
                ends if isinstance(ends, str) else self.i64(ends),
                self.i64(axes)]
        if steps is not None:
            args.append(self.i64(steps))
        return self.op("Slice", args)

    def model(self, inputs, outputs, doc, producer):
        graph = helper.make_graph(self.nodes, "vocoder", inputs, outputs, self.inits)
        graph.doc_string = doc
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name=producer)
        model.ir_version = 8
        return model


# --- tables -------------------------------------------------------------------------------------

def hann_window(n=FFT_SIZE):
    """Periodic Hann, as the analysis uses."""
    t = np.arange(n, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * t / n)).astype(np.float32)


def _hz_to_mel(hz):
    hz = np.float32(hz)
    if hz >= 1000.0:
        return np.float32(15.000001) + np.float32(14.545079) * np.log(hz * np.float32(0.001))
    return hz * np.float32(0.015000001)


def _mel_to_hz(mel):
    mel = np.float32(mel)
    if mel >= np.float32(15.000001):
        return np.float32(1000.0) * np.exp(mel * np.float32(0.068751775) - np.float32(1.0312767))
    return mel * np.float32(66.666664)


def mel_points():
    """The M + 2 band edges in Hz (band i: lower i, centre i + 1, upper i + 2)."""
    low, high = _hz_to_mel(MEL_LOW_HZ), _hz_to_mel(MEL_HIGH_HZ)
    step = np.float32(1.0) / np.float32(MEL_BANDS + 1)
    return np.array([_mel_to_hz(low + (high - low) * np.float32(k) * step)
                     for k in range(MEL_BANDS + 2)], dtype=np.float32)


def bin_frequencies():
    return (np.arange(BINS, dtype=np.float32) * np.float32(SAMPLE_RATE)) * np.float32(1.0 / FFT_SIZE)


def mel_filterbank():
    """[BINS, MEL_BANDS]: area-normalised triangles (the analysis' band sums)."""
    pts, freqs = mel_points(), bin_frequencies()
    fb = np.zeros((BINS, MEL_BANDS), dtype=np.float32)
    for b in range(MEL_BANDS):
        lower, centre, upper = pts[b], pts[b + 1], pts[b + 2]
        for k, f in enumerate(freqs):
            if lower <= f < centre:
                fb[k, b] = 2.0 * (f - lower) / ((centre - lower) * (upper - lower))
            elif centre <= f <= upper:
                fb[k, b] = 2.0 * (upper - f) / ((upper - centre) * (upper - lower))
    return fb


def band_to_bin_interpolation():
    """[MEL_BANDS, BINS]: height-1 triangles, so band gains turn into a smooth gain per bin.
    Neighbouring triangles sum to 1 between the first and the last band centre; the gain falls to
    0 at 40 Hz and at 16 kHz, which keeps the output band-limited."""
    pts, freqs = mel_points().astype(np.float64), bin_frequencies().astype(np.float64)
    h = np.zeros((MEL_BANDS, BINS), dtype=np.float64)
    for b in range(MEL_BANDS):
        lower, centre, upper = pts[b], pts[b + 1], pts[b + 2]
        rising = (freqs - lower) / (centre - lower)
        falling = (upper - freqs) / (upper - centre)
        h[b] = np.clip(np.minimum(rising, falling), 0.0, 1.0)
    return h.astype(np.float32)


def band_smoothing_bank(widths_hz):
    """[MEL_BANDS, len(widths) * MEL_BANDS]: for each width a Gaussian average over the band
    centres in Hz, weighted by each band's share of the frequency axis. x @ bank gives, for every
    width, the smoothed bands side by side."""
    pts = mel_points().astype(np.float64)
    centres = pts[1:-1]
    spacing = (pts[2:] - pts[:-2]) * 0.5
    blocks = []
    for sigma in widths_hz:
        d = (centres[:, None] - centres[None, :]) / sigma        # [source band, smoothed band]
        w = np.exp(-0.5 * d * d) * spacing[:, None]
        w[np.abs(d) > 4.0] = 0.0      # no tails: subnormal weights slow the matrix products
        blocks.append(w / w.sum(axis=0, keepdims=True))
    return np.concatenate(blocks, axis=1).astype(np.float32)


def dispersion(spread_seconds, top_hz=MEL_HIGH_HZ):
    """cos and sin of an all-pass phase whose group delay rises linearly from -spread/2 at 0 Hz to
    +spread/2 at top_hz: it turns each glottal-like pulse of the harmonic comb into a short chirp,
    which lowers the crest factor without changing the magnitude spectrum."""
    f = bin_frequencies().astype(np.float64)
    phase = -2.0 * np.pi * spread_seconds * (f * f / (2.0 * top_hz) - f / 2.0)
    return np.cos(phase).astype(np.float32), np.sin(phase).astype(np.float32)


def noise_table(length, seed):
    """Unit-variance Gaussian noise; a fixed table keeps renders reproducible."""
    return np.random.default_rng(seed).standard_normal(length).astype(np.float32)
