#!/usr/bin/env python3
"""Draws the Postvale logo (src/webui/dist/quorvane-postvale.png).

Standard library only: the mark and the lettering are built from strokes
(line segments and ring arcs) and rounded boxes, each rasterised with a
one-pixel soft edge over its own bounding box, then written as an RGBA PNG
with zlib. Re-running it gives the same bytes.

Usage: scripts/make_logo.py [output.png]
"""
import math
import os
import struct
import sys
import zlib

W, H = 1318, 463
CORAL = (255, 90, 31)
NAVY = (10, 16, 39)
WHITE = (255, 255, 255)

# Premultiplied-free RGBA canvas, painted in order with "over" blending.
canvas = bytearray(W * H * 4)


def blend(x, y, color, a):
    if a <= 0:
        return
    i = (y * W + x) * 4
    da = canvas[i + 3] / 255.0
    oa = a + da * (1 - a)
    for c in range(3):
        dc = canvas[i + c]
        canvas[i + c] = int(round((color[c] * a + dc * da * (1 - a)) / oa)) if oa > 0 else 0
    canvas[i + 3] = int(round(oa * 255))


def coverage(d):
    """Alpha from a signed distance (negative inside), with a 1 px soft edge."""
    return max(0.0, min(1.0, 0.5 - d))


def paint(bbox, sdf, color):
    x0, y0, x1, y1 = (int(math.floor(bbox[0])) - 2, int(math.floor(bbox[1])) - 2,
                      int(math.ceil(bbox[2])) + 2, int(math.ceil(bbox[3])) + 2)
    for y in range(max(0, y0), min(H, y1)):
        for x in range(max(0, x0), min(W, x1)):
            blend(x, y, color, coverage(sdf(x + 0.5, y + 0.5)))


def segment(ax, ay, bx, by, width, color):
    r = width / 2

    def sdf(px, py):
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - ax - t * vx, py - ay - t * vy) - r

    paint((min(ax, bx) - r, min(ay, by) - r, max(ax, bx) + r, max(ay, by) + r), sdf, color)


def arc(cx, cy, radius, width, start, end, color):
    """A ring from angle `start` to `end` (degrees, clockwise on screen, 0 = east)."""
    r = width / 2
    a0, a1 = math.radians(start), math.radians(end)
    ends = [(cx + radius * math.cos(a), cy + radius * math.sin(a)) for a in (a0, a1)]

    def inside(a):
        a = (a - a0) % (2 * math.pi)
        return a <= (a1 - a0) % (2 * math.pi) or end - start >= 360

    def sdf(px, py):
        a = math.atan2(py - cy, px - cx)
        if inside(a):
            return abs(math.hypot(px - cx, py - cy) - radius) - r
        return min(math.hypot(px - ex, py - ey) for ex, ey in ends) - r

    paint((cx - radius - r, cy - radius - r, cx + radius + r, cy + radius + r), sdf, color)


def rounded_box(x0, y0, x1, y1, radius, color):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius

    def sdf(px, py):
        qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
        outside = math.hypot(max(qx, 0), max(qy, 0))
        return outside + min(max(qx, qy), 0) - radius

    paint((x0, y0, x1, y1), sdf, color)


# The mark: a coral tile holding a white envelope whose flap is a "v".
rounded_box(50, 72, 370, 392, 72, CORAL)
segment(112, 168, 308, 168, 26, WHITE)
segment(308, 168, 308, 300, 26, WHITE)
segment(308, 300, 112, 300, 26, WHITE)
segment(112, 300, 112, 168, 26, WHITE)
segment(118, 176, 210, 246, 26, WHITE)
segment(210, 246, 302, 176, 26, WHITE)

# The word "postvale": x-height 112, stroke 28, baseline at y 292.
S = 28
TOP, BASE = 180, 292
MID = (TOP + BASE) / 2
R = (BASE - TOP - S) / 2  # bowl radius to the stroke's centre line
ASC, DESC = 112, 372
GAP = 20


def bowl(cx):
    arc(cx, MID, R, S, 0, 360, NAVY)


x = 418
# p
segment(x + S / 2, TOP, x + S / 2, DESC, S, NAVY)
bowl(x + S / 2 + R)
x += S + 2 * R + GAP + S / 2
# o
bowl(x + R)
x += 2 * R + S / 2 + GAP
# s: two half-rings meeting in the middle
q = (BASE - TOP - S) / 4
sc = x + q + 6
arc(sc, TOP + S / 2 + q, q, S * 0.9, 95, 345, NAVY)
arc(sc, BASE - S / 2 - q, q, S * 0.9, 275, 525, NAVY)
x += 2 * q + S + GAP
# t
segment(x + 30, ASC + 20, x + 30, BASE - S / 2, S, NAVY)
segment(x, TOP + S / 2 - 2, x + 66, TOP + S / 2 - 2, S, NAVY)
x += 66 + GAP + S / 2
# v
segment(x, TOP + S / 2 - 6, x + 45, BASE - S / 2, S, NAVY)
segment(x + 45, BASE - S / 2, x + 90, TOP + S / 2 - 6, S, NAVY)
x += 90 + S / 2 + GAP
# a: a bowl with a stem on its right
bowl(x + R)
segment(x + 2 * R + S / 2, TOP, x + 2 * R + S / 2, BASE, S, NAVY)
x += 2 * R + S + GAP
# l
segment(x + S / 2, ASC, x + S / 2, BASE, S, NAVY)
x += S + GAP + S / 2
# e: an open ring with a bar through its middle
arc(x + R, MID, R, S, 40, 360, NAVY)
segment(x, MID, x + 2 * R, MID, S * 0.8, NAVY)
print("word ends at x", round(x + 2 * R + S / 2))


def write_png(path):
    raw = bytearray()
    stride = W * 4
    for y in range(H):
        raw.append(0)
        raw.extend(canvas[y * stride:(y + 1) * stride])

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "src", "webui", "dist", "quorvane-postvale.png")
    write_png(sys.argv[1] if len(sys.argv) > 1 else default)
