#!/usr/bin/env python3

"""Times pcxconv against the peer decoders installed on this machine.

Writes the benchmark images (when missing or older than the generator):
six large smooth ones, three large photographic ones, a huge 256-colour
one and a set of small files. Checks that every decoder turns each image
into the right pixels, then times every command on each large image with
hyperfine (no shell, output to /dev/null) and takes its peak resident size
from one more run under GNU time, and prints a Markdown table: median wall
time, peak, the ratio of pcxconv to the fastest peer that decoded the file,
and the copy limit (reading the input plus writing as many bytes as the
output has). The huge image is converted by pcxconv alone. The small files
are converted one process per file, against cat over the same files, each
file timed by hyperfine the same way.

The PNG rows convert each large image to PNG with pcxconv's default and
its smallest setting and with each peer, the same way: every PNG is read
back by Pillow and must hold the image's pixels (pcxconv's must also pass
pngcheck), then the table gives time, size and peak against the peers'.

The many-files rows (a table of their own) take the small files and a
folder of 10,000 more like them, and convert each set into an output
folder beside the inputs: by pcxconv's --output-directory with --jobs=1 and
with the default jobs, by one pcxconv process per file, by the peers' own
many-files modes, and by cat one process per file as the reference. Every
pcxconv output is checked against the expected PPM, and every peer must
write every file. The folder of 10,000 goes to PNG the same way, by
pcxconv and by the peers' many-files modes.

Other builds of pcxconv (--compare LABEL=PATH) are checked and timed
beside the main one on the PPM rows, each in a column of its own with its
ratio to the main build. So is the main build on the path it takes on
processors without AVX2 ("portable"), where the C library can be told to
mask AVX2 off (glibc on x86-64).

The commands that hyperfine can't run alone, one process per file and the
batches, are started by the spawner (bench/spawn_each.cpp), which times
the processes alone and reads their peak resident size, so that the cost
of starting this script's helpers stays out of every measure.

This script reads the options and runs the rows in turn; each table is
a module of its own (ppm_rows, png_rows with the PNG batch, many_files,
corpus_rows), the images and the pixels they must decode to are in
images, and what they share (the peers' programs, the spawner,
hyperfine and GNU time, the machine, the cells) is in common.

Only the standard library is used, beside hyperfine, GNU time and pngcheck
(`sh .ci/deps bench` installs them with the peers); run it with the
system's python3 so that the Pillow peer is the one that python3-pil
installed.
"""

import argparse
import os
import platform
import sys
import tempfile

from common import PEERS, Spawner
from images import (HUGE, IMAGES, prepare_huge, prepare_images, prepare_many, prepare_small,
                    small_set)
from ppm_rows import (PORTABLE, PORTABLE_ENVIRONMENT, find_peers, image_row, print_image_table,
                      small_row)
from many_files import MANY_COUNT, many_files, print_many_table
from png_rows import (PNG_DEFAULT, PNG_SMALL, find_png_peers, png_batch, png_row, png_settings,
                      print_png_batch_table, print_png_table)
from corpus_rows import corpus_rows, corpus_sample, corpus_sizes, print_corpus_table


def parse_compare(values, parser):
    builds = {}
    for value in values or []:
        label, sep, path = value.partition("=")
        if not sep or not label or not path:
            parser.error("--compare takes LABEL=PATH, not %r" % value)
        if label in builds or label in ["pcxconv", PORTABLE, "cat", "read input",
                                        "write output"] + PEERS:
            parser.error("--compare: label %r is taken" % label)
        if not os.access(path, os.X_OK):
            parser.error("--compare: %s is not an executable file" % path)
        builds[label] = path
    return builds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pcxconv", required=True, help="the main build")
    parser.add_argument("--generator", required=True, help="make_bench_images")
    parser.add_argument("--spawner", required=True, help="spawn_each")
    parser.add_argument("--images", required=True, help="where the images are kept")
    parser.add_argument("--copy-floor",
                        help="copy_floor, for the many-files rows' file work alone")
    parser.add_argument("--rounds", type=int, default=5,
                        help="timed runs of each command on every image (default 5)")
    parser.add_argument("--small-rounds", type=int, default=30,
                        help="timed runs of each command on each small file (default 30)")
    parser.add_argument("--many-rounds", type=int, default=5,
                        help="rounds over the folder of many files, to PPM and to PNG "
                             "(default 5)")
    parser.add_argument("--many-count", type=int, default=MANY_COUNT,
                        help="files in that folder (default %d)" % MANY_COUNT)
    parser.add_argument("--warmup", type=int, default=1,
                        help="runs before the timed ones, for hyperfine (default 1)")
    parser.add_argument("--only", nargs="*",
                        help="what to run: image names (their PPM and PNG rows), 'ppm' and "
                             "'png' (the images' PPM or PNG rows; 'png' also the PNG batch), "
                             "'huge', 'small', 'many', 'png-many' (the PNG batch), "
                             "'corpus' (the corpus rows, with --corpus) (default: all)")
    parser.add_argument("--corpus", metavar="DIR",
                        help="a folder of real PCX files for the corpus rows (PNG sizes "
                             "against the peers, in two halves)")
    parser.add_argument("--no-huge", action="store_true", help="leave out the huge image")
    parser.add_argument("--no-small", action="store_true", help="leave out the small files")
    parser.add_argument("--no-many", action="store_true",
                        help="leave out the many-files rows")
    parser.add_argument("--no-portable", action="store_true",
                        help="leave out the main build on its path without AVX2")
    parser.add_argument("--compare", action="append", metavar="LABEL=PATH",
                        help="another build of pcxconv to check and time beside the main "
                             "one (repeatable)")
    args = parser.parse_args()
    if args.rounds < 3 or args.small_rounds < 3 or args.many_rounds < 3:
        parser.error("at least 3 rounds")
    if args.warmup < 0:
        parser.error("--warmup: not negative")
    if args.many_count < 1:
        parser.error("--many-count: at least 1 file")
    image_names = [image[0] for image in IMAGES]
    known = image_names + ["ppm", "png", "huge", "small", "many", "png-many", "corpus"]
    for name in args.only or []:
        if name not in known:
            parser.error("--only: no image %r (there are: %s)" % (name, ", ".join(known)))
    if args.only and "corpus" in args.only and not args.corpus:
        parser.error("--only corpus: no --corpus DIR")
    only = set(args.only or known)
    if only & set(image_names) and not only & {"ppm", "png"}:
        only |= {"ppm", "png"}
    if "png" in only and args.only and not only & set(image_names):
        only.add("png-many")
    if "png" in only and args.corpus:
        only.add("corpus")

    def wanted(name):
        if (name == "huge" and args.no_huge or name == "small" and args.no_small or
                name in ("many", "png-many") and args.no_many):
            return False
        if name == "corpus" and not args.corpus:
            return False
        return name in only

    given = {"pcxconv": args.pcxconv}
    environments = {}
    portable_note = None
    if not args.no_portable:
        if platform.machine() in ("x86_64", "AMD64") and platform.libc_ver()[0] == "glibc":
            given[PORTABLE] = args.pcxconv
            environments[PORTABLE] = PORTABLE_ENVIRONMENT
        else:
            portable_note = ("portable left out: only glibc on x86-64 can mask AVX2 off for "
                             "one program.")
    given.update(parse_compare(args.compare, parser))
    builds = {label: os.path.abspath(path) for label, path in given.items()}
    named = [image for image in IMAGES if image[0] in only]
    large = named or (IMAGES if only & {"ppm", "png"} else [])
    if large:
        prepare_images(args.generator, args.images)
    if wanted("huge"):
        prepare_huge(args.generator, args.images)
    small_files = (prepare_small(args.generator, os.path.join(args.images, "small"))
                   if wanted("small") or wanted("many") else [])
    many_sets = []
    if wanted("many") or wanted("png-many"):
        many = prepare_many(args.generator, os.path.join(args.images, "many"), args.many_count)
    if wanted("many"):
        many_sets.append(("%d files" % len(small_files), small_set(small_files),
                          args.small_rounds))
        many_sets.append(("{:,} files".format(len(many[1])), many, args.many_rounds))

    peers, missing = find_peers()
    notes = ["%s skipped: %s." % (peer, reason) for peer, reason in missing.items()]
    if portable_note:
        notes.append(portable_note)
    rows, png_rows, png_kinds = [], [], {}
    settings, refused = {}, []
    if wanted("png") and large or wanted("png-many") or wanted("corpus"):
        settings = png_settings(builds["pcxconv"],
                                os.path.join(args.images, large[0][0] + ".pcx") if large else
                                os.path.join(many[0], many[1][0]) if wanted("png-many") else
                                corpus_sample(args.corpus), refused)
    png_notes, png_batch_notes, corpus_notes = list(refused), list(refused), list(refused)
    with tempfile.TemporaryDirectory() as workdir:
        spawner = Spawner(os.path.abspath(args.spawner), workdir)
        for name, bits, planes, width, height, what in large if wanted("ppm") else []:
            path = os.path.join(args.images, name + ".pcx")
            rows.append(image_row(name, what, path, width, height, builds, environments, peers,
                                  args.images, workdir, args.rounds, args.warmup, notes))
            print("%s done" % name, file=sys.stderr)
        if wanted("png") and large:
            png_peers, png_missing = find_png_peers()
            png_notes += ["%s skipped: %s." % item for item in png_missing.items()]
            for name, bits, planes, width, height, what in large:
                path = os.path.join(args.images, name + ".pcx")
                png_rows.append(png_row(name, what, path, settings, png_peers, args.images,
                                        workdir, args.rounds, args.warmup, png_notes,
                                        png_kinds))
                print("%s to PNG done" % name, file=sys.stderr)
        if wanted("huge"):
            name, bits, planes, width, height, what = HUGE
            path = os.path.join(args.images, name + ".pcx")
            rows.append(image_row(name, what, path, width, height, builds, environments, {},
                                  args.images, workdir, args.rounds, args.warmup, notes))
            print("%s done" % name, file=sys.stderr)
        if wanted("small"):
            rows.append(small_row(small_files, builds, environments, workdir, args.small_rounds,
                                  args.warmup, notes))
            print("small files done", file=sys.stderr)
        if many_sets:
            copy_floor = os.path.abspath(args.copy_floor) if args.copy_floor else None
            many_table = many_files(many_sets, builds["pcxconv"], copy_floor, args.images,
                                    spawner)
            print("many files done", file=sys.stderr)
        if wanted("png-many"):
            others = {label: path for label, path in builds.items()
                      if label not in ("pcxconv", PORTABLE)}
            png_batch_table = png_batch(*many, settings.get(PNG_DEFAULT), args.images, spawner,
                                        args.many_rounds, png_batch_notes, others)
            print("many files to PNG done", file=sys.stderr)
        if wanted("corpus") and PNG_SMALL in settings:
            corpus_table = corpus_rows(corpus_sizes(args.corpus, settings, workdir,
                                                    corpus_notes))

    if rows:
        print_image_table(rows, builds, given, notes, args, wanted("huge"), wanted("small"))
    tables = []
    if png_rows:
        tables.append(lambda: print_png_table(png_rows, png_kinds, png_notes, args))
    if many_sets:
        tables.append(lambda: print_many_table(*many_table))
    if wanted("png-many"):
        tables.append(lambda: print_png_batch_table(*png_batch_table, png_batch_notes,
                                                    args.many_rounds))
    if wanted("corpus") and PNG_SMALL in settings:
        tables.append(lambda: print_corpus_table(args.corpus, corpus_table, corpus_notes))
    for table in tables:
        if rows or table is not tables[0]:
            print()
        table()
    return 0


if __name__ == "__main__":
    sys.exit(main())
