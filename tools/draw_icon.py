#!/usr/bin/python3
"""Draws the program icon, ui/icon.png: a monitor under a cloud on a blue tile.

Drawn at four times the size and scaled down, so the edges are smooth.
Usage: tools/draw_icon.py OUT.png
"""
import sys

from PIL import Image, ImageDraw

S = 4                      # supersampling factor
N = 256 * S


def box(x0, y0, x1, y1):
    return [x0 * S, y0 * S, x1 * S, y1 * S]


def main(out):
    # Background tile: vertical gradient from deep to light blue, rounded corners.
    grad = Image.new("RGBA", (N, N))
    top, bottom = (29, 78, 216), (14, 165, 233)
    px = grad.load()
    for y in range(N):
        t = y / (N - 1)
        c = tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,)
        for x in range(N):
            px[x, y] = c
    mask = Image.new("L", (N, N), 0)
    ImageDraw.Draw(mask).rounded_rectangle(box(8, 8, 248, 248), radius=52 * S, fill=255)
    img = Image.new("RGBA", (N, N), (0, 0, 0, 0))
    img.paste(grad, (0, 0), mask)

    d = ImageDraw.Draw(img)
    white = (255, 255, 255, 255)
    # Monitor: a white frame with a dark-blue screen, a neck and a foot.
    d.rounded_rectangle(box(46, 92, 210, 196), radius=14 * S, fill=white)
    d.rounded_rectangle(box(58, 104, 198, 178), radius=6 * S, fill=(30, 64, 175, 255))
    d.rectangle(box(116, 196, 140, 214), fill=white)
    d.rounded_rectangle(box(88, 210, 168, 224), radius=7 * S, fill=white)
    # Cloud above the monitor, overlapping its top edge.
    cloud = (224, 242, 254, 255)
    for x0, y0, x1, y1 in ((70, 58, 126, 114), (104, 36, 176, 108), (150, 62, 200, 112)):
        d.ellipse(box(x0, y0, x1, y1), fill=cloud)
    d.rounded_rectangle(box(80, 80, 192, 114), radius=17 * S, fill=cloud)
    # A link arrow on the screen: the desktop is reached through the cloud.
    d.polygon([(p[0] * S, p[1] * S) for p in ((96, 150), (146, 150), (146, 136), (172, 158),
                                              (146, 180), (146, 166), (96, 166))], fill=white)

    img.resize((256, 256), Image.LANCZOS).save(out, optimize=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "ui/icon.png")
