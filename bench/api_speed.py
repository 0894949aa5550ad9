#!/usr/bin/python3
"""The decoder library against the program: each large benchmark image
decoded through the library's interface to RGB rows (bench/api_decode,
written as a PPM to a pipe) beside pcxconv FILE to PPM, and beside an
older pcxconv when --old names one, best of --rounds runs each, all
outputs checked to be the same bytes.

  api_speed.py --pcxconv BUILD/pcxconv --api-decode BUILD/bench/api_decode
               --images BUILD/bench/images [--old OLD/pcxconv] [--rounds N]
"""
import argparse
import hashlib
import os
import platform
import subprocess
import sys
import time

IMAGES = ["rgb3", "rgb4", "colour256", "rgb3-photo", "rgb4-photo", "colour256-photo",
          "planar16", "packed16", "mono"]


def processor():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def run(argv):
    """Wall time and the output's digest of one run, its output read
    through a pipe as a program embedding the decoder would hand it on."""
    digest = hashlib.sha256()
    start = time.perf_counter()
    with subprocess.Popen(argv, stdout=subprocess.PIPE) as process:
        while True:
            piece = process.stdout.read(1 << 20)
            if not piece:
                break
            digest.update(piece)
        status = process.wait()
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit("%s failed with status %d" % (" ".join(argv), status))
    return elapsed, digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pcxconv", required=True)
    parser.add_argument("--api-decode", required=True)
    parser.add_argument("--images", required=True)
    parser.add_argument("--old", help="an older pcxconv to time beside")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    builds = [("library", [args.api_decode]), ("pcxconv", [args.pcxconv])]
    if args.old:
        builds.append(("old pcxconv", [args.old]))
    print("Decoding through the library against the program, best of %d, on %s"
          % (args.rounds, processor()))
    print()
    print("| image | " + " | ".join(label for label, _ in builds) + " | library / pcxconv |")
    print("|---|" + "---:|" * (len(builds) + 1))
    worst = 0.0
    for name in IMAGES:
        path = os.path.join(args.images, name + ".pcx")
        if not os.path.exists(path):
            sys.exit("%s is missing: make bench writes the images" % path)
        best = {}
        digests = set()
        for _ in range(args.rounds):
            for label, argv in builds:
                elapsed, digest = run(argv + [path])
                best[label] = min(best.get(label, elapsed), elapsed)
                digests.add(digest)
        if len(digests) != 1:
            sys.exit("%s: the outputs differ" % name)
        ratio = best["library"] / best["pcxconv"]
        worst = max(worst, ratio)
        print("| %s | %s | %.3f |" % (
            name, " | ".join("%.3f s" % best[label] for label, _ in builds), ratio))
    print()
    print("worst library / pcxconv: %.3f (the same bytes from all)" % worst)


if __name__ == "__main__":
    main()
