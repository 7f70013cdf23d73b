#!/usr/bin/env python3
"""Draws the icon of xsndconv.exe and writes it as a Windows .ico file.

    xsndconv_icon.py OUTPUT.ico

The picture: a blue tile with rounded corners holding the bars of a sound wave in white. It is
drawn at 16, 32 and 48 pixels (32-bit bitmaps with alpha, which every Windows since XP reads)
and at 256 pixels (PNG, which Windows Vista and later read, and which keeps the file small).
Only the standard library is used, and the output depends on nothing but this file, so that
two builds give the same bytes.
"""
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)

TOP_COLOUR = (0x3A, 0x86, 0xE8)
BOTTOM_COLOUR = (0x17, 0x3C, 0x8C)
WAVE_COLOUR = (0xFF, 0xFF, 0xFF)


def wave_bars(size):
    """The bars as (centre x, half height, half width) in the unit square; fewer at 16 pixels,
    where five would melt into each other."""
    if size <= 16:
        heights = (0.22, 0.34, 0.22)
        half_width = 0.085
    else:
        heights = (0.12, 0.24, 0.34, 0.24, 0.12)
        half_width = 0.05
    step = 0.62 / len(heights)
    first = 0.5 - step * (len(heights) - 1) / 2
    return [(first + i * step, height, half_width) for i, height in enumerate(heights)]


def inside_rounded_box(x, y, left, top, right, bottom, radius):
    """Whether (x, y) lies in the box with corners rounded to `radius`."""
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def colour_at(x, y, size, bars):
    """The colour (r, g, b) at the point (x, y) of the unit square, or None where it is clear."""
    margin = 0.02 if size <= 16 else 0.05
    if not inside_rounded_box(x, y, margin, margin, 1 - margin, 1 - margin, 0.2):
        return None
    for centre, half_height, half_width in bars:
        if inside_rounded_box(x, y, centre - half_width, 0.5 - half_height, centre + half_width,
                              0.5 + half_height, half_width):
            return WAVE_COLOUR
    t = (y - margin) / (1 - 2 * margin)
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP_COLOUR, BOTTOM_COLOUR))


def draw(size):
    """Rows of (r, g, b, a) pixels, top row first; edges smoothed by sampling each pixel on a grid."""
    grid = 4 if size <= 48 else 3
    bars = wave_bars(size)
    rows = []
    for row in range(size):
        pixels = []
        for column in range(size):
            red = green = blue = covered = 0
            for sy in range(grid):
                for sx in range(grid):
                    colour = colour_at((column + (sx + 0.5) / grid) / size, (row + (sy + 0.5) / grid) / size, size, bars)
                    if colour is not None:
                        red += colour[0]
                        green += colour[1]
                        blue += colour[2]
                        covered += 1
            if covered == 0:
                pixels.append((0, 0, 0, 0))
            else:
                pixels.append((red // covered, green // covered, blue // covered, 255 * covered // (grid * grid)))
        rows.append(pixels)
    return rows


def bitmap(rows):
    """An icon image as a device-independent bitmap: the header (its height counts the colour
    rows and the mask rows), 32-bit BGRA rows bottom up, and the 1-bit mask of clear pixels."""
    size = len(rows)
    colours = b"".join(bytes((b, g, r, a)) for pixels in reversed(rows) for r, g, b, a in pixels)
    mask_row_bytes = (size + 31) // 32 * 4
    mask = bytearray()
    for pixels in reversed(rows):
        line = bytearray(mask_row_bytes)
        for column, pixel in enumerate(pixels):
            if pixel[3] == 0:
                line[column // 8] |= 0x80 >> (column % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colours) + len(mask), 0, 0, 0, 0)
    return header + colours + bytes(mask)


def png(rows):
    """An icon image as a PNG file: 8-bit RGBA, no filtering, deflated at the highest level."""
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + b"".join(bytes(pixel) for pixel in pixels) for pixels in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def icon_file():
    """The .ico file: its directory, one entry per size, then the images in the same order."""
    images = [png(draw(size)) if size >= 256 else bitmap(draw(size)) for size in SIZES]
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    for size, image in zip(SIZES, images):
        # A width or height of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + b"".join(images)


def main():
    if len(sys.argv) != 2:
        print("usage: xsndconv_icon.py OUTPUT.ico", file=sys.stderr)
        return 2
    data = icon_file()
    with open(sys.argv[1] + ".part", "wb") as f:
        f.write(data)
    # A build stopped halfway leaves no icon that looks finished.
    os.replace(sys.argv[1] + ".part", sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
