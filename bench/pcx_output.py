#!/usr/bin/env python3
"""Times PNG to PCX: pcxconv --format=pcx against the peers installed.

Each large benchmark image is taken as the PNG pcxconv writes of it (an
indexed PNG for the paletted images, RGB for true colour) and, for the
paletted ones, also as an RGB PNG of the same pixels (what an editor
saves). Each is converted to PCX by pcxconv and by each peer (Pillow
`Image.open(f).save(out)`, `gm convert f out.pcx`, ImageMagick `convert f
out.pcx`, `ffmpeg -i f out.pcx`); every PCX is read back by Pillow and
the table says whether it kept the indices and the palette (an indexed
PNG) or the pixels (an RGB one). Times are hyperfine's medians, peaks
from one run under GNU time.

The floor beside them: inflating the PNG's image data with zlib alone on
one core, streaming into a reused buffer, plus writing as many bytes as
pcxconv's PCX holds (bench/inflate_floor.cpp, timed by hyperfine like
the converters). Targets:
pcxconv within 1.5 times the floor and at most 16 MiB on every image.

The batch: the benchmark's 10,000 small files as PNGs, converted to PCX
in one run by pcxconv's many-files mode and by `gm mogrify -format pcx`;
pcxconv at least 3 times faster.

Shares the images, the peers and the timing with bench/run.py (through
bench/common.py, bench/images.py and bench/many_files.py); run it with
the system's python3, as make bench does.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The benchmark's shared helpers, beside this script.
from common import (SYSTEM_PYTHON, fmt_rss, fmt_time, hyperfine_median, installed,
                    machine_description, peak_run, peer_programs, print_markdown_table,
                    targets_cell)
from images import IMAGES, is_fresh, output_name, prepare_images, prepare_many
from many_files import MANY_COUNT

FLOOR_TARGET = 1.5
RSS_TARGET_KIB = 16 * 1024
BATCH_FACTOR = 3
PEERS = ["Pillow", "GraphicsMagick", "ImageMagick", "FFmpeg"]

PILLOW_SAVE_SCRIPT = ("import sys; from PIL import Image; "
                      "Image.open(sys.argv[1]).save(sys.argv[2])")
RGB_PNG_SCRIPT = ("import sys; from PIL import Image; Image.MAX_IMAGE_PIXELS = None; "
                  "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], compress_level=1)")
# VERDICT SOURCE.png OUT.pcx: what OUT kept of SOURCE, as Pillow reads both.
VERDICT_SCRIPT = (
    "import sys, warnings\n"
    "from PIL import Image\n"
    "Image.MAX_IMAGE_PIXELS = None\n"
    "warnings.simplefilter('ignore')\n"
    "try:\n"
    "    source, out = Image.open(sys.argv[1]), Image.open(sys.argv[2])\n"
    "    source.load(); out.load()\n"
    "except Exception as error:\n"
    "    print('unreadable:', str(error).replace('\\n', ' ')); sys.exit()\n"
    "if source.size != out.size:\n"
    "    print('size differs'); sys.exit()\n"
    "if source.mode == 'P' and out.mode == '1' and len(source.getpalette() or []) <= 6:\n"
    "    bits = bytes(1 if v else 0 for v in out.convert('L').tobytes())\n"
    "    print('indices kept (read as 1-bit, no palette)' if bits == source.tobytes()\n"
    "          else 'indices differ'); sys.exit()\n"
    "if source.mode == 'P':\n"
    "    palette = source.getpalette() or []\n"
    "    if out.mode == 'P':\n"
    "        kept = (out.getpalette() or [])[:len(palette)] == palette\n"
    "        if kept and out.tobytes() == source.tobytes():\n"
    "            print('indices and palette kept'); sys.exit()\n"
    "same = source.convert('RGB').tobytes() == out.convert('RGB').tobytes()\n"
    "print(('pixels kept' if source.mode != 'P' else 'pixels only, indices lost')\n"
    "      if same else 'pixels differ')\n"
)


def peers():
    return installed({
        "Pillow": ("python", lambda p, f, out: [p, "-c", PILLOW_SAVE_SCRIPT, f, out]),
        "GraphicsMagick": ("gm", lambda p, f, out: [p, "convert", f, out]),
        "ImageMagick": ("convert", lambda p, f, out: [p, f, out]),
        "FFmpeg": ("ffmpeg", lambda p, f, out: [p, "-v", "error", "-y", "-i", f, out]),
    })


def verdict(source, out, pcxconv):
    """What out kept of source, as Pillow reads them; a PCX that Pillow
    can't read (an uncompressed one) is read through pcxconv
    --uncompressed instead."""
    def pillow(path):
        result = subprocess.run([SYSTEM_PYTHON, "-c", VERDICT_SCRIPT, source, path],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return result.stdout.decode(errors="replace").strip() or "no verdict"
    said = pillow(out)
    if not said.startswith("unreadable"):
        return said
    png = out + ".read.png"
    with open(png, "wb") as f:
        status = subprocess.run([pcxconv, "--quiet", "--uncompressed", "--format=png", out],
                                stdout=f, stderr=subprocess.DEVNULL).returncode
    said = pillow(png) + " (uncompressed, read through pcxconv)" if status == 0 else said
    os.remove(png)
    return said


def floor_seconds(floor, png, pcx_bytes, workdir, rounds, warmup):
    """The floor program (bench/inflate_floor.cpp) on png: inflating its
    image data with zlib on one core into a reused buffer, then writing
    pcx_bytes bytes to a file; hyperfine's median, in the same run as the
    converters."""
    seconds, why = hyperfine_median([floor, png, str(pcx_bytes),
                                     os.path.join(workdir, "floor.out")],
                                    rounds, warmup, workdir)
    if seconds is None:
        raise SystemExit("inflate_floor failed on %s: %s" % (png, why))
    return seconds


def prepare_pngs(pcxconv, images, names):
    """name -> [(label, png path)]: pcxconv's PNG of each image, and an RGB
    PNG of the paletted ones."""
    sources = {}
    for name, bits, planes, *_ in IMAGES:
        if name not in names:
            continue
        pcx = os.path.join(images, name + ".pcx")
        png = os.path.join(images, name + ".bench.png")
        if not os.path.exists(png) or os.path.getmtime(png) < os.path.getmtime(pcxconv):
            with open(png, "wb") as out:
                subprocess.run([pcxconv, "--format=png", pcx], stdout=out, check=True)
        sources[name] = [("pcxconv's PNG", png)]
        if planes == 1 or bits < 8:
            rgb = os.path.join(images, name + ".rgb.png")
            if not os.path.exists(rgb) or os.path.getmtime(rgb) < os.path.getmtime(png):
                subprocess.run([SYSTEM_PYTHON, "-c", RGB_PNG_SCRIPT, png, rgb], check=True)
            sources[name].append(("RGB PNG", rgb))
    return sources


def image_rows(pcxconv, floor, sources, found, workdir, rounds, warmup, notes):
    rows = []
    for name, inputs in sources.items():
        for label, png in inputs:
            out = os.path.join(workdir, "out.pcx")
            commands = {"pcxconv": ([pcxconv, "--format=pcx", png], out)}
            for peer in PEERS:
                if peer in found:
                    commands[peer] = (found[peer](png, out), None)
            cells = {}
            for command, (argv, stdout_file) in commands.items():
                if os.path.exists(out):
                    os.remove(out)
                status, rss, errors = peak_run(argv, output=stdout_file)
                if status != 0 or not os.path.exists(out):
                    cells[command] = ("failed", None, None, None)
                    notes.append("%s on %s (%s): %s" % (command, name, label,
                                                        errors[-1] if errors else status))
                    continue
                size = os.path.getsize(out)
                kept = verdict(png, out, pcxconv)
                seconds, why = hyperfine_median(argv, rounds, warmup, workdir,
                                                    output=stdout_file or "null")
                cells[command] = (kept, seconds, rss, size)
            pcx_bytes = cells["pcxconv"][3] or 0
            floor_time = floor_seconds(floor, png, pcx_bytes, workdir, rounds, warmup)
            rows.append((name, label, floor_time, cells))
            print("PNG to PCX: %s (%s) done" % (name, label), file=sys.stderr)
    return rows


def batch_rows(pcxconv, generator, images, count, rounds, found_gm, notes):
    """The small files as PNGs to PCX in one run, by pcxconv and by gm
    mogrify: {label: (median seconds per file, peak KiB)}."""
    directory, names, _ = prepare_many(generator, os.path.join(images, "many"), count)
    pngs = os.path.join(images, "many-png")
    stamp = os.path.join(pngs, "png.stamp")
    if not is_fresh(stamp, pcxconv):
        shutil.rmtree(pngs, ignore_errors=True)
        os.makedirs(pngs)
        subprocess.run([pcxconv, "--quiet", "--format=png", "--output-directory=" + pngs,
                        "--files-from=-"], input="".join(n + "\n" for n in names).encode(),
                       cwd=directory, check=True)
        open(stamp, "w").close()
    png_paths = [os.path.join(pngs, output_name(n, ".png")) for n in names]
    out = os.path.join(images, "many-pcx")
    listing = out + ".list"
    with open(listing, "w") as f:
        f.write("".join(path + "\n" for path in png_paths))
    commands = {"pcxconv": [pcxconv, "--quiet", "--format=pcx", "--output-directory=" + out,
                            "--files-from=" + listing]}
    if found_gm:
        # gm puts each input's path as given under -output-directory: the
        # names go relative, from the PNGs' folder.
        commands["GraphicsMagick"] = (
            ["sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", pngs, found_gm, "mogrify",
             "-output-directory", out, "-format", "pcx"] +
            [os.path.basename(path) for path in png_paths])

    def fresh_output():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    results = {}
    for label, argv in commands.items():
        fresh_output()
        status, peak, errors = peak_run(argv)
        written = len(os.listdir(out))
        if status != 0 or written != len(png_paths):
            notes.append("%s's batch: status %s, %d of %d files written%s" %
                         (label, status, written, len(png_paths),
                          (": " + errors[-1]) if errors else ""))
            continue
        times = []
        for _ in range(rounds):
            fresh_output()
            start = time.monotonic()
            subprocess.run(argv, stdin=subprocess.DEVNULL, check=True)
            times.append(time.monotonic() - start)
        results[label] = (statistics.median(times) / len(png_paths), peak)
    shutil.rmtree(out, ignore_errors=True)
    os.remove(listing)
    return results


def print_tables(rows, batch, notes, count):
    print("PNG to PCX on " + machine_description())
    print()
    head = ["image", "input", "floor", "pcxconv", "/ floor", "peak", "Met"]
    head += ["%s (kept)" % peer for peer in PEERS]
    table = []
    for name, label, floor, cells in rows:
        kept, seconds, rss, size = cells["pcxconv"]
        misses = []
        if seconds is None or seconds > FLOOR_TARGET * floor:
            misses.append("time")
        if rss is None or rss > RSS_TARGET_KIB:
            misses.append("memory")
        line = [name, label, fmt_time(floor), fmt_time(seconds) if seconds else "failed",
                "%.2f" % (seconds / floor) if seconds else "—", fmt_rss(rss),
                targets_cell(misses)]
        for peer in PEERS:
            if peer not in cells:
                line.append("left out")
                continue
            kept, seconds, rss, size = cells[peer]
            line.append("%s, %s (%s)" % (fmt_time(seconds), fmt_rss(rss), kept)
                        if seconds else kept)
        if cells["pcxconv"][0] not in ("indices and palette kept", "pixels kept"):
            notes.append("pcxconv on %s (%s): %s" % (name, label, cells["pcxconv"][0]))
        table.append(line)
    print_markdown_table(head, table)
    print("- Targets: pcxconv within %.1f times the floor, at most %d MiB." %
          (FLOOR_TARGET, RSS_TARGET_KIB // 1024))
    if batch:
        print()
        lines = []
        for label, (seconds, rss) in batch.items():
            lines.append([label, fmt_time(seconds, 3), fmt_rss(rss)])
        if "pcxconv" in batch and "GraphicsMagick" in batch:
            factor = batch["GraphicsMagick"][0] / batch["pcxconv"][0]
            lines.append(["gm mogrify's time over pcxconv's", "%.1f" % factor,
                          targets_cell([] if factor >= BATCH_FACTOR else ["%.1f" % factor])])
        print_markdown_table(["{:,} small PNGs to PCX".format(count), "time per file",
                              "peak"], lines)
        print("- Target: pcxconv at least %d times faster than `gm mogrify -format pcx`." %
              BATCH_FACTOR)
    for note in notes:
        print("- " + note)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pcxconv", required=True)
    parser.add_argument("--generator", required=True, help="make_bench_images")
    parser.add_argument("--floor", required=True, help="inflate_floor")
    parser.add_argument("--images", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--many-count", type=int, default=MANY_COUNT)
    parser.add_argument("--only", nargs="*", help="image names (and 'batch')")
    parser.add_argument("--no-peers", action="store_true",
                        help="pcxconv and the floor alone (the peers take minutes an image)")
    args = parser.parse_args()
    pcxconv = os.path.abspath(args.pcxconv)
    images = os.path.abspath(args.images)
    names = set(args.only or [image[0] for image in IMAGES] + ["batch"])
    # Only the PCX files are needed here: bench/run.py writes them with their
    # expected pixels, and this script writes them when they are missing.
    if any(not os.path.exists(os.path.join(images, image[0] + ".pcx"))
           for image in IMAGES if image[0] in names):
        prepare_images(args.generator, images)
    found, missing = peers()
    if args.no_peers:
        missing = {peer: "--no-peers" for peer in PEERS}
        found = {}
    notes = ["%s left out: %s." % (peer, reason) for peer, reason in missing.items()]
    with tempfile.TemporaryDirectory(prefix="bench-pcx-") as workdir:
        rows = image_rows(pcxconv, os.path.abspath(args.floor),
                          prepare_pngs(pcxconv, images, names), found, workdir,
                          args.rounds, args.warmup, notes)
    batch = None
    if "batch" in names:
        batch = batch_rows(pcxconv, args.generator, images, args.many_count, args.rounds,
                           None if args.no_peers else peer_programs().get("gm"), notes)
    print_tables(rows, batch, notes, args.many_count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
