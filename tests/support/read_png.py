"""Reads PNG files with Pillow, for the tests to check what pcxconv wrote.

    /usr/bin/python3 read_png.py FILE.png...

For each FILE.png, writes beside it:

    FILE.png.mode     "MODE WIDTH HEIGHT" as Pillow opens it (P, RGB, RGBA, ...)
    FILE.png.rgb      the pixels converted to RGB: red, green, blue per pixel
    FILE.png.palette  for mode P: the palette, red, green, blue per entry, in
                      the file's order
    FILE.png.indices  for mode P: one palette index per pixel
    FILE.png.rgba     for mode RGBA: red, green, blue, alpha per pixel
    FILE.png.padding  for indices of fewer than 8 bits whose rows end
                      inside a byte: "zero" when the bits behind every
                      row's last index are all zero, "set" otherwise (read
                      from the file's own bytes, which Pillow passes over)
    FILE.png.filters  the filter type of each row, one byte a row, from the
                      image data inflated by Python's zlib, which checks the
                      stream's end and its Adler-32
    FILE.png.chunks   how many image data chunks the file has

A file Pillow can't read fails the run with its message.
"""

import struct
import sys
import zlib

from PIL import Image


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def image_data(data):
    """The header's width, height, bit depth and colour type, the inflated
    image data and the number of image data chunks."""
    header, at, idat, count = None, 8, b"", 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
            count += 1
        at += 12 + length
    return header, zlib.decompress(idat), count


def row_bytes_of(width, depth, colour_type):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    return (width * channels * depth + 7) // 8


def filter_types(header, raw):
    width, height, depth, colour_type = header
    stride = row_bytes_of(width, depth, colour_type) + 1
    return bytes(raw[y * stride] for y in range(height))


def padding_bits(header, raw):
    """'zero', 'set', or None for images whose rows end on a byte."""
    width, height, depth, colour_type = header
    if colour_type != 3 or depth >= 8 or width * depth % 8 == 0:
        return None
    row_bytes = (width * depth + 7) // 8
    previous = bytearray(row_bytes)
    padding_mask = (1 << (8 - width * depth % 8)) - 1
    found = "zero"
    for y in range(height):
        start = y * (row_bytes + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + row_bytes])
        for x in range(row_bytes):
            left = row[x - 1] if x > 0 else 0
            up, corner = previous[x], previous[x - 1] if x > 0 else 0
            row[x] = (row[x] + [0, left, up, (left + up) // 2, paeth(left, up, corner)][kind]) & 255
        if row[-1] & padding_mask:
            found = "set"
        previous = row
    return found


def main(paths):
    for path in paths:
        with Image.open(path) as image:
            image.load()
            with open(path + ".mode", "w") as out:
                out.write("%s %d %d" % (image.mode, image.width, image.height))
            with open(path + ".rgb", "wb") as out:
                out.write(image.convert("RGB").tobytes())
            if image.mode == "P":
                with open(path + ".palette", "wb") as out:
                    out.write(bytes(image.getpalette()))
                with open(path + ".indices", "wb") as out:
                    out.write(image.tobytes())
            if image.mode == "RGBA":
                with open(path + ".rgba", "wb") as out:
                    out.write(image.tobytes())
        with open(path, "rb") as png:
            header, raw, count = image_data(png.read())
        with open(path + ".filters", "wb") as out:
            out.write(filter_types(header, raw))
        with open(path + ".chunks", "w") as out:
            out.write(str(count))
        padding = padding_bits(header, raw)
        if padding:
            with open(path + ".padding", "w") as out:
                out.write(padding)


if __name__ == "__main__":
    main(sys.argv[1:])
