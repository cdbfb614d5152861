#!/usr/bin/env python3
"""A plain numpy computation of the editor's log-mel spectrogram (Slaney mel scale and area
normalisation, periodic Hann window, symmetric edge padding, magnitude sqrt(1e-9 + |X|^2),
ln(max(., 1e-10))), in float64 and with the exact constants, used to check and to time the C++
MelSpectrogram.

  mel_reference.py compare INPUT.f32 MEL.f32 [--rate 44100]
      INPUT.f32: raw little-endian float32 samples; MEL.f32: the C++ result, frames x 128.
      Prints "max_abs_diff <value>" and "frames <count>".
  mel_reference.py bench SECONDS [--rate 44100] [--repeat 3]
      Times the numpy computation of SECONDS of a synthetic voice-like signal on this machine.
      Prints "numpy_seconds <best of repeats>" and "realtime_factor <audio seconds / time>".
"""
import argparse
import math
import sys
import time

import numpy as np

FFT_SIZE, HOP, BANDS, FMIN, FMAX = 2048, 512, 128, 40.0, 16000.0


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) * 27.0 / math.log(6.4), f * 3.0 / 200.0)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15.0, 1000.0 * np.exp((m - 15.0) * math.log(6.4) / 27.0), m * 200.0 / 3.0)


def filterbank(rate):
    points = mel_to_hz(np.linspace(hz_to_mel(FMIN), hz_to_mel(FMAX), BANDS + 2))
    freqs = rate * np.arange(FFT_SIZE // 2 + 1) / FFT_SIZE
    fb = np.zeros((BANDS, freqs.size))
    for i in range(BANDS):
        lo, c, hi = points[i], points[i + 1], points[i + 2]
        rising = (freqs >= lo) & (freqs < c)
        falling = (freqs >= c) & (freqs <= hi)
        fb[i, rising] = 2.0 * (freqs[rising] - lo) / ((c - lo) * (hi - lo))
        fb[i, falling] = 2.0 * (hi - freqs[falling]) / ((hi - c) * (hi - lo))
    return fb


def mel_spectrogram(x, rate, block=4096):
    x = np.asarray(x, dtype=np.float64)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(FFT_SIZE) / FFT_SIZE)
    fb = filterbank(rate)
    frames = (x.size - FFT_SIZE % 2) // HOP + 1
    padded = np.pad(x, (FFT_SIZE // 2, FFT_SIZE // 2), mode="symmetric")
    view = np.lib.stride_tricks.sliding_window_view(padded, FFT_SIZE)[::HOP][:frames]
    out = np.empty((frames, BANDS))
    for start in range(0, frames, block):
        spectrum = np.fft.rfft(view[start:start + block] * window, axis=1)
        magnitude = np.sqrt(1e-9 + spectrum.real ** 2 + spectrum.imag ** 2)
        out[start:start + block] = np.log(np.maximum(magnitude @ fb.T, 1e-10))
    return out


def voice_like(seconds, rate):
    t = np.arange(int(seconds * rate)) / rate
    f0 = 220.0 * 2.0 ** (np.sin(2 * np.pi * 0.3 * t) / 12.0)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    x = sum(np.sin(h * phase) / h for h in range(1, 9))
    rng = np.random.default_rng(1)
    return (0.2 * x + 0.01 * rng.standard_normal(t.size)).astype(np.float32)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    compare = sub.add_parser("compare")
    compare.add_argument("input")
    compare.add_argument("mel")
    compare.add_argument("--rate", type=int, default=44100)
    bench = sub.add_parser("bench")
    bench.add_argument("seconds", type=float)
    bench.add_argument("--rate", type=int, default=44100)
    bench.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    if args.mode == "compare":
        x = np.fromfile(args.input, dtype="<f4")
        ours = np.fromfile(args.mel, dtype="<f4").reshape(-1, BANDS)
        ref = mel_spectrogram(x, args.rate)
        if ref.shape != ours.shape:
            print(f"shape_mismatch reference {ref.shape} ours {ours.shape}")
            return 1
        print(f"max_abs_diff {np.max(np.abs(ref - ours)):.9g}")
        print(f"frames {ref.shape[0]}")
        return 0

    x = voice_like(args.seconds, args.rate)
    best = math.inf
    for _ in range(args.repeat):
        start = time.perf_counter()
        mel_spectrogram(x, args.rate)
        best = min(best, time.perf_counter() - start)
    print(f"numpy_seconds {best:.4f}")
    print(f"realtime_factor {args.seconds / best:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
