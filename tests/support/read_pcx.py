"""Reads PCX files with Pillow, for the tests to check what pcxconv wrote.

    /usr/bin/python3 read_pcx.py FILE.pcx...

For each FILE.pcx, writes beside it:

    FILE.pcx.mode     "MODE WIDTH HEIGHT" as Pillow opens it (1, L, P, RGB)
    FILE.pcx.rgb      the pixels converted to RGB: red, green, blue per pixel
    FILE.pcx.palette  for mode P: the palette, red, green, blue per entry, in
                      the file's order
    FILE.pcx.indices  for modes P and 1: one palette index per pixel (0 or 1
                      in mode 1)
    FILE.pcx.grey     for mode L: one sample per pixel

or, for a file Pillow can't read, FILE.pcx.error with its message (Pillow
reads some layouts only); the run still succeeds.
"""

import sys

from PIL import Image


def main(paths):
    for path in paths:
        try:
            with Image.open(path) as image:
                image.load()
                outputs = {
                    ".mode": ("%s %d %d" % (image.mode, image.width, image.height)).encode(),
                    ".rgb": image.convert("RGB").tobytes(),
                }
                if image.mode == "P":
                    outputs[".palette"] = bytes(image.getpalette())
                    outputs[".indices"] = image.tobytes()
                if image.mode == "1":
                    outputs[".indices"] = bytes(1 if v else 0 for v in image.convert("L").tobytes())
                if image.mode == "L":
                    outputs[".grey"] = image.tobytes()
        except Exception as error:  # the test decides whether this layout must be read
            outputs = {".error": str(error).encode()}
        for suffix, data in outputs.items():
            with open(path + suffix, "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
