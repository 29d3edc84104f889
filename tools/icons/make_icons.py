#!/usr/bin/env python3
"""Draws the program's icon (a saucer under a dome on a rounded square) at the sizes the package ships.

Run once after changing the drawing; the PNG files in icons/ are committed. Standard library only.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

BACKGROUND = (37, 99, 235)   # the interface's primary blue
SAUCER = (248, 250, 252)
DOME = (147, 197, 253)
LIGHT = (250, 204, 21)


def coverage(inside, x, y, samples=4):
    """Fraction of the pixel at (x, y) covered by the shape `inside`, by supersampling."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def draw(size):
    s = size / 32.0
    radius = 7 * s

    def rounded_square(x, y):
        dx = max(radius - x, 0, x - (size - radius))
        dy = max(radius - y, 0, y - (size - radius))
        return dx * dx + dy * dy <= radius * radius

    def ellipse(cx, cy, rx, ry):
        return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1

    dome = ellipse(16 * s, 15 * s, 6.5 * s, 6.5 * s)
    dome_cut = lambda x, y: dome(x, y) and y <= 17 * s
    saucer = ellipse(16 * s, 18.5 * s, 12 * s, 4 * s)
    lights = [ellipse((10 + 6 * k) * s, 19 * s, 1.3 * s, 1.3 * s) for k in range(3)]

    layers = [(rounded_square, BACKGROUND), (dome_cut, DOME), (saucer, SAUCER)] + [(l, LIGHT) for l in lights]
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            r = g = b = 0.0
            a = 0.0
            for shape, colour in layers:
                c = coverage(shape, x, y)
                if c == 0:
                    continue
                # "over" compositing with premultiplied accumulation
                r = colour[0] * c + r * (1 - c)
                g = colour[1] * c + g * (1 - c)
                b = colour[2] * c + b * (1 - c)
                a = c + a * (1 - c)
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "icons"
    out.mkdir(parents=True, exist_ok=True)
    for size in (32, 128, 256):
        (out / f"{size}x{size}.png").write_bytes(png(size, draw(size)))


if __name__ == "__main__":
    main()
