#!/usr/bin/env python3
"""Writes a test .ico for the Windows resource checks: six 32-bit RGBA PNG images of 32, 16, 24, 48,
64 and 256 pixels, in that order, each a plain ring whose colour depends on its size so that the
images can be told apart. Standard library only. Usage: make_test_icon.py OUT.ico"""

import os
import struct
import sys
import zlib

SIZES = (32, 16, 24, 48, 64, 256)


def png(size: int) -> bytes:
    colour = (40 + size % 200, 90, 200 - size % 150)
    rows = []
    centre = (size - 1) / 2
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            r = ((x - centre) ** 2 + (y - centre) ** 2) ** 0.5 / (size / 2)
            alpha = 255 if 0.55 <= r <= 0.95 else 0
            row += bytes(colour) + bytes([alpha])
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8 bits per channel, RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def ico(images: list) -> bytes:
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size == 256 else size  # 0 stands for 256 in the one-byte fields
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main() -> None:
    out = sys.argv[1]
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "wb") as f:
        f.write(ico([(s, png(s)) for s in SIZES]))


if __name__ == "__main__":
    main()
