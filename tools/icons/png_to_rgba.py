#!/usr/bin/env python3
"""Writes a C++ source holding the RGBA pixels of a PNG (8-bit RGBA, not interlaced, as make_icons.py draws).

Usage: png_to_rgba.py <in.png> <out.cpp> <namespace> <name>
"""
import struct
import sys
import zlib


def decode(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "only 8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        out += line
        prev = line
    return width, height, bytes(out)


def main():
    src, dst, namespace, name = sys.argv[1:5]
    width, height, pixels = decode(open(src, "rb").read())
    body = ",".join(str(b) for b in pixels)
    with open(dst, "w") as f:
        f.write(f"// Generated from {src.split('/')[-1]}; do not edit.\n#include <cstdint>\n\n")
        f.write(f"namespace {namespace} {{\nextern const std::uint32_t {name}_width = {width};\n")
        f.write(f"extern const std::uint32_t {name}_height = {height};\n")
        f.write(f"extern const std::uint8_t {name}_rgba[{len(pixels)}] = {{{body}}};\n}}\n")


if __name__ == "__main__":
    main()
