#!/usr/bin/env python3
"""Draws the qor-config program icon at the sizes the dialogs and desktops ask for.

Run from this folder: python3 draw_icon.py. Uses only the standard library, so the
icons can be redrawn anywhere; the build uses the committed files: a PNG per size,
and qor-config.ico with every size for the Windows program.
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


def ico(images):
    """An icon file of 32-bit device-independent bitmaps, which every Windows reads."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for size, rows in images:
        pixels = [row[1:] for row in reversed(rows)]  # bottom-up, without filter bytes
        colour = b"".join(bytes((p[i + 2], p[i + 1], p[i], p[i + 3]))  # BGRA
                          for p in pixels for i in range(0, 4 * size, 4))
        mask_stride = (size + 31) // 32 * 4
        mask = bytearray()
        for p in pixels:
            bits = bytearray(mask_stride)
            for x in range(size):
                if p[4 * x + 3] == 0:  # transparent where nothing was drawn
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                             len(colour) + len(mask), 0, 0, 0, 0)
        blob = header + colour + bytes(mask)
        entries.append(struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32,
                                   len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


if __name__ == "__main__":
    images = [(s, render(s)) for s in SIZES]
    for s, rows in images:
        with open(f"qor-config-{s}.png", "wb") as f:
            f.write(png(s, rows))
    with open("qor-config.ico", "wb") as f:
        f.write(ico(images))
