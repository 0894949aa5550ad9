#!/usr/bin/python3
"""The decoder library against the program: each large benchmark image
decoded through the library's interface to RGB rows (bench/api_decode,
written as a PPM to a pipe) beside pcxconv FILE to PPM, and beside an
older pcxconv when --old names one, best of --rounds runs each, all
outputs checked to be the same bytes. Each run's wall time includes the
pipe and this script's reading of it, which are the same for all and
vary from run to run; its processor time (user and system) is the
decoding alone, and the ratio is taken of that.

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
    """Wall time, processor time and the output's digest of one run, its
    output read through a pipe as a program embedding the decoder would
    hand it on."""
    digest = hashlib.sha256()
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    while True:
        piece = process.stdout.read(1 << 20)
        if not piece:
            break
        digest.update(piece)
    process.stdout.close()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - start
    if process.returncode != 0:
        sys.exit("%s failed with status %d" % (" ".join(argv), process.returncode))
    return elapsed, usage.ru_utime + usage.ru_stime, digest.hexdigest()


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
    print("Each cell: wall time / processor time, in seconds.")
    print()
    print("| image | " + " | ".join(label for label, _ in builds) +
          " | library / pcxconv (processor) |")
    print("|---|" + "---:|" * (len(builds) + 1))
    worst = 0.0
    spread = 0.0
    for name in IMAGES:
        path = os.path.join(args.images, name + ".pcx")
        if not os.path.exists(path):
            sys.exit("%s is missing: make bench writes the images" % path)
        wall = {}
        processor_time = {}
        digests = set()
        for _ in range(args.rounds):
            for label, argv in builds:
                elapsed, used, digest = run(argv + [path])
                wall[label] = min(wall.get(label, elapsed), elapsed)
                processor_time[label] = min(processor_time.get(label, used), used)
                digests.add(digest)
        if len(digests) != 1:
            sys.exit("%s: the outputs differ" % name)
        ratio = processor_time["library"] / processor_time["pcxconv"]
        worst = max(worst, ratio)
        if args.old:
            # The old program decodes with the same loops: how far apart
            # two runs of the same work come out on this machine.
            old_ratio = processor_time["old pcxconv"] / processor_time["pcxconv"]
            spread = max(spread, abs(old_ratio - 1))
        print("| %s | %s | %.3f |" % (name, " | ".join(
            "%.3f / %.3f" % (wall[label], processor_time[label]) for label, _ in builds), ratio))
    print()
    print("worst library / pcxconv in processor time: %.3f (the same bytes from all)" % worst)
    if args.old:
        print("old pcxconv / pcxconv in processor time within 1 +- %.3f" % spread)


if __name__ == "__main__":
    main()
