#!/usr/bin/env python3
"""Signal-to-noise ratio of decoded exports against their source.

Usage: export_quality.py RATE CHANNELS SOURCE.f32 REFERENCE.f32 CANDIDATE.f32

The three files are raw interleaved 32-bit float samples at RATE with
CHANNELS channels (ffmpeg -f f32le). Each encode is aligned to the source
(a lag search over +-2048 samples on a stretch of the first 20 s), then
measured over the whole length and over 20-ms windows; windows whose source
is below -50 dBFS (pauses in speech) are left out. Prints both encodes'
overall SNR and their 1st and 0.1st percentile window SNR, the candidate's
shortfall against the reference, and PASS when the shortfalls are within
0.5 dB, 1 dB and 1.5 dB.
"""
import math
import sys
from array import array


def load(path):
    samples = array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return samples


def mono_excerpt(samples, channels, start, count):
    return [sum(samples[(start + i) * channels + c] for c in range(channels))
            for i in range(count)]


def best_lag(source, encoded, channels, rate):
    # A stretch with sound in it: the loudest 4096 samples among the first 20 s.
    frames = min(len(source), len(encoded)) // channels
    span = 4096
    best_start, best_energy = 2048, -1.0
    for start in range(2048, min(frames - span - 2048, 20 * rate), span):
        e = sum(x * x for x in mono_excerpt(source, channels, start, 256))
        if e > best_energy:
            best_start, best_energy = start, e
    src = mono_excerpt(source, channels, best_start, span)
    enc = mono_excerpt(encoded, channels, best_start - 2048, span + 4096)
    best, best_err = 0, None
    for lag in range(-2048, 2049):
        err = 0.0
        base = 2048 + lag
        for i in range(0, span, 4):
            d = src[i] - enc[base + i]
            err += d * d
        if best_err is None or err < best_err:
            best, best_err = lag, err
    return best


def measure(source, encoded, channels, rate):
    lag = best_lag(source, encoded, channels, rate)
    frames = min(len(source) // channels, len(encoded) // channels - max(0, lag))
    window = rate // 50
    floor = window * channels * (10 ** (-50 / 10))
    total_s = total_n = 0.0
    snrs = []
    for w in range(0, frames - window + 1, window):
        s_e = n_e = 0.0
        for i in range(w * channels, (w + window) * channels):
            s = source[i]
            d = s - encoded[i + lag * channels]
            s_e += s * s
            n_e += d * d
        total_s += s_e
        total_n += n_e
        if s_e >= floor:
            snrs.append(10 * math.log10(s_e / max(n_e, 1e-20)))
    snrs.sort()
    def pct(p):
        return snrs[min(len(snrs) - 1, int(p / 100 * len(snrs)))]
    return lag, 10 * math.log10(total_s / max(total_n, 1e-20)), pct(1), pct(0.1), len(snrs)


def main():
    rate, channels = int(sys.argv[1]), int(sys.argv[2])
    source = load(sys.argv[3])
    results = [measure(source, load(p), channels, rate) for p in sys.argv[4:6]]
    for name, (lag, overall, p1, p01, n) in zip(("reference", "candidate"), results):
        print(f"{name:9}: lag {lag:+d}, SNR {overall:6.2f} dB, 1st pct {p1:6.2f} dB, "
              f"0.1st pct {p01:6.2f} dB ({n} windows)")
    ref, cand = results
    short = (ref[1] - cand[1], ref[2] - cand[2], ref[3] - cand[3])
    ok = short[0] <= 0.5 and short[1] <= 1.0 and short[2] <= 1.5
    print(f"shortfall: overall {short[0]:+.2f} dB (<= 0.5), 1st pct {short[1]:+.2f} dB (<= 1), "
          f"0.1st pct {short[2]:+.2f} dB (<= 1.5): {'PASS' if ok else 'FAIL'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
