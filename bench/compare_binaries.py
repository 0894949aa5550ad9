#!/usr/bin/env python3
"""Checks that two builds of pcxconv behave byte for byte alike.

    compare_binaries.py --old OLD --new NEW --fixture-writer make_compare_fixtures
                        [--images DIR] [--no-huge] [--keep DIR]

Runs both builds on the same inputs and compares their standard output,
standard error and exit status exactly. The inputs:

- the fixtures that make_compare_fixtures writes (every layout, odd sizes,
  the decoder's trace, the 256-colour palette in every state, bad headers),
- the committed examples (examples/*.pcx) and the regression files
  (tests/regressions/*),
- each of those cut short at several points: in the header, just behind
  it, through the data, around where a 256-colour palette starts, one byte
  before the end,
- with --images, the benchmark images there (the large ones, the huge one,
  the small files), whole.

Each input goes in as a file argument and through a pipe on standard
input, with no option, --verbose, --stdpalette and --quiet. Both builds
run as "pcxconv" (argv[0]), so their messages carry the same name.

Prints a summary and every difference; exits with status 1 when there is
any, 0 when there is none. Only the standard library is used.
"""

import argparse
import concurrent.futures
import glob
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPTION_SETS = [[], ["--verbose"], ["--stdpalette"], ["--quiet"]]
FEEDS = ["file", "pipe"]
CHUNK = 1 << 20
# Outputs of inputs up to this size are held in memory; larger ones (the
# benchmark images) are compared as they stream.
SMALL_INPUT = 1 << 20
TIMEOUT = 120


# Cuts within the header: nothing at all, in each field, in the palette
# and the filler. The examples and regression files are cut at all of
# them, the fixtures (whose headers differ in their fields, not in how
# they are read) at the first and last.
HEADER_CUTS = [0, 1, 2, 3, 4, 5, 9, 12, 13, 16, 40, 64, 65, 66, 67, 68, 70, 100, 127]
FIXTURE_HEADER_CUTS = [0, 127]


def cut_points(size, header_cuts):
    """Where an input of `size` bytes is cut short: within the header, just
    behind it, through the data, around where a 256-colour palette would
    start, and just before the end."""
    points = set(header_cuts) | {128, 129, 130, size // 3, size // 2, (2 * size) // 3,
                                 size - 769, size - 768, size - 400, size - 2, size - 1}
    return sorted(p for p in points if 0 <= p < size)


class Case:
    """One run: an input, how it is fed, the options."""

    def __init__(self, label, path, feed, options):
        self.label = label
        self.path = path
        self.feed = feed
        self.options = options

    def describe(self):
        return "%s, %s, %s" % (self.label, "file argument" if self.feed == "file"
                               else "standard input", " ".join(self.options) or "no option")


def run_held(binary, case):
    """(status, stdout, stderr) of one run, all held in memory."""
    argv = ["pcxconv"] + case.options
    data = None
    if case.feed == "file":
        argv.append(case.path)
    else:
        with open(case.path, "rb") as f:
            data = f.read()
    try:
        result = subprocess.run(argv, executable=binary, input=data,
                                stdin=subprocess.DEVNULL if data is None else None,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return "timed out after %d s" % TIMEOUT, b"", b""
    return result.returncode, result.stdout, result.stderr


def first_difference(a, b):
    """Offset of the first byte where a and b differ (they do differ)."""
    low, high = 0, min(len(a), len(b))
    if a[:high] == b[:high]:
        return high
    while high - low > 1:  # a[:low] matches, a[:high] doesn't
        middle = (low + high) // 2
        if a[:middle] == b[:middle]:
            low = middle
        else:
            high = middle
    return low


def compare_stderr(old, new):
    old_lines = old.decode(errors="replace").splitlines()
    new_lines = new.decode(errors="replace").splitlines()
    for number, (a, b) in enumerate(zip(old_lines, new_lines), 1):
        if a != b:
            return ["standard error, line %d:" % number, "  old: %s" % a[:200],
                    "  new: %s" % b[:200]]
    if len(old_lines) != len(new_lines):
        longer, which = (old_lines, "old") if len(old_lines) > len(new_lines) else \
            (new_lines, "new")
        return ["standard error: old has %d lines, new %d; %s goes on with: %s" % (
            len(old_lines), len(new_lines), which, longer[min(len(old_lines),
                                                              len(new_lines))][:200])]
    return ["standard error differs in its line ends (old %d bytes, new %d)" % (
        len(old), len(new))]


def stdout_problem(old_length, new_length, offset):
    return ["standard output: old %d bytes, new %d bytes, first difference at byte %d" % (
        old_length, new_length, offset)]


def compare_held(old, new, case):
    old_status, old_out, old_err = run_held(old, case)
    new_status, new_out, new_err = run_held(new, case)
    problems = []
    if old_status != new_status:
        problems.append("exit status: old %s, new %s" % (old_status, new_status))
    if old_out != new_out:
        problems += stdout_problem(len(old_out), len(new_out),
                                   first_difference(old_out, new_out))
    if old_err != new_err:
        problems += compare_stderr(old_err, new_err)
    return problems


def start_streaming(binary, case):
    """Starts one run whose output is read as it comes; standard error goes
    to a temporary file. Returns (process, feeder or None, error file)."""
    errors = tempfile.TemporaryFile()
    argv = ["pcxconv"] + case.options
    feeder = None
    if case.feed == "file":
        argv.append(case.path)
        stdin = subprocess.DEVNULL
    else:
        feeder = subprocess.Popen(["cat", case.path], stdout=subprocess.PIPE)
        stdin = feeder.stdout
    process = subprocess.Popen(argv, executable=binary, stdin=stdin, stdout=subprocess.PIPE,
                               stderr=errors, pipesize=CHUNK)
    if feeder:
        feeder.stdout.close()
    return process, feeder, errors


def fill(stream, buffer):
    """Reads into buffer until it is full or the stream ends; returns how
    many bytes it holds."""
    view = memoryview(buffer)
    got = 0
    while got < len(buffer):
        count = stream.readinto(view[got:])
        if not count:
            break
        got += count
    return got


def compare_streaming(old, new, case):
    """Both builds at once, their outputs compared a megabyte at a time.
    The same two buffers take every megabyte: fresh ones each time would
    cost a page fault every 4 KiB, which takes longer than the runs."""
    runs = [start_streaming(binary, case) for binary in (old, new)]
    buffers = [bytearray(CHUNK), bytearray(CHUNK)]
    lengths = [0, 0]
    difference = None
    while True:
        counts = [fill(run[0].stdout, buffer) for run, buffer in zip(runs, buffers)]
        if difference is None:
            if counts == [CHUNK, CHUNK]:
                differs = buffers[0] != buffers[1]
            else:
                differs = buffers[0][:counts[0]] != buffers[1][:counts[1]]
            if differs:
                difference = lengths[0] + first_difference(bytes(buffers[0][:counts[0]]),
                                                           bytes(buffers[1][:counts[1]]))
        lengths = [lengths[0] + counts[0], lengths[1] + counts[1]]
        if counts == [0, 0]:
            break
    results = []
    for process, feeder, errors in runs:
        process.stdout.close()
        status = process.wait()
        if feeder:
            feeder.wait()
        errors.seek(0)
        results.append((status, errors.read()))
        errors.close()
    problems = []
    if results[0][0] != results[1][0]:
        problems.append("exit status: old %s, new %s" % (results[0][0], results[1][0]))
    if difference is not None:
        problems += stdout_problem(lengths[0], lengths[1], difference)
    if results[0][1] != results[1][1]:
        problems += compare_stderr(results[0][1], results[1][1])
    return problems


def compare(old, new, case):
    if os.path.getsize(case.path) <= SMALL_INPUT:
        return compare_held(old, new, case)
    return compare_streaming(old, new, case)


def gather_inputs(args, workdir):
    """[(group, label, path, cut)]: every input, cut ones included."""
    fixtures = os.path.join(workdir, "fixtures")
    os.makedirs(fixtures)
    subprocess.run([args.fixture_writer, fixtures], check=True, stdout=subprocess.DEVNULL)
    groups = [
        ("fixture", sorted(glob.glob(os.path.join(fixtures, "*.pcx")))),
        ("example", sorted(glob.glob(os.path.join(ROOT, "examples", "*.pcx")))),
        ("regression", sorted(p for p in glob.glob(os.path.join(ROOT, "tests", "regressions", "*"))
                              if os.path.isfile(p))),
    ]
    inputs = []
    cuts = os.path.join(workdir, "cut")
    os.makedirs(cuts)
    for group, paths in groups:
        for path in paths:
            name = os.path.basename(path)
            inputs.append((group, name, path))
            with open(path, "rb") as f:
                data = f.read()
            header_cuts = FIXTURE_HEADER_CUTS if group == "fixture" else HEADER_CUTS
            for point in cut_points(len(data), header_cuts):
                cut = os.path.join(cuts, "%s.%s.cut%d" % (group, name, point))
                with open(cut, "wb") as f:
                    f.write(data[:point])
                inputs.append(("cut " + group, "%s cut to %d of %d bytes" % (
                    name, point, len(data)), cut))
    if args.images:
        images = sorted(glob.glob(os.path.join(args.images, "*.pcx")))
        if args.no_huge:
            images = [p for p in images if os.path.basename(p) != "huge.pcx"]
        small = sorted(glob.glob(os.path.join(args.images, "small", "*.pcx")))
        if not images and not small:
            print("no benchmark images in %s; run make bench to write them" % args.images,
                  file=sys.stderr)
        inputs += [("bench image", os.path.basename(p), p) for p in images]
        inputs += [("small bench file", os.path.basename(p), p) for p in small]
    return inputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--old", required=True, help="the build to compare against")
    parser.add_argument("--new", required=True, help="the build under test")
    parser.add_argument("--fixture-writer", required=True, help="make_compare_fixtures")
    parser.add_argument("--images", help="the benchmark's image directory, if written")
    parser.add_argument("--no-huge", action="store_true",
                        help="leave out the huge benchmark image (3 GB of output a run)")
    parser.add_argument("--jobs", type=int, default=2, help="runs at a time (default 2)")
    args = parser.parse_args()
    for label, path in [("--old", args.old), ("--new", args.new),
                        ("--fixture-writer", args.fixture_writer)]:
        if not os.access(path, os.X_OK) or os.path.isdir(path):
            parser.error("%s: %s is not an executable file" % (label, path))
    old, new = os.path.abspath(args.old), os.path.abspath(args.new)

    with tempfile.TemporaryDirectory() as workdir:
        inputs = gather_inputs(args, workdir)
        cases = [Case(label, path, feed, options) for group, label, path in inputs
                 for feed in FEEDS for options in OPTION_SETS]
        # The big inputs first, one at a time, then the small ones in parallel.
        big = [c for c in cases if os.path.getsize(c.path) > SMALL_INPUT]
        small = [c for c in cases if os.path.getsize(c.path) <= SMALL_INPUT]
        differences = []
        for case in big:
            problems = compare(old, new, case)
            if problems:
                differences.append((case, problems))
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            for case, problems in zip(small, pool.map(lambda c: compare(old, new, c), small)):
                if problems:
                    differences.append((case, problems))

    counts = {}
    for group, _, _ in inputs:
        counts[group] = counts.get(group, 0) + 1
    print("old: %s" % old)
    print("new: %s" % new)
    print("inputs: %s" % ", ".join("%d %s%s" % (n, group, "s" if n != 1 else "")
                                   for group, n in counts.items()))
    print("runs: %d of each build (every input as a file argument and on standard input, "
          "with %s)" % (len(cases), ", ".join(" ".join(o) or "no option" for o in OPTION_SETS)))
    if not differences:
        print("no differences: standard output, standard error and exit status alike in "
              "every run")
        return 0
    print("%d runs differ:" % len(differences))
    for case, problems in differences:
        print()
        print(case.describe())
        for line in problems:
            print("  " + line)
    print()
    print("%d of %d runs differ, on %d of %d inputs." % (
        len(differences), len(cases), len({case.path for case, _ in differences}), len(inputs)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
