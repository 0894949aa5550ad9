"""Writes PNG files with Pillow, for the tests to read with pcxconv's PNG
reader, and what Pillow decodes from each:

    /usr/bin/python3 write_png.py FOLDER

For each kind below, writes into FOLDER:

    KIND.png       the image, as Pillow saves it
    KIND.expected  what the reader should hand a writer that takes grey
                   rows: for mode P one index byte per pixel, then the
                   palette (red, green, blue per entry); otherwise the 8-bit
                   samples, 16-bit ones scaled as (s * 255 + 32767) // 65535
"""
import os
import sys

from PIL import Image

folder = sys.argv[1]
width, height = 23, 7


def value(x, y, k):
    return (x * 37 + y * 101 + k * 53 + x * y) % 256


def save(kind, image, expected, **options):
    image.save(os.path.join(folder, kind + ".png"), **options)
    # What Pillow itself reads back, not what was meant to be written.
    again = Image.open(os.path.join(folder, kind + ".png"))
    again.load()
    with open(os.path.join(folder, kind + ".expected"), "wb") as out:
        out.write(bytes(expected(again)))


def samples(image):
    data = []
    for pixel in image.getdata():
        data.extend(pixel if isinstance(pixel, tuple) else (pixel,))
    return data


grey = Image.new("L", (width, height))
grey.putdata([value(x, y, 0) for y in range(height) for x in range(width)])
save("grey8", grey, samples)
save("grey1", grey.point(lambda v: 255 if v > 127 else 0).convert("1"),
     lambda im: [255 if v else 0 for v in im.getdata()])

rgb = Image.new("RGB", (width, height))
rgb.putdata([tuple(value(x, y, k) for k in range(3)) for y in range(height) for x in range(width)])
save("rgb8", rgb, samples)
rgba = rgb.copy()
rgba.putalpha(grey)
save("rgba8", rgba, samples)
save("greyalpha8", Image.merge("LA", (grey, rgb.getchannel(1))), samples)

deep = Image.new("I;16", (width, height))
deep.putdata([value(x, y, 0) * 251 + x for y in range(height) for x in range(width)])
save("grey16", deep, lambda im: [(v * 255 + 32767) // 65535 for v in im.getdata()])

for colours, kind in ((16, "indexed4"), (256, "indexed8")):
    indexed = Image.new("P", (width, height))
    indexed.putpalette([(i * 7 + k * 90) % 256 for i in range(colours) for k in range(3)])
    indexed.putdata([value(x, y, 1) % colours for y in range(height) for x in range(width)])
    save(kind, indexed,
         lambda im: list(im.getdata()) + list(im.getpalette()[:3 * colours]),
         bits=4 if colours == 16 else 8, transparency=3)
