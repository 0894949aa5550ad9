"""Pillow's side of the palette tests: reads what pcxconv wrote, and edits
images as a user's editor would.

    palette_images.py read FILE...
        For each FILE (PCX or PNG), four lines on standard output:
            MODE WIDTH HEIGHT          as Pillow opens it
            palette HEX                mode P: red, green, blue per entry; "-" otherwise
            pixels HEX                 one byte a pixel (indices; 0 or 1 in mode 1; grey)
                                       or red, green, blue per pixel (RGB)
            transparency VALUE         the file's transparency as Pillow tells it, or "-"
    palette_images.py edit IN OUT X,Y,R,G,B...
        Opens IN, converts it to RGB, sets each pixel X,Y to R,G,B and saves
        OUT as an RGB PNG: what an editor saves.
    palette_images.py rgba OUT WIDTH HEIGHT HEX
        Saves an RGBA PNG of those pixels (red, green, blue, alpha each).
    palette_images.py indexed OUT WIDTH HEIGHT PALETTE_HEX INDICES_HEX TRANSPARENT
        Saves an indexed PNG whose entry TRANSPARENT is fully transparent.
"""

import sys

from PIL import Image


def read(paths):
    for path in paths:
        im = Image.open(path)
        im.load()
        print(im.mode, im.width, im.height)
        if im.mode == "P":
            print("palette", bytes(im.getpalette()).hex())
        else:
            print("palette -")
        if im.mode == "1":
            data = bytes(1 if v else 0 for v in im.getdata())
        elif im.mode in ("P", "L"):
            data = bytes(im.getdata())
        else:
            data = im.convert("RGB").tobytes()
        print("pixels", data.hex())
        t = im.info.get("transparency")
        if isinstance(t, bytes):
            t = t.hex()
        print("transparency", "-" if t is None else t)


def edit(source, target, changes):
    im = Image.open(source).convert("RGB")
    for change in changes:
        x, y, r, g, b = (int(v) for v in change.split(","))
        im.putpixel((x, y), (r, g, b))
    im.save(target)


def main():
    command = sys.argv[1]
    if command == "read":
        read(sys.argv[2:])
    elif command == "edit":
        edit(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif command == "rgba":
        out, width, height, pixels = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
        Image.frombytes("RGBA", (width, height), bytes.fromhex(pixels)).save(out)
    elif command == "indexed":
        out, width, height = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        im = Image.frombytes("P", (width, height), bytes.fromhex(sys.argv[6]))
        im.putpalette(bytes.fromhex(sys.argv[5]))
        im.save(out, transparency=int(sys.argv[7]))
    else:
        sys.exit("unknown command " + command)


main()
