#!/usr/bin/env python3
"""Helpers of the demo: the virtual tap's audio, the WAV file, the plot and
the summary. Standard library only."""
import math
import re
import struct
import sys
import wave

STAT = re.compile(r"^\[\+(\d+)s\] fill=(-?\d+)ms avg=(-?\d+)ms ratio=([0-9.]+) .* "
                  r"clip=(\d+) under=(\d+) ovr=(\d+)")


def make_tap(path):
    """Two seconds of 8-channel audio: a chord on the media slots."""
    frames = []
    for i in range(96000):
        t = i / 48000.0
        v = sum(math.sin(2 * math.pi * f * t) for f in (261.63, 329.63, 392.0)) / 3
        s = int(9000 * v)
        frames.append(struct.pack("<8h", 0, s, s, 0, 0, 0, 0, 0))
    with open(path, "wb") as f:
        f.write(b"".join(frames))


def write_wav(raw, path):
    with open(raw, "rb") as f:
        data = f.read()
    data = data[: len(data) // 4 * 4]
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(data)
    return len(data) // 4


def stats(log):
    rows = []
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = STAT.match(line)
            if m:
                rows.append(tuple(int(m.group(i)) for i in (1, 2, 3)) + (float(m.group(4)),) +
                            tuple(int(m.group(i)) for i in (5, 6, 7)))
    return rows


def plot(rows, path, title):
    """Fill (ms) and ratio (ppm from 1) against seconds, as two panels."""
    w, h, left, top, ph = 760, 460, 70, 40, 170
    xs = [r[0] for r in rows] or [0]
    xmax = max(xs) or 1

    def panel(y0, values, label, lo, hi, colour):
        if hi - lo < 1e-9:
            hi, lo = hi + 1, lo - 1
        out = [f'<rect x="{left}" y="{y0}" width="{w - left - 20}" height="{ph}" fill="none" stroke="#888"/>',
               f'<text x="{left - 8}" y="{y0 + 12}" text-anchor="end" font-size="11">{hi:g}</text>',
               f'<text x="{left - 8}" y="{y0 + ph}" text-anchor="end" font-size="11">{lo:g}</text>',
               f'<text x="{left + 6}" y="{y0 + 14}" font-size="12">{label}</text>']
        pts = []
        for x, v in zip(xs, values):
            px = left + (w - left - 20) * x / xmax
            py = y0 + ph - ph * (v - lo) / (hi - lo)
            pts.append(f"{px:.1f},{py:.1f}")
        out.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" points="{" ".join(pts)}"/>')
        return out

    fill = [r[2] for r in rows]
    ppm = [(r[3] - 1.0) * 1e6 for r in rows]
    body = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif">',
            '<rect width="100%" height="100%" fill="white"/>',
            f'<text x="{w / 2}" y="22" text-anchor="middle" font-size="14">{title}</text>']
    body += panel(top, fill, "average fill (ms)", min(fill + [70]), max(fill + [90]), "#1f77b4")
    body += panel(top + ph + 40, ppm, "ratio - 1 (ppm)", min(ppm + [0]), max(ppm + [0]), "#d62728")
    body.append(f'<text x="{w / 2}" y="{h - 8}" text-anchor="middle" font-size="12">seconds of output (0 .. {xmax})</text>')
    body.append("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(body) + "\n")


def report(out):
    frames = write_wav(f"{out}/dac.raw", f"{out}/dac.wav")
    log = open(f"{out}/sonoduct.log", encoding="utf-8", errors="replace").read()
    real = stats(f"{out}/sonoduct.log")
    virt = stats(f"{out}/virtual.log")
    plot(virt, f"{out}/controller.svg", "tap clock +150 ppm, chunks of 48 frames: fill and ratio")
    print()
    print("== summary")
    print(f"output: {out}/dac.wav ({frames} frames, {frames / 48000:.1f} s of 48 kHz stereo)")
    print(f"reconnects: {log.count('USB DAC disconnected, will reconnect')}, "
          f"opens: {log.count('USB DAC open')}, primed: {log.count('ASRC primed')}")
    if real:
        print(f"underruns: {real[-1][5]}, clipped frames: {real[-1][4]}")
    if virt:
        last = virt[-1]
        print(f"virtual run: {last[0]} s of audio, ratio at the end {last[3]:.6f} "
              f"({(last[3] - 1) * 1e6:+.0f} ppm), underruns {last[5]}")
    print(f"plots: {out}/controller.svg (fill and ratio), {out}/eq.svg (equaliser)")
    print(f"status file: {out}/root/app/status.json")


if __name__ == "__main__":
    if sys.argv[1] == "tap":
        make_tap(sys.argv[2])
    elif sys.argv[1] == "report":
        report(sys.argv[2])
