#!/usr/bin/env python3
"""Renders the launcher window's background, a theatre at night, into TheaterNight.png.

Standard library only: the scene is drawn into a float RGB buffer and written as an 8-bit PNG
with zlib and struct. The output is deterministic (fixed random seed), so re-running the script
reproduces the committed file byte for byte.

    python3 resources/theater_night.py [OUTPUT]

The picture is 1680 x 976, twice the window's 840 x 488 points. The window darkens its left
side and its bottom for the text, so the theatre stands right of centre.
"""

import math
import random
import struct
import sys
import zlib
from pathlib import Path

WIDTH, HEIGHT = 1680, 976
HORIZON = 800  # y of the street's far edge, in pixels


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.r = [0.0] * (width * height)
        self.g = [0.0] * (width * height)
        self.b = [0.0] * (width * height)

    def blend(self, x, y, colour, alpha):
        if alpha <= 0.0 or not (0 <= x < self.width and 0 <= y < self.height):
            return
        alpha = min(alpha, 1.0)
        i = y * self.width + x
        self.r[i] += (colour[0] - self.r[i]) * alpha
        self.g[i] += (colour[1] - self.g[i]) * alpha
        self.b[i] += (colour[2] - self.b[i]) * alpha

    def add(self, x, y, colour, amount):
        """Adds light: glows and lamps brighten what is under them instead of covering it."""
        if amount <= 0.0 or not (0 <= x < self.width and 0 <= y < self.height):
            return
        i = y * self.width + x
        self.r[i] += colour[0] * amount
        self.g[i] += colour[1] * amount
        self.b[i] += colour[2] * amount

    def rect(self, x0, y0, x1, y1, colour, alpha=1.0):
        for y in range(max(0, int(y0)), min(self.height, int(y1))):
            for x in range(max(0, int(x0)), min(self.width, int(x1))):
                self.blend(x, y, colour, alpha)

    def vgradient(self, x0, y0, x1, y1, top, bottom):
        for y in range(max(0, int(y0)), min(self.height, int(y1))):
            f = (y - y0) / max(1.0, y1 - y0)
            colour = mix(top, bottom, f)
            for x in range(max(0, int(x0)), min(self.width, int(x1))):
                self.blend(x, y, colour, 1.0)

    def polygon(self, points, colour, alpha=1.0):
        ys = [p[1] for p in points]
        for y in range(max(0, int(min(ys))), min(self.height, int(max(ys)) + 1)):
            yc = y + 0.5
            crossings = []
            for (xa, ya), (xb, yb) in zip(points, points[1:] + points[:1]):
                if (ya <= yc < yb) or (yb <= yc < ya):
                    crossings.append(xa + (yc - ya) * (xb - xa) / (yb - ya))
            crossings.sort()
            for left, right in zip(crossings[::2], crossings[1::2]):
                for x in range(max(0, int(left + 0.5)), min(self.width, int(right + 0.5))):
                    self.blend(x, y, colour, alpha)

    def disc(self, cx, cy, radius, colour, alpha=1.0):
        for y in range(max(0, int(cy - radius - 1)), min(self.height, int(cy + radius + 2))):
            for x in range(max(0, int(cx - radius - 1)), min(self.width, int(cx + radius + 2))):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                self.blend(x, y, colour, alpha * clamp(radius - d + 0.5))

    def glow(self, cx, cy, radius, colour, strength):
        for y in range(max(0, int(cy - radius)), min(self.height, int(cy + radius + 1))):
            for x in range(max(0, int(cx - radius)), min(self.width, int(cx + radius + 1))):
                d = math.hypot(x - cx, y - cy) / radius
                if d < 1.0:
                    self.add(x, y, colour, strength * (1.0 - d) ** 2)

    def png(self):
        rows = bytearray()
        for y in range(self.height):
            rows.append(0)  # filter type None
            base = y * self.width
            for x in range(self.width):
                i = base + x
                rows += bytes((to8(self.r[i]), to8(self.g[i]), to8(self.b[i])))

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def clamp(v, lo=0.0, hi=1.0):
    return max(lo, min(hi, v))


def mix(a, b, f):
    return tuple(a[k] + (b[k] - a[k]) * f for k in range(3))


def to8(v):
    return int(clamp(v) ** (1 / 1.1) * 255 + 0.5)


def rgb(hex_colour):
    return tuple(int(hex_colour[k:k + 2], 16) / 255 for k in (1, 3, 5))


NIGHT_TOP = rgb("#03050d")
NIGHT_LOW = rgb("#1b1f3f")
HAZE = rgb("#4a2f3a")
STONE = rgb("#3a3440")
STONE_DARK = rgb("#221e29")
STONE_LIT = rgb("#6a5a58")
WARM = rgb("#ffc878")
LAMP = rgb("#ffe2a8")
CURTAIN = rgb("#8e2418")
CURTAIN_DARK = rgb("#4a0f0a")
GOLD = rgb("#edbf7a")
STREET = rgb("#0d0c12")


def sky(c, rng):
    c.vgradient(0, 0, WIDTH, HORIZON, NIGHT_TOP, NIGHT_LOW)
    # A warm haze over the town, lit from below.
    for y in range(HORIZON - 260, HORIZON):
        f = ((y - (HORIZON - 260)) / 260) ** 2
        for x in range(WIDTH):
            c.blend(x, y, HAZE, 0.45 * f)
    for _ in range(900):
        x, y = rng.randrange(WIDTH), rng.randrange(int(HORIZON * 0.8))
        brightness = rng.random() ** 3 * (1.0 - y / HORIZON)
        colour = mix((0.75, 0.82, 1.0), (1.0, 0.95, 0.85), rng.random())
        c.add(x, y, colour, 0.35 + 0.65 * brightness)
        if brightness > 0.55:
            c.glow(x, y, 5, colour, 0.35 * brightness)
    # The moon, high on the right, with a halo.
    c.glow(1460, 150, 170, (0.55, 0.6, 0.8), 0.22)
    c.disc(1460, 150, 46, rgb("#f4ecd6"))
    c.disc(1478, 138, 44, rgb("#d9d0bb"), 0.25)


def town(c, rng):
    """Low roofs on both sides of the theatre, with a few lit windows."""
    x = 0
    while x < WIDTH:
        w = rng.randrange(70, 160)
        top = HORIZON - rng.randrange(120, 300)
        c.rect(x, top, x + w, HORIZON, rgb("#0b0a12"))
        c.polygon([(x - 6, top), (x + w / 2, top - rng.randrange(20, 60)), (x + w + 6, top)],
                  rgb("#0b0a12"))
        for wy in range(top + 24, HORIZON - 30, 46):
            for wx in range(x + 14, x + w - 20, 34):
                if rng.random() < 0.22:
                    c.rect(wx, wy, wx + 12, wy + 20, WARM, 0.55 + 0.3 * rng.random())
                    c.glow(wx + 6, wy + 10, 26, WARM, 0.05)
        x += w + rng.randrange(0, 14)


def theatre(c):
    left, right = 760, 1500
    mid = (left + right) / 2
    cornice = 360   # top of the columns' entablature
    base = 720      # top of the steps
    # Body, with a lighter band where the marquee lights it from below.
    c.vgradient(left, cornice, right, base, STONE_DARK, STONE)
    # Pediment: a triangle over the entablature, with a gold edge and a round window.
    c.rect(left - 30, cornice - 46, right + 30, cornice, STONE)
    c.rect(left - 30, cornice - 50, right + 30, cornice - 44, GOLD, 0.5)
    c.polygon([(left - 40, cornice - 48), (mid, cornice - 210), (right + 40, cornice - 48)],
              STONE_DARK)
    c.polygon([(left - 40, cornice - 48), (mid, cornice - 214), (mid, cornice - 206),
               (left - 26, cornice - 50)], GOLD, 0.55)
    c.polygon([(right + 40, cornice - 48), (mid, cornice - 214), (mid, cornice - 206),
               (right + 26, cornice - 50)], GOLD, 0.55)
    c.disc(mid, cornice - 110, 40, GOLD, 0.6)
    c.disc(mid, cornice - 110, 33, WARM, 0.85)
    c.glow(mid, cornice - 110, 90, WARM, 0.18)
    # Upper storey: tall arched windows, lit warmly from inside.
    for k in range(6):
        wx = left + 60 + k * 112
        c.rect(wx, cornice + 40, wx + 56, cornice + 150, WARM, 0.8)
        c.disc(wx + 28, cornice + 40, 28, WARM, 0.8)
        c.rect(wx + 26, cornice + 14, wx + 30, cornice + 150, STONE_DARK)
        c.rect(wx, cornice + 92, wx + 56, cornice + 96, STONE_DARK)
        c.glow(wx + 28, cornice + 90, 90, WARM, 0.08)
    # Columns of the portico.
    for k in range(8):
        cx = left + 30 + k * (right - left - 60) / 7
        c.rect(cx - 16, cornice + 180, cx + 16, base, STONE_LIT)
        c.rect(cx - 16, cornice + 180, cx - 8, base, STONE_DARK, 0.6)
        c.rect(cx + 8, cornice + 180, cx + 16, base, LAMP, 0.12)
        c.rect(cx - 24, cornice + 170, cx + 24, cornice + 184, STONE_LIT)
        c.rect(cx - 24, base - 14, cx + 24, base, STONE_LIT)
    # The open doors between the middle columns: red curtains gathered to the sides.
    door_l, door_r = mid - 150, mid + 150
    door_top = cornice + 230
    c.rect(door_l, door_top, door_r, base, rgb("#ffdca0"), 0.9)
    c.glow(mid, (door_top + base) / 2, 260, WARM, 0.25)
    for side in (-1, 1):
        edge = door_l if side < 0 else door_r
        for fold in range(7):
            fx = edge - side * fold * 14
            colour = CURTAIN if fold % 2 == 0 else CURTAIN_DARK
            c.polygon([(fx, door_top), (fx - side * 16, door_top), (fx - side * (60 - fold * 4), base),
                       (fx - side * (46 - fold * 4), base)], colour)
    c.rect(door_l, door_top, door_r, door_top + 26, CURTAIN)
    for k in range(12):
        sx = door_l + k * 25
        c.disc(sx + 12, door_top + 26, 12, CURTAIN_DARK)
    # The marquee over the doors, framed in bulbs.
    m_l, m_r, m_t, m_b = mid - 220, mid + 220, cornice + 170, cornice + 222
    c.rect(m_l, m_t, m_r, m_b, rgb("#1a0d0c"))
    c.rect(m_l + 8, m_t + 8, m_r - 8, m_b - 8, CURTAIN, 0.9)
    c.glow(mid, m_b, 340, LAMP, 0.16)
    for k in range(23):
        bx = m_l + 10 + k * (m_r - m_l - 20) / 22
        for by in (m_t + 4, m_b - 4):
            c.disc(bx, by, 4, LAMP)
            c.glow(bx, by, 14, LAMP, 0.3)
    # Steps, catching the light from the doors.
    for k in range(4):
        sy = base + k * 20
        c.rect(left - 40 - k * 20, sy, right + 40 + k * 20, sy + 20,
               mix(STONE_LIT, STONE_DARK, k / 4))
        c.rect(left - 40 - k * 20, sy, right + 40 + k * 20, sy + 3, LAMP, 0.25)


def street(c):
    c.vgradient(0, HORIZON, WIDTH, HEIGHT, rgb("#1a1620"), STREET)
    # Light spilling from the theatre onto the wet street.
    c.glow(1130, HORIZON + 40, 420, WARM, 0.18)
    for lx in (640, 1620):
        c.rect(lx - 3, 560, lx + 3, HORIZON + 60, rgb("#0a090d"))
        c.disc(lx, 556, 12, LAMP)
        c.glow(lx, 556, 120, LAMP, 0.3)
        c.glow(lx, HORIZON + 90, 90, LAMP, 0.08)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("TheaterNight.png")
    rng = random.Random(1889)
    c = Canvas(WIDTH, HEIGHT)
    sky(c, rng)
    town(c, rng)
    street(c)
    theatre(c)
    out.write_bytes(c.png())
    print(out)


if __name__ == "__main__":
    main()
