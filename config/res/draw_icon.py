#!/usr/bin/env python3
"""Draws the qor-config program icon at the sizes the dialogs and desktops ask for.

Run from this folder: python3 draw_icon.py. Uses only the standard library, so the
PNGs can be redrawn anywhere; the build uses the committed PNGs.
"""
import math
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 128)
SAMPLES = 4  # per axis; edges are antialiased by area coverage

BACKGROUND = (0x1F, 0x5F, 0x8B)
RING = (0xFF, 0xFF, 0xFF)
KNOB = (0xF2, 0xB1, 0x34)


def rounded_square(x, y, radius):
    # Signed distance to a square of half-size 0.46 with rounded corners, in units of the icon.
    qx, qy = abs(x - 0.5) - (0.46 - radius), abs(y - 0.5) - (0.46 - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def ring(x, y):
    return abs(math.hypot(x - 0.47, y - 0.47) - 0.23) - 0.075


def segment(x, y, ax, ay, bx, by, width):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy) - width


def colour_at(x, y):
    """Returns the colour and coverage of one sample: a 'q' ring with a setting knob."""
    if rounded_square(x, y, 0.14) > 0:
        return None
    if math.hypot(x - 0.72, y - 0.72) < 0.10:
        return KNOB
    if ring(x, y) < 0 or segment(x, y, 0.62, 0.62, 0.70, 0.70, 0.06) < 0:
        return RING
    return BACKGROUND


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            r = g = b = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size,
                                  (py + (sy + 0.5) / SAMPLES) / size)
                    if c:
                        r, g, b, hits = r + c[0], g + c[1], b + c[2], hits + 1
            if hits:
                row += bytes((r // hits, g // hits, b // hits, 255 * hits // SAMPLES ** 2))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for s in SIZES:
        with open(f"qor-config-{s}.png", "wb") as f:
            f.write(png(s, render(s)))
