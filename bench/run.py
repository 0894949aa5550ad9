#!/usr/bin/env python3
"""Times pcxconv against the peer decoders installed on this machine.

Writes the benchmark images (when missing or older than the generator):
six large smooth ones, three large photographic ones, a huge 256-colour
one and a set of small files. Checks that
every decoder turns each image into the right pixels, then runs all
commands in turn, A B C ... A B C ..., for a number of rounds with output
to /dev/null, and prints a Markdown table: median wall time, peak resident
size, the ratio of pcxconv to the fastest peer that decoded the file, and
the copy limit (reading the input plus writing as many bytes as the output
has). The huge image is converted by pcxconv alone. The small files are
converted one process per file, against cat over the same files.

Other builds of pcxconv (--compare LABEL=PATH) are checked and timed in the
same rounds as the main one, each in a column of its own with its ratio to
the main build. So is the main build on the path it takes on processors
without AVX2 ("portable"), where the C library can be told to mask AVX2
off (glibc on x86-64).

Every command is started by the spawner (bench/spawn_each.cpp), which
times the processes alone and reads their peak resident size, so that the
cost of starting this script's helpers stays out of every measure.

Only the standard library is used; run it with the system's python3 so
that the Pillow peer is the one that python3-pil installed.
"""

import argparse
import hashlib
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

MIB = 1024 * 1024

# name, bits per pixel, planes, width, height, what it is
IMAGES = [
    ("rgb3", 8, 3, 6000, 4000, "8-bit, 3 planes"),
    ("rgb4", 8, 4, 6000, 4000, "8-bit, 4 planes"),
    ("colour256", 8, 1, 6000, 4000, "8-bit, 1 plane (256 colours)"),
    ("rgb3-photo", 8, 3, 6000, 4000, "8-bit, 3 planes, photographic"),
    ("rgb4-photo", 8, 4, 6000, 4000, "8-bit, 4 planes, photographic"),
    ("colour256-photo", 8, 1, 6000, 4000, "8-bit, 1 plane (256 colours), photographic"),
    ("planar16", 1, 4, 8000, 6000, "1-bit, 4 planes"),
    ("packed16", 4, 1, 8000, 6000, "4-bit, 1 plane"),
    ("mono", 1, 1, 12000, 9000, "1-bit, 1 plane"),
]

# The huge image, converted by the builds of pcxconv alone: the peers take
# minutes and gigabytes on it.
HUGE = ("huge", 8, 1, 32000, 32000, "8-bit, 1 plane (256 colours), 32000 x 32000")

PEERS = ["Pillow", "GraphicsMagick", "ImageMagick", "FFmpeg"]

# The main build on the loops it picks for processors without AVX2: glibc
# hides AVX2 from the program (and from its own string functions).
PORTABLE = "portable"
PORTABLE_ENVIRONMENT = {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX2"}

# Targets for the main build.
PEER_TARGET = 0.08         # of the fastest peer's time
COPY_TARGET = 1.5          # times the copy limit
SMALL_CAT_TARGET = 0.8     # of cat's time per small file
PORTABLE_TARGET = 1.3      # the portable path's time over the main build's
RSS_TARGET_KIB = 8 * 1024  # every image

SYSTEM_PYTHON = "/usr/bin/python3"
PILLOW_SCRIPT = (
    "import sys\n"
    "from PIL import Image\n"
    "Image.open(sys.argv[1]).convert('RGB').save(sys.stdout.buffer, 'PPM')\n"
)


def quiet(argv):
    try:
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=60).stdout.decode(errors="replace")
    except (OSError, subprocess.SubprocessError):
        return ""


def find_peers():
    """Returns {peer: function(path) -> argv} for the peers installed, and
    {peer: reason} for the ones that are not."""
    found, missing = {}, {}
    if os.path.exists(SYSTEM_PYTHON) and "ok" in quiet(
            [SYSTEM_PYTHON, "-c", "import PIL; print('ok')"]):
        found["Pillow"] = lambda f: [SYSTEM_PYTHON, "-c", PILLOW_SCRIPT, f]
    else:
        missing["Pillow"] = "python3-pil is not installed"
    gm = shutil.which("gm")
    if gm and "GraphicsMagick" in quiet([gm, "version"]):
        found["GraphicsMagick"] = lambda f: [gm, "convert", f, "ppm:-"]
    else:
        missing["GraphicsMagick"] = "gm is not installed"
    # The real ImageMagick, not a wrapper that may stand in its place on PATH.
    convert = next((c for c in ["/usr/bin/convert", shutil.which("convert")]
                    if c and "ImageMagick" in quiet([c, "-version"])), None)
    if convert:
        found["ImageMagick"] = lambda f: [convert, f, "-depth", "8", "ppm:-"]
    else:
        missing["ImageMagick"] = "convert is not installed"
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        found["FFmpeg"] = lambda f: [ffmpeg, "-v", "error", "-i", f, "-f", "image2pipe",
                                     "-c:v", "ppm", "-pix_fmt", "rgb24", "-"]
    else:
        missing["FFmpeg"] = "ffmpeg is not installed"
    return found, missing


# --- images and their expected pixels ---

def read_ppm_header(stream):
    """Reads a P6 header from a binary stream; returns (width, height, maxval)."""
    fields, token = [], b""
    while len(fields) < 4:
        c = stream.read(1)
        if not c:
            raise ValueError("short PPM header")
        if c == b"#" and not token:
            while c not in (b"\n", b""):
                c = stream.read(1)
            continue
        if c.isspace():
            if token:
                fields.append(token)
                token = b""
            continue
        token += c
    if fields[0] != b"P6":
        raise ValueError("not a raw PPM: %r" % fields[0])
    return int(fields[1]), int(fields[2]), int(fields[3])


def pixel_digest(stream):
    """(width, height, sha256 of the samples) of the PPM in a stream."""
    width, height, maxval = read_ppm_header(stream)
    if maxval != 255:
        raise ValueError("maximum value %d" % maxval)
    digest = hashlib.sha256()
    left = width * height * 3
    # One buffer for all of it: a fresh one for every read would cost a
    # page fault every 4 KiB, more than the hashing.
    buffer = memoryview(bytearray(1 << 20))
    while left > 0:
        count = stream.readinto(buffer[:min(left, len(buffer))])
        if not count:
            raise ValueError("short PPM data")
        digest.update(buffer[:count])
        left -= count
    if stream.read(1):
        raise ValueError("bytes behind the PPM data")
    return "%d %d %s" % (width, height, digest.hexdigest())


def is_fresh(stamp, generator):
    return os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(generator)


def prepare_images(generator, images):
    """Writes the large images unless they are there and newer than the
    generator. The generator's expected PPMs are reduced to digests and
    removed."""
    stamp = os.path.join(images, "digests.stamp")
    if is_fresh(stamp, generator):
        return
    os.makedirs(images, exist_ok=True)
    print("writing the benchmark images into %s ..." % images, file=sys.stderr)
    subprocess.run([generator, "--expected", images], check=True, stdout=sys.stderr)
    for name, *_ in IMAGES:
        for kind in ["expected", "colour"]:
            ppm = os.path.join(images, "%s.%s.ppm" % (name, kind))
            if not os.path.exists(ppm):
                continue
            with open(ppm, "rb") as f:
                digest = pixel_digest(f)
            write_digest(images, name, kind, digest)
            os.remove(ppm)
    open(stamp, "w").close()


def prepare_huge(generator, images):
    """Writes the huge image unless it is there and newer than the generator;
    its expected PPM (3 GB) comes through a pipe and only its digest is kept."""
    stamp = os.path.join(images, "huge.stamp")
    if is_fresh(stamp, generator):
        return
    os.makedirs(images, exist_ok=True)
    print("writing the huge image into %s ..." % images, file=sys.stderr)
    process = subprocess.Popen([generator, "--huge", images], stdout=subprocess.PIPE,
                               pipesize=1 << 20)
    try:
        digest = pixel_digest(process.stdout)
    finally:
        process.stdout.close()
        status = process.wait()
    if status != 0:
        sys.exit("the generator failed on the huge image (exit status %d)" % status)
    write_digest(images, HUGE[0], "expected", digest)
    open(stamp, "w").close()


def prepare_small(generator, directory):
    """Writes the small files and their expected PPMs unless they are there
    and newer than the generator; returns the paths of the files."""
    stamp = os.path.join(directory, "small.stamp")
    if not is_fresh(stamp, generator):
        if os.path.isdir(directory):
            shutil.rmtree(directory)
        os.makedirs(directory)
        print("writing the small files into %s ..." % directory, file=sys.stderr)
        subprocess.run([generator, "--small", directory], check=True, stdout=sys.stderr)
        open(stamp, "w").close()
    with open(os.path.join(directory, "files.list")) as f:
        return [os.path.join(directory, line.strip()) for line in f if line.strip()]


def write_digest(images, name, kind, digest):
    with open(os.path.join(images, "%s.%s.digest" % (name, kind)), "w") as f:
        f.write(digest + "\n")


def expected_digest(images, name, kind):
    path = os.path.join(images, "%s.%s.digest" % (name, kind))
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read().strip()


def with_variables(environment):
    """This script's environment with the given variables set, or None for
    this script's own."""
    if not environment:
        return None
    merged = dict(os.environ)
    merged.update(environment)
    return merged


def check_output(argv, images, name, environment=None):
    """Runs a decoder once and says what its pixels are: 'ok', 'colour planes
    only' (4 planes read as colour plus alpha), or why it failed."""
    with tempfile.TemporaryFile() as err:
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, pipesize=1 << 20,
                                   env=with_variables(environment))
        try:
            digest = pixel_digest(process.stdout)
        except ValueError as problem:
            digest = None
            reason = str(problem)
        process.stdout.close()
        status = process.wait()
        err.seek(0)
        message = err.read().decode(errors="replace").strip().splitlines()
    if status != 0:
        # A Python exception says most in its last line, other programs in
        # the first line that names a failure.
        reason = message[-1] if message else ""
        if not re.match(r"^\w+(Error|Exception)\b", reason):
            reason = next((line for line in message
                           if "fail" in line.lower() or "error" in line.lower()), reason)
        return "exit status %d%s" % (status, (": " + reason[:120].rstrip(".")) if reason else "")
    if digest is None:
        return "unreadable output: " + reason
    if digest == expected_digest(images, name, "expected"):
        return "ok"
    if digest == expected_digest(images, name, "colour"):
        return "colour planes only"
    return "wrong pixels"


def check_small(binary, files, environment=None):
    """None when the build converts every small file exactly into its
    expected PPM with exit status 0, else what went wrong on the first file
    that failed."""
    for path in files:
        result = subprocess.run([binary, path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=with_variables(environment))
        with open(path[:-len(".pcx")] + ".ppm", "rb") as f:
            expected = f.read()
        if result.returncode != 0:
            return "%s: exit status %d: %s" % (
                os.path.basename(path), result.returncode,
                result.stderr.decode(errors="replace").strip()[:120])
        if result.stdout != expected:
            return "%s: output differs from the expected PPM" % os.path.basename(path)
    return None


# --- timing ---

class Spawner:
    """Runs commands through spawn_each; each command name must be a path or
    a name on PATH, and "{}" in it stands for the file."""

    def __init__(self, path, workdir):
        self.path = path
        self.workdir = workdir
        self.lists = {}

    def list_file(self, files):
        key = tuple(files)
        if key not in self.lists:
            name = os.path.join(self.workdir, "list%d" % len(self.lists))
            with open(name, "w") as f:
                f.write("".join(path + "\n" for path in files))
            self.lists[key] = name
        return self.lists[key]

    def run(self, argv, files, environment=None):
        """(seconds per file, peak resident KiB, None) or, when a process
        failed, (None, None, how it failed). environment holds variables
        set for the command on top of this script's own."""
        result = subprocess.run([self.path, self.list_file(files)] + argv,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                env=with_variables(environment))
        fields = result.stdout.decode().split()
        if result.returncode != 0 or len(fields) != 5:
            sys.exit("spawn_each failed on %s" % " ".join(argv))
        count, seconds, rss, failed, first = (int(fields[0]), float(fields[1]),
                                              int(fields[2]), int(fields[3]), fields[4])
        if failed:
            how, line = first.split(",line=")
            return None, None, "%s on %s" % (how.replace("=", " "), files[int(line) - 1])
        return seconds / count, rss, None


def time_rounds(spawner, commands, rounds, notes, must_work, environments):
    """Runs every command once per round, in turn. commands maps a label to
    (argv, files), environments a label to the variables its command runs
    with. Returns {label: (median seconds per file, peak KiB)}. A command
    that fails is dropped with a note, or ends the benchmark when its label
    is in must_work."""
    samples = {label: [] for label in commands}
    for _ in range(rounds):
        for label, (argv, files) in commands.items():
            if label not in samples:
                continue
            seconds, rss, failure = spawner.run(argv, files, environments.get(label))
            if failure and label in must_work:
                sys.exit("%s failed while timed: %s" % (label, failure))
            if failure:
                notes.append("%s failed while timed (%s) and is left out of that row." % (
                    label, failure))
                del samples[label]
                continue
            samples[label].append((seconds, rss))
    return {label: (statistics.median(s[0] for s in runs), max(s[1] for s in runs))
            for label, runs in samples.items()}


def output_size(width, height):
    return len(("P6\n%d %d\n255\n" % (width, height)).encode()) + width * height * 3


def machine_description():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            memory = ", %.0f GiB memory" % (kib / MIB)
    except (OSError, ValueError, IndexError):
        pass
    return "%s, %d cores%s, %s %s" % (cpu, os.cpu_count() or 0, memory, platform.system(),
                                      platform.release())


def fmt_time(seconds, digits=0):
    return "%.*f ms" % (digits, seconds * 1000)


def fmt_rss(kib):
    return "%.1f MiB" % (kib / 1024)


# --- the rows ---

def build_cells(timings, builds, digits=0):
    """The main build's cell and one per other build, with its ratio to the
    main build's time."""
    main_time, main_rss = timings["pcxconv"]
    cells = ["%s, %s" % (fmt_time(main_time, digits), fmt_rss(main_rss))]
    for label in builds:
        if label == "pcxconv":
            continue
        seconds, rss = timings[label]
        cells.append("%s, %s (%.2f)" % (fmt_time(seconds, digits), fmt_rss(rss),
                                         seconds / main_time))
    return cells


def targets_cell(misses):
    return "yes" if not misses else "no: " + ", ".join(misses)


def check_builds(builds, environments, image_argv, images, name):
    for label, binary in builds.items():
        verdict = check_output(image_argv(binary), images, name, environments.get(label))
        if verdict != "ok":
            sys.exit("%s (%s) decodes %s wrongly: %s" % (label, binary, name, verdict))


def image_row(name, what, path, width, height, builds, environments, peers, images, spawner,
              rounds, notes):
    commands = {label: ([binary, "{}"], [path]) for label, binary in builds.items()}
    # The check run also brings the file into the page cache.
    check_builds(builds, environments, lambda binary: [binary, path], images, name)
    decoded = []
    for peer, make in peers.items():
        verdict = check_output(make(path), images, name)
        if verdict == "ok" or verdict == "colour planes only":
            decoded.append(peer)
            commands[peer] = (make("{}"), [path])
        else:
            notes.append("%s skipped on %s: %s." % (peer, name, verdict))
        if verdict == "colour planes only":
            notes.append("%s reads the fourth plane of %s as alpha, not as intensity; "
                         "its colour planes match." % (peer, name))
    commands["read input"] = (["cat", "{}"], [path])
    commands["write output"] = (["head", "-c", str(output_size(width, height)), "{}"],
                                ["/dev/zero"])
    timings = time_rounds(spawner, commands, rounds, notes,
                          list(builds) + ["read input", "write output"], environments)
    decoded = [peer for peer in decoded if peer in timings]

    main_time, main_rss = timings["pcxconv"]
    copy_limit = timings["read input"][0] + timings["write output"][0]
    peer_times = {p: timings[p][0] for p in decoded}
    fastest = min(peer_times, key=peer_times.get) if peer_times else None
    peer_ratio = main_time / peer_times[fastest] if fastest else None
    copy_ratio = main_time / copy_limit
    misses = []
    if peer_ratio is not None and peer_ratio > PEER_TARGET:
        misses.append("peers")
    if copy_ratio > COPY_TARGET:
        misses.append("copy limit")
    if main_rss > RSS_TARGET_KIB:
        misses.append("memory")
    misses += portable_misses(timings)

    cells = ["%s (%s)" % (name, what)] + build_cells(timings, builds)
    for peer in PEERS:
        cells.append("%s, %s" % (fmt_time(timings[peer][0]), fmt_rss(timings[peer][1]))
                     if peer in timings else "—")
    cells.append(fmt_time(copy_limit))
    cells.append("%.3f (%s)" % (peer_ratio, fastest) if fastest else "—")
    cells.append("%.2f" % copy_ratio)
    cells.append(targets_cell(misses))
    return cells


def portable_misses(timings):
    if PORTABLE in timings and timings[PORTABLE][0] > PORTABLE_TARGET * timings["pcxconv"][0]:
        return ["portable"]
    return []


def small_row(files, builds, environments, spawner, rounds, notes):
    for label, binary in builds.items():
        problem = check_small(binary, files, environments.get(label))
        if problem:
            sys.exit("%s (%s) converts a small file wrongly: %s" % (label, binary, problem))
    commands = {"cat": (["cat", "{}"], files)}
    commands.update({label: ([binary, "{}"], files) for label, binary in builds.items()})
    must_work = list(commands)
    # A first round brings the start-up files into the page cache.
    time_rounds(spawner, commands, 1, notes, must_work, environments)
    timings = time_rounds(spawner, commands, rounds, notes, must_work, environments)

    main_time, main_rss = timings["pcxconv"]
    cat_ratio = main_time / timings["cat"][0]
    misses = []
    if cat_ratio > SMALL_CAT_TARGET:
        misses.append("cat")
    if main_rss > RSS_TARGET_KIB:
        misses.append("memory")
    misses += portable_misses(timings)
    cells = ["small files (%d, every layout; time per file)" % len(files)]
    cells += build_cells(timings, builds, digits=2)
    cells += ["—" for _ in PEERS]
    cells.append("%s (cat)" % fmt_time(timings["cat"][0], 2))
    cells.append("—")
    cells.append("%.2f" % cat_ratio)
    cells.append(targets_cell(misses))
    return cells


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
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds on every image (default 5)")
    parser.add_argument("--small-rounds", type=int, default=30,
                        help="rounds over the small files (default 30)")
    parser.add_argument("--only", nargs="*",
                        help="what to run: image names, 'huge', 'small' (default: all)")
    parser.add_argument("--no-huge", action="store_true", help="leave out the huge image")
    parser.add_argument("--no-small", action="store_true", help="leave out the small files")
    parser.add_argument("--no-portable", action="store_true",
                        help="leave out the main build on its path without AVX2")
    parser.add_argument("--compare", action="append", metavar="LABEL=PATH",
                        help="another build of pcxconv to check and time beside the main "
                             "one (repeatable)")
    args = parser.parse_args()
    if args.rounds < 3 or args.small_rounds < 3:
        parser.error("at least 3 rounds")
    known = [image[0] for image in IMAGES] + ["huge", "small"]
    for name in args.only or []:
        if name not in known:
            parser.error("--only: no image %r (there are: %s)" % (name, ", ".join(known)))

    def wanted(name):
        if name == "huge" and args.no_huge or name == "small" and args.no_small:
            return False
        return not args.only or name in args.only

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
    large = [image for image in IMAGES if wanted(image[0])]
    if large:
        prepare_images(args.generator, args.images)
    if wanted("huge"):
        prepare_huge(args.generator, args.images)
    small_files = (prepare_small(args.generator, os.path.join(args.images, "small"))
                   if wanted("small") else [])

    peers, missing = find_peers()
    notes = ["%s skipped: %s." % (peer, reason) for peer, reason in missing.items()]
    if portable_note:
        notes.append(portable_note)
    rows = []
    with tempfile.TemporaryDirectory() as workdir:
        spawner = Spawner(os.path.abspath(args.spawner), workdir)
        for name, bits, planes, width, height, what in large:
            path = os.path.join(args.images, name + ".pcx")
            rows.append(image_row(name, what, path, width, height, builds, environments, peers,
                                  args.images, spawner, args.rounds, notes))
            print("%s done" % name, file=sys.stderr)
        if wanted("huge"):
            name, bits, planes, width, height, what = HUGE
            path = os.path.join(args.images, name + ".pcx")
            rows.append(image_row(name, what, path, width, height, builds, environments, {},
                                  args.images, spawner, args.rounds, notes))
            print("%s done" % name, file=sys.stderr)
        if small_files:
            rows.append(small_row(small_files, builds, environments, spawner, args.small_rounds,
                                  notes))
            print("small files done", file=sys.stderr)

    others = [label for label in builds if label != "pcxconv"]
    head = ["Image", "pcxconv", *others, *PEERS, "Copy limit", "pcxconv / fastest peer",
            "pcxconv / copy limit", "Targets met"]
    print("Median wall time of %d interleaved rounds (%d over the small files) and peak "
          "resident size; output to /dev/null." % (args.rounds, args.small_rounds))
    print("Machine: %s." % machine_description())
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for cells in rows:
        print("| " + " | ".join(cells) + " |")
    print()
    for label in others:
        if label == PORTABLE:
            print("- %s: the main build with %s, so that it takes the loops built for "
                  "processors without AVX2; in brackets its time over the main build's." % (
                      label, " ".join("%s=%s" % item for item in PORTABLE_ENVIRONMENT.items())))
        else:
            print("- %s: %s; in brackets its time over the main build's." % (label, given[label]))
    if wanted("huge"):
        print("- The huge image is converted by the builds of pcxconv only.")
    if small_files:
        print("- Small files: one process per file, the time per file against `cat FILE`; "
              "the peak is the largest of any file.")
    for note in notes:
        print("- " + note)
    print()
    print("Targets: pcxconv at most %g of the fastest peer's time and at most %g times the "
          "copy limit; on the small files at most %g of cat's time per file; a peak resident "
          "size of at most %d MiB on every image; the portable path at most %g times the "
          "main build's time." % (PEER_TARGET, COPY_TARGET, SMALL_CAT_TARGET,
                                  RSS_TARGET_KIB // 1024, PORTABLE_TARGET))
    return 0


if __name__ == "__main__":
    sys.exit(main())
