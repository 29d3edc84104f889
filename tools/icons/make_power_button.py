#!/usr/bin/env python3
"""Draws the home page's two power-button pictures, 512 x 512 RGBA, transparent outside the round button:

- connect-on: a graphite bezel and inner ring around a convex centre button that glows green, the power
  symbol lit bright green, the indicator pill at the top of the bezel lit, green light spilling onto the rim
  at the right and bottom;
- connect-off: the same button unlit: a glossy black centre with the power symbol embossed in dark grey, a
  dark pill, a faint cold blue light on the right edge of the rim.

The page shows them at 168 px, so beside each 512 px master it writes the copies the page loads: WebP at 168 and
336 px (the second for HiDPI screens), made with cwebp (Debian's webp package), a few kB each.

Run once after changing the drawing; the files in ui/public/ are committed. Standard library and cwebp only.
"""
import math
import subprocess
import sys
from pathlib import Path

from make_icons import png

SIZE = 512
SHOWN_SIZES = (168, 336)  # the page's 168 px at 1x and 2x
C = SIZE / 2
BEZEL_R = 248.0      # the whole button
GROOVE_OUT = 212.0   # the recessed inner ring
GROOVE_IN = 198.0
BUTTON_R = 196.0     # the convex centre button
SYMBOL_C = (C, C + 12)
SYMBOL_R = 72.0      # the power symbol's ring, its stroke half-width and the gap at the top
SYMBOL_W = 12.5
SYMBOL_GAP = math.radians(42)
BAR_TOP, BAR_BOTTOM = C - 104, C + 4
PILL = ((C - 22, 29.0), (C + 22, 29.0), 5.5)


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def hex_rgb(h):
    return tuple(int(h[i:i + 2], 16) / 255 for i in (1, 3, 5))


def coverage(sdf):
    """Anti-aliased coverage of a shape from its signed distance (pixels, negative inside)."""
    return clamp(0.5 - sdf)


def segment_sdf(px, py, a, b, radius):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - radius


def symbol_sdf(px, py):
    """The power symbol: a ring open at the top with round ends, and a vertical bar with round ends."""
    x, y = px - SYMBOL_C[0], py - SYMBOL_C[1]
    angle = math.atan2(x, -y)  # 0 straight up, growing clockwise
    if abs(angle) > SYMBOL_GAP:
        ring = abs(math.hypot(x, y) - SYMBOL_R) - SYMBOL_W
    else:
        ends = [(math.sin(s * SYMBOL_GAP) * SYMBOL_R, -math.cos(s * SYMBOL_GAP) * SYMBOL_R) for s in (-1, 1)]
        ring = min(math.hypot(x - ex, y - ey) for ex, ey in ends) - SYMBOL_W
    bar = segment_sdf(px, py, (C, BAR_TOP), (C, BAR_BOTTOM), SYMBOL_W)
    return min(ring, bar)


GRAPHITE_LIGHT = hex_rgb("#4b5059")
GRAPHITE_DARK = hex_rgb("#121418")
GROOVE = hex_rgb("#07080a")
OFF_CENTRE, OFF_EDGE = hex_rgb("#2d3139"), hex_rgb("#040506")
ON_CENTRE, ON_MID, ON_EDGE = hex_rgb("#5ff5c3"), hex_rgb("#10b981"), hex_rgb("#053d2e")
GREEN, GREEN_PALE, MINT = hex_rgb("#34d399"), hex_rgb("#ecfff7"), hex_rgb("#6ee7b7")
SYMBOL_OFF = hex_rgb("#30343b")
PILL_OFF = hex_rgb("#0b0c0f")
COLD_BLUE = hex_rgb("#38bdf8")
WHITE, BLACK = (1.0, 1.0, 1.0), (0.0, 0.0, 0.0)


def pixel(px, py, lit):
    """The pixel whose centre is (px, py): (r, g, b, a) in 0..1, straight alpha."""
    x, y = px - C, py - C
    r = math.hypot(x, y)
    outside = r - BEZEL_R
    if outside > 1:
        return None
    # Where the light comes from: the top left. lightness is 1 at the top left edge, 0 at the bottom right.
    lightness = clamp(0.5 + (-0.55 * x - 0.83 * y) / (2 * BEZEL_R))
    theta = math.atan2(y, x)  # 0 to the right, growing clockwise (y points down)

    # The bezel: brushed graphite, lit from the top left, with a bright lip and a dark outline at its edge.
    colour = mix(GRAPHITE_DARK, GRAPHITE_LIGHT, lightness ** 1.4)
    colour = mix(colour, WHITE, 0.025 * (1 + math.sin(r * 0.85)) * clamp((r - GROOVE_OUT) / 10))
    lip = clamp(1 - abs(r - (BEZEL_R - 4)) / 3)
    colour = mix(colour, WHITE, lip * 0.22 * lightness)
    colour = mix(colour, BLACK, clamp((r - (BEZEL_R - 1.5)) / 1.5) * 0.8)

    # The light that the button throws onto the rim: green at the right and bottom when lit, a faint cold blue
    # on the right edge when not.
    if lit:
        towards = max(0.0, math.cos(theta - math.radians(40))) ** 2.5
        near_button = math.exp(-max(0.0, r - GROOVE_OUT) / 16)
        at_edge = clamp(1 - abs(r - (BEZEL_R - 5)) / 6)
        colour = mix(colour, GREEN, clamp(towards * (0.55 * near_button + 0.45 * at_edge)))
    else:
        towards = max(0.0, math.cos(theta)) ** 10
        at_edge = clamp(1 - abs(r - (BEZEL_R - 5)) / 7)
        colour = mix(colour, COLD_BLUE, 0.32 * towards * at_edge)

    # The indicator pill at the top of the bezel, and its glow when lit.
    pill = segment_sdf(px, py, PILL[0], PILL[1], PILL[2])
    if lit:
        colour = mix(colour, GREEN, 0.75 * math.exp(-max(0.0, pill) / 7) * (1 - coverage(pill)))
        colour = mix(colour, mix(GREEN, GREEN_PALE, clamp(-pill / PILL[2]) * 0.7), coverage(pill))
    else:
        colour = mix(colour, mix(PILL_OFF, WHITE, 0.06 * clamp((py - PILL[0][1]) / PILL[2])), coverage(pill))

    # The recessed ring: dark, shaded opposite to the bezel so that it reads as a groove.
    groove = max(r - GROOVE_OUT, GROOVE_IN - r)
    groove_colour = mix(GROOVE, GRAPHITE_LIGHT, 0.18 * (1 - lightness))
    if lit:
        groove_colour = mix(groove_colour, GREEN, 0.35 * math.exp(-(GROOVE_OUT - r) / 5) * (0.4 + 0.6 * max(0.0, math.cos(theta - math.radians(40)))))
    colour = mix(colour, groove_colour, coverage(groove))

    # The convex centre button: a radial gradient lit from the upper left, and a gloss on its upper half.
    button = r - BUTTON_R
    if button < 1:
        gx, gy = x + 55, y + 75
        t = clamp(math.hypot(gx, gy) / (BUTTON_R * 1.45))
        if lit:
            face = mix(ON_CENTRE, ON_MID, clamp(t / 0.55)) if t < 0.55 else mix(ON_MID, ON_EDGE, clamp((t - 0.55) / 0.45))
        else:
            face = mix(OFF_CENTRE, OFF_EDGE, t ** 0.8)
        gloss = ((x / 150) ** 2 + ((y + 95) / 82) ** 2)
        if gloss < 1:
            face = mix(face, WHITE, (1 - gloss) ** 1.5 * (0.22 if lit else 0.13) * clamp(-(y + 20) / 60))
        face = mix(face, BLACK, clamp((r - (BUTTON_R - 6)) / 6) * 0.35)  # the button's rounded edge

        # The power symbol: lit with a soft glow, or embossed (a dark edge above, a light edge below).
        d = symbol_sdf(px, py)
        if lit:
            face = mix(face, GREEN_PALE, 0.55 * math.exp(-max(0.0, d) / 11) * (1 - coverage(d)))
            core = mix(MINT, GREEN_PALE, clamp(-d / SYMBOL_W) ** 0.7)
            face = mix(face, core, coverage(d))
        else:
            above = coverage(symbol_sdf(px, py + 2.5))  # the shape moved up: its lower edge in shadow
            below = coverage(symbol_sdf(px, py - 2))
            face = mix(face, BLACK, 0.55 * above * (1 - coverage(d)))
            face = mix(face, WHITE, 0.10 * below * (1 - coverage(d)))
            face = mix(face, mix(SYMBOL_OFF, BLACK, 0.25 * clamp(1 + d / SYMBOL_W)), coverage(d))
        colour = mix(colour, face, coverage(button))

    return (*colour, coverage(outside))


def draw(lit):
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            p = pixel(px + 0.5, py + 0.5, lit)
            if p is None:
                row += bytes(4)
            else:
                row += bytes(round(clamp(v) * 255) for v in p)
        rows.append(bytes(row))
    return rows


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "ui" / "public"
    out.mkdir(parents=True, exist_ok=True)
    for name, lit in (("connect-on", True), ("connect-off", False)):
        (out / f"{name}.png").write_bytes(png(SIZE, draw(lit)))
        for shown in SHOWN_SIZES:
            subprocess.run(["cwebp", "-quiet", "-q", "88", "-alpha_q", "100", "-m", "6", "-sharp_yuv",
                            "-resize", str(shown), str(shown), str(out / f"{name}.png"),
                            "-o", str(out / f"{name}-{shown}.webp")], check=True)


if __name__ == "__main__":
    main()
