#!/usr/bin/env python3
"""Draws Tarrow's icon (a green tile with a white arrow into a tray) as PNG and ICO.
Run once; the results are committed: src/app/resources/tarrow.png and tarrow.ico."""
import struct, sys, zlib
from pathlib import Path


def inside(x, y):
    """Shape test in unit coordinates: 0 outside, 1 tile, 2 white mark."""
    r = 0.18  # corner radius of the tile
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return 0
    stem = 0.42 <= x <= 0.58 and 0.16 <= y <= 0.50
    head = 0.48 <= y <= 0.70 and abs(x - 0.5) <= (0.70 - y) * 1.1
    tray = (0.20 <= x <= 0.80 and 0.76 <= y <= 0.84) or \
           (0.20 <= x <= 0.28 and 0.62 <= y <= 0.84) or (0.72 <= x <= 0.80 and 0.62 <= y <= 0.84)
    return 2 if stem or head or tray else 1


def draw(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray(b"\0")
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    k = inside((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if k:
                        rgb = (255, 255, 255) if k == 2 else (0x4C, 0xAF, 0x50)
                        acc = [acc[0] + rgb[0], acc[1] + rgb[1], acc[2] + rgb[2], acc[3] + 255]
            n = samples * samples
            alpha = acc[3] // n
            cov = max(acc[3] // 255, 1)
            row += bytes((acc[0] // cov, acc[1] // cov, acc[2] // cov, alpha))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


folder = Path(sys.argv[1] if len(sys.argv) > 1 else "src/app/resources")
images = [(s, draw(s)) for s in (16, 32, 48, 256)]
(folder / "tarrow.ico").write_bytes(ico(images))
(folder / "tarrow.png").write_bytes(images[-1][1])
