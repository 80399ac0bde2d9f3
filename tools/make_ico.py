#!/usr/bin/python3
"""Builds the program's icon group (.ico) from one square PNG.

Seven images, 16 to 256 pixels, 32 bits per pixel. The small ones are stored as
device-independent bitmaps, which every part of Windows reads; the 256-pixel one
as PNG, which is how Windows stores its large icons and keeps the file small.

Usage: make_ico.py SOURCE.png OUTPUT.ico
"""
import io
import os
import struct
import sys

from PIL import Image

SIZES = (16, 24, 32, 48, 64, 128, 256)
PNG_FROM = 256  # this size and larger go in as PNG


def dib(image):
    """BITMAPINFOHEADER + bottom-up BGRA rows + 1-bpp AND mask, rows padded to 32 bits."""
    w, h = image.size
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    px = image.load()
    xor = bytearray()
    for y in range(h - 1, -1, -1):
        for x in range(w):
            r, g, b, a = px[x, y]
            xor += bytes((b, g, r, a))
    stride = ((w + 31) // 32) * 4
    mask = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(stride)
        for x in range(w):
            if px[x, y][3] == 0:  # fully transparent: set in the mask too, for old readers
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + bytes(xor) + bytes(mask)


def png(image):
    out = io.BytesIO()
    image.save(out, format="PNG", optimize=True)
    return out.getvalue()


def build(source):
    opened = Image.open(source)
    src = opened.convert("RGBA")
    images = []
    for size in SIZES:
        if size >= PNG_FROM and opened.format == "PNG" and opened.size == (size, size):
            # Already what we need: keep the source's own bytes.
            with open(source, "rb") as f:
                images.append((size, f.read()))
            continue
        img = src if src.size == (size, size) else src.resize((size, size), Image.LANCZOS)
        images.append((size, png(img) if size >= PNG_FROM else dib(img)))
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 means 256 in an icon directory
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    data = build(argv[1])
    tmp = argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
