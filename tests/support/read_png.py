"""Reads PNG files with Pillow, for the tests to check what pcxconv wrote.

    /usr/bin/python3 read_png.py FILE.png...

For each FILE.png, writes beside it:

    FILE.png.mode     "MODE WIDTH HEIGHT" as Pillow opens it (P, RGB, RGBA, ...)
    FILE.png.rgb      the pixels converted to RGB: red, green, blue per pixel
    FILE.png.palette  for mode P: the palette, red, green, blue per entry, in
                      the file's order
    FILE.png.indices  for mode P: one palette index per pixel
    FILE.png.rgba     for mode RGBA: red, green, blue, alpha per pixel

A file Pillow can't read fails the run with its message.
"""

import sys

from PIL import Image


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


if __name__ == "__main__":
    main(sys.argv[1:])
