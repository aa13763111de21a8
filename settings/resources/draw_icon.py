#!/usr/bin/env python3
"""Draws the settings program's icon (resource 128, also the program file's icon) and
writes it as a Windows .ico: 16, 32 and 48 pixels at 8 and at 32 bits per pixel, and
256 pixels at 32 bits (stored as PNG, as the shell expects for that size).

The picture: three mixer faders on a blue tile, the middle knob amber. It reads as
"audio settings" down to 16 pixels, where every edge is placed on the pixel grid.

usage: draw_icon.py OUTPUT.ico [--png-dir DIR]   (DIR: a preview PNG per image)
Python 3 standard library only; the output is the same byte for byte on every run.
"""
import argparse
import math
import pathlib
import struct
import zlib

SIZES_32BIT = (16, 32, 48, 256)
SIZES_8BIT = (16, 32, 48)

TILE_TOP = (0x3b, 0x7d, 0xd8)
TILE_BOTTOM = (0x1a, 0x3a, 0x73)
TILE_EDGE = (0x10, 0x24, 0x4a)
TRACK = (0x0c, 0x1c, 0x3a)
KNOB = (0xf4, 0xf6, 0xfa)
KNOB_ACCENT = (0xff, 0xb0, 0x1f)
KNOB_SHADE = (0x8e, 0x9b, 0xb0)


# ---- geometry: signed distances in pixels (negative inside) ------------------------

def rounded_rect(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    dx, dy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0) - r


def coverage(distance):
    """Area of the pixel inside the shape, from the distance at its centre."""
    return min(1.0, max(0.0, 0.5 - distance))


def over(dst, color, alpha):
    """Source-over of a straight colour onto a premultiplied pixel [r, g, b, a]."""
    if alpha <= 0.0:
        return
    keep = 1.0 - alpha
    for i in range(3):
        dst[i] = color[i] * alpha + dst[i] * keep
    dst[3] = alpha + dst[3] * keep


def mix(c0, c1, t):
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


def layout(size):
    """Pixel geometry for one size: small sizes snap every edge to whole pixels."""
    s = size
    inset = 0.0 if s <= 16 else round(s / 32)
    tile = (inset, inset, s - inset, s - inset)
    radius = max(2.0, round(s * 0.19))
    edge = max(1.0, round(s / 40))
    track_w = max(1, round(s * 0.07))
    # At 16 pixels three knobs of 3 by 3 (face 2, shade 1) are what fits between the edges.
    knob_w = 3 if s <= 16 else round(s * 0.22)
    if (knob_w - track_w) % 2:
        knob_w += 1
    knob_h = 3 if s <= 16 else round(s * 0.12)
    gap = round(s * 0.27)
    centre = s / 2 if track_w % 2 == 0 else math.floor(s / 2) + 0.5
    xs = (centre - gap, centre, centre + gap)
    top, bottom = round(s * 0.19), s - round(s * 0.19)
    # Knob positions along the travel: low, high (the accent), middle.
    travel = bottom - top - knob_h
    knob_tops = [top + round(travel * f) for f in (0.72, 0.18, 0.46)]
    return tile, radius, edge, track_w, knob_w, knob_h, xs, top, bottom, knob_tops


def draw(size):
    """Premultiplied RGBA floats, rows top to bottom."""
    tile, radius, edge, track_w, knob_w, knob_h, xs, top, bottom, knob_tops = layout(size)
    x0, y0, x1, y1 = tile
    image = []
    for y in range(size):
        row = []
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            pixel = [0.0, 0.0, 0.0, 0.0]
            d_tile = rounded_rect(px, py, x0, y0, x1, y1, radius)
            over(pixel, TILE_EDGE, coverage(d_tile))
            t = (py - y0) / max(1.0, y1 - y0)
            over(pixel, mix(TILE_TOP, TILE_BOTTOM, t), coverage(d_tile + edge))
            for i, cx in enumerate(xs):
                if abs(px - cx) > knob_w / 2 + 1:
                    continue  # outside this fader's column: nothing of it to draw
                d_track = rounded_rect(px, py, cx - track_w / 2, top, cx + track_w / 2, bottom,
                                       min(track_w / 2, 1.0))
                over(pixel, TRACK, coverage(d_track))
                ky = knob_tops[i]
                kx0, kx1 = cx - knob_w / 2, cx + knob_w / 2
                knob_r = min(knob_h / 2, max(0.5, size / 64))
                d_knob = rounded_rect(px, py, kx0, ky, kx1, ky + knob_h, knob_r)
                over(pixel, KNOB_SHADE, coverage(d_knob))
                shade = max(1.0, round(size / 48))
                face = KNOB_ACCENT if i == 1 else KNOB
                d_face = rounded_rect(px, py, kx0, ky, kx1, ky + knob_h - shade, knob_r)
                over(pixel, face, coverage(d_face))
                if size >= 48:
                    # The grip line across the knob, as on a real fader cap.
                    gy = ky + (knob_h - shade) / 2
                    d_grip = rounded_rect(px, py, kx0 + knob_w * 0.2, gy - 0.5, kx1 - knob_w * 0.2,
                                          gy + 0.5 * max(1, size // 64), 0.0)
                    over(pixel, TRACK, 0.55 * coverage(d_grip))
            row.append(pixel)
        image.append(row)
    return image


def to_rgba8(image):
    """Straight (not premultiplied) 8-bit RGBA rows."""
    rows = []
    for row in image:
        out = []
        for r, g, b, a in row:
            if a <= 0.0:
                out.append((0, 0, 0, 0))
                continue
            out.append(tuple(min(255, round(c / a)) for c in (r, g, b)) + (round(a * 255),))
        rows.append(out)
    return rows


# ---- the 8-bit images: 1-bit transparency and a palette of the image's own colours ----

def median_cut(colors, count):
    boxes = [sorted(set(colors))]
    while len(boxes) < count:
        boxes.sort(key=lambda box: (len(box) > 1, _spread(box)), reverse=True)
        box = boxes.pop(0)
        if len(box) < 2:
            boxes.append(box)
            break
        channel = max(range(3), key=lambda c: max(p[c] for p in box) - min(p[c] for p in box))
        box.sort(key=lambda p: p[channel])
        half = len(box) // 2
        boxes += [box[:half], box[half:]]
    return [tuple(round(sum(p[c] for p in box) / len(box)) for c in range(3)) for box in boxes]


def _spread(box):
    return max(max(p[c] for p in box) - min(p[c] for p in box) for c in range(3))


def palettize(rgba):
    """(palette, index rows, opaque rows) for an 8-bit image with a 1-bit mask."""
    opaque = [[a >= 128 for _, _, _, a in row] for row in rgba]
    colors = [p[:3] for row, mask in zip(rgba, opaque) for p, keep in zip(row, mask) if keep]
    palette = median_cut(colors, 255) if len(set(colors)) > 255 else sorted(set(colors))
    palette = [(0, 0, 0)] + palette  # index 0: the colour under transparent pixels
    cache = {}

    def nearest(c):
        if c not in cache:
            cache[c] = min(range(1, len(palette)),
                           key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], c)))
        return cache[c]

    indices = [[nearest(p[:3]) if keep else 0 for p, keep in zip(row, mask)]
               for row, mask in zip(rgba, opaque)]
    return palette + [(0, 0, 0)] * (256 - len(palette)), indices, opaque


# ---- file formats ---------------------------------------------------------------------

def _rows_bottom_up(rows):
    return list(reversed(rows))


def _pad4(data):
    return data + b"\0" * (-len(data) % 4)


def and_mask(opaque):
    out = b""
    for row in _rows_bottom_up(opaque):
        bits = bytearray((len(row) + 7) // 8)
        for x, keep in enumerate(row):
            if not keep:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += _pad4(bytes(bits))
    return out


def bmp_image(size, bpp, pixels, palette=None, opaque=None):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, 0, 0, 0,
                         256 if bpp == 8 else 0, 0)
    if bpp == 32:
        xor = b"".join(bytes([b, g, r, a]) for row in _rows_bottom_up(pixels) for r, g, b, a in row)
        opaque = [[p[3] > 0 for p in row] for row in pixels]
        colors = b""
    else:
        xor = b"".join(_pad4(bytes(row)) for row in _rows_bottom_up(pixels))
        colors = b"".join(bytes([b, g, r, 0]) for r, g, b in palette)
    return header + colors + xor + and_mask(opaque)


def png_image(rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    width, height = len(rgba[0]), len(rgba)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rgba)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_file(images):
    """images: [(size, bpp, data)] in directory order."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, bpp, data in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, bpp, len(data), offset + len(body))
        body += data
    return directory + body


def build(png_dir=None):
    drawn = {size: to_rgba8(draw(size)) for size in SIZES_32BIT}
    images = []
    for size in SIZES_8BIT:
        palette, indices, opaque = palettize(drawn[size])
        images.append((size, 8, bmp_image(size, 8, indices, palette, opaque)))
    for size in SIZES_32BIT:
        data = png_image(drawn[size]) if size == 256 else bmp_image(size, 32, drawn[size])
        images.append((size, 32, data))
    if png_dir:
        png_dir.mkdir(parents=True, exist_ok=True)
        for size, rgba in drawn.items():
            (png_dir / f"icon_{size}.png").write_bytes(png_image(rgba))
    return ico_file(images)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=pathlib.Path)
    parser.add_argument("--png-dir", type=pathlib.Path)
    args = parser.parse_args()
    data = build(args.png_dir)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_bytes(data)


if __name__ == "__main__":
    main()
