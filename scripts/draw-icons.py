#!/usr/bin/env python3
"""Draws the tray images, the window icon and the about background as PNGs.

Plain Python (zlib) so the pictures can be redrawn on any machine; the PNGs
are committed and compiled into the program as Qt resources.
"""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(path, w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows.extend(pixel(x, y))
    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(data)


def blend(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


def badge(colour, mark):
    """A round badge with a small printer sheet and a state mark."""
    def pixel(x, y):
        cx, cy, r = 15.5, 15.5, 15.0
        d = math.hypot(x - cx, y - cy)
        if d > r:
            return (0, 0, 0, 0)
        edge = max(0.0, min(1.0, r - d))
        base = blend((255, 255, 255), colour, 0.15 + 0.85 * (1 - y / 32))
        # the sheet
        if 9 <= x <= 22 and 6 <= y <= 20:
            base = (250, 250, 250)
            if 11 <= x <= 20 and y in (9, 12, 15):
                base = (120, 120, 120)
        # the state mark in the lower right
        if mark(x, y):
            base = (255, 255, 255)
        return base + (int(255 * edge),)
    return pixel


def main(out):
    out = Path(out)
    online = lambda x, y: 22 <= x <= 25 and 21 <= y <= 26 or (18 <= x <= 25 and 21 <= y <= 23 and x - 18 < y - 20)
    download = lambda x, y: (14 <= x <= 17 and 20 <= y <= 24) or (y >= 24 and y <= 28 and abs(x - 15.5) <= 28 - y)
    offline = lambda x, y: 12 <= x <= 19 and 23 <= y <= 25
    png(out / "tray_online.png", 32, 32, badge((40, 160, 70), online))
    png(out / "tray_download.png", 32, 32, badge((40, 110, 200), download))
    png(out / "tray_offline.png", 32, 32, badge((130, 130, 130), offline))
    png(out / "tvrl_icon.png", 32, 32, badge((200, 90, 40), lambda x, y: False))

    def about(x, y):
        # a soft diagonal gradient with a large badge on the left half
        t = (x / 500 + y / 300) / 2
        c = blend((245, 248, 252), (210, 225, 240), t)
        d = math.hypot(x - 125, y - 150)
        if d < 90:
            inner = blend((200, 90, 40), (240, 140, 80), y / 300)
            if 80 <= x <= 170 and 100 <= y <= 200:
                inner = (250, 250, 250)
                if 92 <= x <= 158 and (y - 118) % 18 < 4 and y < 190:
                    inner = (140, 140, 140)
            c = inner if d < 88 else blend(inner, c, d - 88)
        return c + (255,)
    png(out / "about_back.png", 500, 300, about)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src/ui/images")
