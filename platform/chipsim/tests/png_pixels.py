#!/usr/bin/env python3
"""Reads a PNG the way any viewer would, with nothing but Python's zlib, and prints what a
test compares: `png_pixels.py FILE X,Y ...` prints "WIDTH HEIGHT" and then, one line per
point, the pixel as six hexadecimal digits (RRGGBB). It takes 8-bit RGB without interlace,
checks every chunk's CRC and undoes all five row filters; anything else is an error
(exit status 1, the reason on standard error)."""
import struct
import sys
import zlib


def fail(reason):
    sys.stderr.write("png_pixels: %s\n" % reason)
    sys.exit(1)


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG signature")
    at = 8
    while at + 12 <= len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            fail("chunk %r is cut short or has a wrong CRC" % kind)
        yield kind, body
        at += 12 + length
        if kind == b"IEND":
            return
    fail("no IEND chunk")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    width = height = None
    idat = b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            width, height, depth, colour, method, filtering, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, method, filtering, interlace) != (8, 2, 0, 0, 0):
                fail("only 8-bit RGB without interlace is read here")
        elif kind == b"IDAT":
            idat += body
    if width is None:
        fail("no IHDR chunk")
    raw = zlib.decompress(idat)
    stride = width * 3
    if len(raw) != (stride + 1) * height:
        fail("%d bytes of image data for %dx%d" % (len(raw), width, height))
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        row = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride if kind != 0 else 0):
            left = row[i - 3] if i >= 3 else 0
            up = previous[i]
            corner = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                row[i] = (row[i] + paeth(left, up, corner)) & 0xFF
            else:
                fail("row %d has filter %d" % (y, kind))
        rows.append(row)
        previous = row
    return width, height, rows


def main():
    if len(sys.argv) < 2:
        fail("usage: png_pixels.py FILE [X,Y ...]")
    with open(sys.argv[1], "rb") as f:
        width, height, rows = decode(f.read())
    print(width, height)
    for point in sys.argv[2:]:
        x, y = (int(v) for v in point.split(","))
        if not (0 <= x < width and 0 <= y < height):
            fail("point %s lies outside the picture" % point)
        r, g, b = rows[y][3 * x:3 * x + 3]
        print("%02x%02x%02x" % (r, g, b))


main()
