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

Only the standard library is used, beside hyperfine, GNU time and pngcheck
(`sh .ci/deps bench` installs them with the peers); run it with the
system's python3 so that the Pillow peer is the one that python3-pil
installed.
"""

import argparse
import functools
import hashlib
import io
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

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

# Targets of the many-files rows, for pcxconv's batch.
MANY_ONE_JOB_TARGET = 0.1       # of cat's time per file, with --jobs=1
MANY_JOBS_TARGET = 0.06         # of cat's time per file, the default jobs on two cores
MANY_PEER_FACTOR = 10           # the fastest peer's batch at least this many times slower
MANY_RSS_TARGET_KIB = 16 * 1024  # the whole batch
MANY_COUNT = 10000

# The many-files commands.
MANY_ONE_JOB = "pcxconv --jobs=1"
MANY_JOBS = "pcxconv"
MANY_LOOP = "pcxconv per file"
MANY_CAT = "cat"
MANY_FLOOR = "file work alone"
MANY_FLOOR_RENAME = "file work alone, through temporary names"

SYSTEM_PYTHON = "/usr/bin/python3"
PILLOW_SCRIPT = (
    "import sys\n"
    "from PIL import Image\n"
    "Image.open(sys.argv[1]).convert('RGB').save(sys.stdout.buffer, 'PPM')\n"
)
# PILLOW_BATCH_SCRIPT OUT .ppm|.png FILE... converts every file into the
# folder OUT, as a PPM or a PNG; a file it can't convert is named and passed
# over, and the exit status is then 1.
PILLOW_BATCH_SCRIPT = (
    "import os, sys\n"
    "from PIL import Image\n"
    "out, extension = sys.argv[1:3]\n"
    "failed = 0\n"
    "for name in sys.argv[3:]:\n"
    "    path = os.path.join(out, os.path.splitext(os.path.basename(name))[0] + extension)\n"
    "    try:\n"
    "        image = Image.open(name)\n"
    "        (image.convert('RGB') if extension == '.ppm' else image).save(path)\n"
    "    except Exception as error:\n"
    "        failed += 1\n"
    "        print('%s: %s' % (name, error), file=sys.stderr)\n"
    "sys.exit(1 if failed else 0)\n"
)


def quiet(argv):
    try:
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=60).stdout.decode(errors="replace")
    except (OSError, subprocess.SubprocessError):
        return ""


@functools.lru_cache(maxsize=None)
def peer_programs():
    """The peers' programs found on this machine, by name: "python" (with
    Pillow), "gm", "convert" and "mogrify" (ImageMagick's) and "ffmpeg"."""
    found = {}
    if os.path.exists(SYSTEM_PYTHON) and "ok" in quiet(
            [SYSTEM_PYTHON, "-c", "import PIL; print('ok')"]):
        found["python"] = SYSTEM_PYTHON
    gm = shutil.which("gm")
    if gm and "GraphicsMagick" in quiet([gm, "version"]):
        found["gm"] = gm
    # Debian's ImageMagick itself, not a wrapper that may stand in its place
    # earlier on PATH and change its options.
    for tool in ("convert", "mogrify"):
        path = "/usr/bin/" + tool
        if "ImageMagick" in quiet([path, "-version"]):
            found[tool] = path
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        found["ffmpeg"] = ffmpeg
    return found


# How the notes name a program that is missing.
MISSING_AS = {"python": "python3-pil", "gm": "gm", "convert": "/usr/bin/convert",
              "mogrify": "/usr/bin/mogrify", "ffmpeg": "ffmpeg"}


def installed(commands):
    """commands maps a peer to (its program's name in peer_programs,
    function(program path, ...) -> argv). Returns {peer: that function with
    the path filled in} for the peers installed, and {peer: reason} for the
    ones that are not."""
    programs = peer_programs()
    found, missing = {}, {}
    for peer, (program, argv) in commands.items():
        if program in programs:
            found[peer] = functools.partial(argv, programs[program])
        else:
            missing[peer] = "%s is not installed" % MISSING_AS[program]
    return found, missing


def find_peers():
    """{peer: function(file) -> argv writing its PPM to standard output} for
    the peers installed, and {peer: reason} for the ones that are not."""
    return installed({
        "Pillow": ("python", lambda p, f: [p, "-c", PILLOW_SCRIPT, f]),
        "GraphicsMagick": ("gm", lambda p, f: [p, "convert", f, "ppm:-"]),
        "ImageMagick": ("convert", lambda p, f: [p, f, "-depth", "8", "ppm:-"]),
        "FFmpeg": ("ffmpeg", lambda p, f: [p, "-v", "error", "-i", f, "-f", "image2pipe",
                                           "-c:v", "ppm", "-pix_fmt", "rgb24", "-"]),
    })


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
        return failure(status, message)
    if digest is None:
        return "unreadable output: " + reason
    return pixels_verdict(digest, images, name)


def pixels_verdict(digest, images, name):
    """'ok' when the pixels are the image's, 'colour planes only' when they
    are its colour planes without the fourth, else 'wrong pixels'."""
    if digest == expected_digest(images, name, "expected"):
        return "ok"
    if digest == expected_digest(images, name, "colour"):
        return "colour planes only"
    return "wrong pixels"


def failure(status, message):
    """How a run that ended with status and the lines of standard error
    message failed, in one line."""
    # A Python exception says most in its last line, other programs in the
    # first line that names a failure.
    reason = message[-1] if message else ""
    if not re.match(r"^\w+(Error|Exception)\b", reason):
        reason = next((line for line in message
                       if "fail" in line.lower() or "error" in line.lower()), reason)
    return "exit status %d%s" % (status, (": " + reason[:120].rstrip(".")) if reason else "")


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

    def spawn(self, argv, files, options=(), cwd=None, capture_stderr=False,
              environment=None):
        """Runs argv through spawn_each over files, with spawn_each's options;
        environment holds variables set for the command on top of this
        script's own. Returns (processes, seconds, peak KiB, failed, first
        failure, the processes' standard error when captured)."""
        result = subprocess.run([self.path, *options, self.list_file(files)] + argv, cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE if capture_stderr else None,
                                env=with_variables(environment))
        fields = result.stdout.decode().split()
        if result.returncode != 0 or len(fields) != 5:
            sys.exit("spawn_each failed on %s" % " ".join(argv))
        stderr = result.stderr.decode(errors="replace") if capture_stderr else ""
        return (int(fields[0]), float(fields[1]), int(fields[2]), int(fields[3]), fields[4],
                stderr)


def describe_failure(first, files):
    """spawn_each's "status=1,line=7" as "status 1 on FILE"."""
    how, line = first.split(",line=")
    return "%s on %s" % (how.replace("=", " "), files[int(line) - 1])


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


def time_each(commands, environments, must_work, rounds, warmup, workdir, notes, files=None):
    """Times every command (label -> argv, output to /dev/null) by
    hyperfine and takes its peak from one more run under GNU time; the
    label's variables in environments are set for it. With files, "{file}"
    in argv stands for each of them: the time is the mean of their medians
    (the time per file), the peak the largest. Returns {label: (seconds,
    peak KiB)}. A command that fails is left out with a note, or ends the
    benchmark when its label is in must_work."""
    timings = {}
    for label, argv in commands.items():
        environment = environments.get(label)
        peak, problem = 0, None
        for file in files or [None]:
            status, kib, message = peak_run([file if word == "{file}" else word
                                             for word in argv], environment=environment)
            if status != 0:
                problem = "%s%s" % (failure(status, message), " on " + file if file else "")
                break
            peak = max(peak, kib)
        seconds, problem = (None, problem) if problem else hyperfine_median(
            argv, rounds, warmup, workdir, environment=environment, files=files)
        if seconds is not None:
            timings[label] = (seconds, peak)
        elif label in must_work:
            sys.exit("%s failed while timed: %s" % (label, problem))
        else:
            notes.append("%s failed while timed (%s) and is left out of that row." % (
                label, problem))
    return timings


def image_row(name, what, path, width, height, builds, environments, peers, images, workdir,
              rounds, warmup, notes):
    commands = {label: [binary, path] for label, binary in builds.items()}
    # The check run also brings the file into the page cache.
    check_builds(builds, environments, lambda binary: [binary, path], images, name)
    decoded = []
    for peer, make in peers.items():
        verdict = check_output(make(path), images, name)
        if verdict == "ok" or verdict == "colour planes only":
            decoded.append(peer)
            commands[peer] = make(path)
        else:
            notes.append("%s skipped on %s: %s." % (peer, name, verdict))
        if verdict == "colour planes only":
            notes.append("%s reads the fourth plane of %s as alpha, not as intensity; "
                         "its colour planes match." % (peer, name))
    commands["read input"] = ["cat", path]
    commands["write output"] = ["head", "-c", str(output_size(width, height)), "/dev/zero"]
    timings = time_each(commands, environments, list(builds) + ["read input", "write output"],
                        rounds, warmup, workdir, notes)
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


def small_row(files, builds, environments, workdir, rounds, warmup, notes):
    for label, binary in builds.items():
        problem = check_small(binary, files, environments.get(label))
        if problem:
            sys.exit("%s (%s) converts a small file wrongly: %s" % (label, binary, problem))
    commands = {"cat": ["cat", "{file}"]}
    commands.update({label: [binary, "{file}"] for label, binary in builds.items()})
    timings = time_each(commands, environments, list(commands), rounds, warmup, workdir, notes,
                        files)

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


# --- many files in one run ---

def file_digest(path):
    """(width, height, sha256 of the whole file) of a PPM file."""
    with open(path, "rb") as f:
        width, height, _ = read_ppm_header(f)
        f.seek(0)
        return width, height, hashlib.sha256(f.read()).hexdigest()


def prepare_many(generator, directory, count):
    """Writes the folder of many small files unless it is there, holds
    count files and is newer than the generator. The generator's expected
    PPMs are reduced to digests and removed. Returns the input folder, the
    names of the files in it and {name: (width, height, digest)}."""
    stamp = os.path.join(directory, "many.stamp")
    digests = os.path.join(directory, "expected.digests")
    fresh = is_fresh(stamp, generator)
    if fresh:
        with open(stamp) as f:
            fresh = f.read().strip() == str(count)
    if not fresh:
        if os.path.isdir(directory):
            shutil.rmtree(directory)
        for part in ["pcx", "expected"]:
            os.makedirs(os.path.join(directory, part))
        print("writing %d small files into %s ..." % (count, directory), file=sys.stderr)
        subprocess.run([generator, "--many", "--count", str(count), directory], check=True,
                       stdout=sys.stderr)
        with open(os.path.join(directory, "files.list")) as f:
            names = [line.strip() for line in f if line.strip()]
        with open(digests, "w") as out:
            for name in names:
                ppm = os.path.join(directory, "expected", name[:-len(".pcx")] + ".ppm")
                out.write("%s %d %d %s\n" % ((name,) + file_digest(ppm)))
        shutil.rmtree(os.path.join(directory, "expected"))
        with open(stamp, "w") as f:
            f.write("%d\n" % count)
    expected = {}
    with open(digests) as f:
        for line in f:
            name, width, height, digest = line.split()
            expected[name] = (int(width), int(height), digest)
    with open(os.path.join(directory, "files.list")) as f:
        names = [line.strip() for line in f if line.strip()]
    return os.path.join(directory, "pcx"), names, expected


def small_set(files):
    """The 99 small files as a set of their own: their folder, their names
    and {name: (width, height, digest)} of the PPMs beside them."""
    directory = os.path.dirname(files[0])
    names = [os.path.basename(path) for path in files]
    expected = {name: file_digest(os.path.join(directory, name[:-len(".pcx")] + ".ppm"))
                for name in names}
    return directory, names, expected


def output_name(name, extension=".ppm"):
    return os.path.splitext(os.path.basename(name))[0] + extension


def empty_folder(folder):
    """Removes every file in the folder, then writes back what is still
    dirty, so that every timed run starts from the same state."""
    for entry in os.scandir(folder):
        os.unlink(entry.path)
    os.sync()


def ppm_size(path):
    """(width, height) from a PPM file's header, or None."""
    try:
        with open(path, "rb") as f:
            width, height, _ = read_ppm_header(f)
        return width, height
    except (OSError, ValueError, IndexError):
        return None


def check_many_outputs(folder, names, expected, kind):
    """None when the folder holds exactly one output for each name (of the
    kind "exact": the expected PPM's bytes; "ppm": a PPM of the image's size;
    "png exact": a PNG that pngcheck passes and Pillow reads as the expected
    PPM's pixels; "png": a PNG of the image's size; "any": whatever is
    there), else what is wrong, with a count and the first name affected."""
    extension = ".png" if kind.startswith("png") else ".ppm"
    wanted = {output_name(name, extension): name for name in names}
    present = set(os.listdir(folder))
    missing = [name for out, name in wanted.items() if out not in present]
    if missing:
        return "%d of %d outputs missing (the first for %s)" % (len(missing), len(names),
                                                               missing[0])
    extra = sorted(present - set(wanted))
    if extra:
        return "%d files in the output folder that are no output (%s)" % (len(extra), extra[0])
    paths = {name: os.path.join(folder, out) for out, name in wanted.items()}
    if kind == "png exact":
        failing = pngcheck_failures(list(paths.values()))
        if failing:
            return "%d of %d outputs fail pngcheck (the first: %s)" % (
                len(failing), len(names), failing[0])
        read = png_pixels(list(paths.values()))
        wrong = [name for name, pixels in zip(paths, read)
                 if pixels.get("file digest") != expected[name][2]]
        what = "are not the expected PPM's pixels"
    elif kind == "exact":
        wrong = [name for name, path in paths.items()
                 if file_digest(path)[2] != expected[name][2]]
        what = "differ from the expected PPM"
    elif kind in ("ppm", "png"):
        size = ppm_size if kind == "ppm" else png_size
        wrong = [name for name, path in paths.items() if size(path) != expected[name][:2]]
        what = "are no %s of the image's size" % kind.upper()
    else:
        wrong = []
    if wrong:
        return "%d of %d outputs %s (the first for %s)" % (len(wrong), len(names), what,
                                                           wrong[0])
    return None


def find_batch_peers(out, extension=".ppm"):
    """{peer: (spawn_each options, argv)} for the peers' many-files modes
    writing PPMs or PNGs (extension ".ppm" or ".png") into out, run in the
    input folder with "{}" for the names; {peer: reason} for the ones
    missing."""
    form = extension[1:]
    found, missing = installed({
        "Pillow": ("python", lambda p: [p, "-c", PILLOW_BATCH_SCRIPT, out, extension, "{}"]),
        "GraphicsMagick": ("gm", lambda p: [p, "mogrify", "-output-directory", out,
                                            "-format", form, "{}"]),
        "ImageMagick": ("mogrify", lambda p: [p, "-path", out, "-format", form, "{}"]),
    })
    return {peer: (["--batch"], argv()) for peer, argv in found.items()}, missing


def many_commands(pcxconv, copy_floor, peers, out):
    """label -> (spawn_each options, argv, what its outputs must be) in the
    order they run; see check_many_outputs. A peer may fail, every other
    command must work."""
    commands = {
        MANY_ONE_JOB: (["--batch"], [pcxconv, "--output-directory=" + out, "--jobs=1", "{}"],
                       "exact"),
        MANY_JOBS: (["--batch"], [pcxconv, "--output-directory=" + out, "{}"], "exact"),
        MANY_LOOP: (["--output-to", out], [pcxconv, "{}"], "exact"),
    }
    for peer, (options, argv) in peers.items():
        commands[peer] = (options, argv, "ppm")
    commands[MANY_CAT] = (["--output-to", out], ["cat", "{}"], "any")
    if copy_floor:
        commands[MANY_FLOOR] = (["--batch"], [copy_floor, out, "{}"], "ppm")
        commands[MANY_FLOOR_RENAME] = (["--batch"], [copy_floor, "--rename", out, "{}"], "ppm")
    return commands


def many_set_timings(set_label, directory, names, expected, commands, out, spawner, rounds,
                     notes):
    """Checks every command once on a set, then times them in interleaved
    rounds, the output folder emptied before each run. Returns {label:
    (median seconds per file, peak KiB, processes)} for the commands that
    work; a peer that fails is left out with a note, a pcxconv command or
    cat that fails ends the benchmark."""
    def failed(label, must_work, problem):
        if must_work:
            sys.exit("%s failed on the %s: %s" % (label, set_label, problem))
        notes.append("%s is left out on the %s: %s." % (label, set_label, problem))

    working = {}
    # The check run also brings the files into the page cache.
    for label, (options, argv, kind) in commands.items():
        must_work = label not in PEERS
        empty_folder(out)
        runs, _, _, failures, first, stderr = spawner.spawn(
            argv, names, ["--keep-stderr"] + options, cwd=directory, capture_stderr=True)
        if failures:
            lines = [line for line in stderr.splitlines() if line.strip()]
            message = next((line for line in lines if re.search(
                r"error|fail|can't|cannot|unable", line, re.IGNORECASE)), lines[0] if lines else "")
            problem = check_many_outputs(out, names, expected, kind)
            failed(label, must_work, "%s%s%s" % (
                describe_runs(options, first, failures, runs, names),
                "; " + problem if problem else "",
                "; its first message: %s" % message.strip()[:160] if message else ""))
            continue
        problem = check_many_outputs(out, names, expected, kind)
        if problem:
            failed(label, must_work, problem)
            continue
        working[label] = commands[label]
    empty_folder(out)

    samples = {label: [] for label in working}
    for _ in range(rounds):
        for label, (options, argv, _) in working.items():
            must_work = label not in PEERS
            if label not in samples:
                continue
            empty_folder(out)
            runs, seconds, rss, failures, first, _ = spawner.spawn(argv, names, options,
                                                                   cwd=directory)
            problem = describe_runs(options, first, failures, runs, names) if failures else None
            if not problem and len(os.listdir(out)) != len(names):
                problem = "%d outputs for %d files" % (len(os.listdir(out)), len(names))
            if problem:
                failed(label, must_work, "while timed, " + problem)
                del samples[label]
                continue
            samples[label].append((seconds / len(names), rss, runs))
    empty_folder(out)
    return {label: (statistics.median(s[0] for s in runs), max(s[1] for s in runs),
                    max(s[2] for s in runs))
            for label, runs in samples.items()}


def describe_runs(options, first, failures, runs, names):
    """How a command's processes failed: for one process per file, the first
    file that failed; for a batch, how many processes did."""
    if "--batch" in options:
        return "%s in %d of %d processes" % (first.split(",line=")[0].replace("=", " "),
                                             failures, runs)
    return "%s (%d of %d files)" % (describe_failure(first, names), failures, runs)


def many_rows(sets, timings, default_jobs):
    """The rows of the many-files table: one per command, then the fastest
    peer's ratio; each row's cells for every set, then its target."""
    def cell_time(label, set_label):
        if label not in timings[set_label]:
            return ["—", "—", "—"]
        seconds, rss, _ = timings[set_label][label]
        cat = timings[set_label][MANY_CAT][0]
        return [fmt_time(seconds, 3), "%.3f" % (seconds / cat), fmt_rss(rss)]

    def ratio(label, set_label):
        return timings[set_label][label][0] / timings[set_label][MANY_CAT][0]

    def batch_misses(label, limit):
        misses = []
        for set_label, _ in sets:
            if ratio(label, set_label) > limit:
                misses.append("%s: %.3f of cat" % (set_label, ratio(label, set_label)))
            if timings[set_label][label][1] > MANY_RSS_TARGET_KIB:
                misses.append("%s: %s" % (set_label, fmt_rss(timings[set_label][label][1])))
        return misses

    rows = []
    descriptions = {
        MANY_ONE_JOB: "`pcxconv --output-directory=DIR --jobs=1 FILE...`",
        MANY_JOBS: "`pcxconv --output-directory=DIR FILE...` (%d jobs)" % default_jobs,
        MANY_LOOP: "`pcxconv FILE > DIR/NAME.ppm`, a process per file",
        "GraphicsMagick": "GraphicsMagick `gm mogrify -output-directory DIR -format ppm FILE...`",
        "ImageMagick": "ImageMagick `mogrify -path DIR -format ppm FILE...`",
        "Pillow": "Pillow, one Python process",
        MANY_CAT: "`cat FILE > DIR/NAME.ppm`, a process per file",
        MANY_FLOOR: "the file work alone: one process reads each file and writes its PPM's "
                    "size",
        MANY_FLOOR_RENAME: "the same through a temporary name, renamed into place",
    }
    targets = {
        MANY_ONE_JOB: ("at most %g of cat, at most %d MiB" % (
            MANY_ONE_JOB_TARGET, MANY_RSS_TARGET_KIB // 1024), MANY_ONE_JOB_TARGET),
        MANY_JOBS: ("at most %g of cat on two cores, at most %d MiB" % (
            MANY_JOBS_TARGET, MANY_RSS_TARGET_KIB // 1024), MANY_JOBS_TARGET),
    }
    order = [MANY_ONE_JOB, MANY_JOBS, MANY_LOOP, "GraphicsMagick", "ImageMagick", "Pillow",
             MANY_CAT, MANY_FLOOR, MANY_FLOOR_RENAME]
    for label in order:
        if not any(label in timings[set_label] for set_label, _ in sets):
            continue
        cells = [descriptions[label]]
        for set_label, _ in sets:
            cells += cell_time(label, set_label)
        if label in targets:
            text, limit = targets[label]
            cells += [text, targets_cell(batch_misses(label, limit))]
        else:
            cells += ["—", "—"]
        rows.append(cells)

    # The fastest peer over pcxconv's batch, with the default jobs and
    # with one.
    cells = ["fastest peer's time over pcxconv's batch (default jobs; `--jobs=1`)"]
    misses = []
    for set_label, _ in sets:
        peer_times = {p: timings[set_label][p][0] for p in PEERS if p in timings[set_label]}
        if not peer_times:
            cells += ["—", "—", "—"]
            continue
        fastest = min(peer_times, key=peer_times.get)
        over_jobs = peer_times[fastest] / timings[set_label][MANY_JOBS][0]
        over_one = peer_times[fastest] / timings[set_label][MANY_ONE_JOB][0]
        cells += ["%.1f (%s)" % (over_jobs, fastest), "%.1f" % over_one, "—"]
        if over_jobs < MANY_PEER_FACTOR:
            misses.append("%s: %.1f" % (set_label, over_jobs))
    cells += ["at least %d" % MANY_PEER_FACTOR, targets_cell(misses)]
    rows.append(cells)
    return rows


# --- timing by hyperfine, peaks by GNU time ---

HYPERFINE = "hyperfine"
GNU_TIME = "/usr/bin/time"


def hyperfine_median(argv, rounds, warmup, workdir, output="null", environment=None,
                     files=None):
    """The median wall time in seconds of argv over `rounds` runs after
    `warmup` more, timed by hyperfine without a shell, with standard output
    to the file output ("null": to /dev/null) and the variables environment
    set; with files, "{file}" in argv stands for each of them in turn, and
    the time is the mean of their medians. Returns (seconds, None), or
    (None, why) when a run failed."""
    report = os.path.join(workdir, "hyperfine.json")
    each = ["--parameter-list", "file", ",".join(files)] if files else []
    result = subprocess.run(
        [HYPERFINE, "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(rounds),
         "--output", output, "--export-json", report] + each + [shlex.join(argv)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        env=with_variables(environment))
    if result.returncode != 0:
        lines = result.stderr.decode(errors="replace").strip().splitlines()
        return None, lines[-1] if lines else "hyperfine: exit status %d" % result.returncode
    with open(report) as f:
        return statistics.mean(result["median"] for result in json.load(f)["results"]), None


def peak_run(argv, output=None, environment=None):
    """Runs argv once under GNU time, standard output to the file output
    (or /dev/null). Returns (exit status, peak resident KiB, the lines of
    standard error)."""
    with tempfile.NamedTemporaryFile("r") as peak, open(output or os.devnull, "wb") as out:
        result = subprocess.run([GNU_TIME, "-f", "%M", "-o", peak.name] + argv,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                env=with_variables(environment))
        words = peak.read().split()
    kib = int(words[-1]) if words and words[-1].isdigit() else None
    return (result.returncode, kib,
            result.stderr.decode(errors="replace").strip().splitlines())


# --- PCX to PNG ---

PNG_TIME_TARGET = 0.3          # the default setting's time over the fastest peer's
PNG_SIZE_TARGET = 1.10         # its PNG's size over the smallest peer's
PNG_SMALL_SIZE_TARGET = 1.0    # the smallest setting's PNG over the smallest peer's
PNG_RSS_TARGET_KIB = 16 * 1024  # every image, both settings
PNG_BATCH_FACTOR = 5           # the fastest peer's batch at least this many times slower

# pcxconv's settings for PNG: label -> options.
PNG_DEFAULT = "pcxconv"
PNG_SMALL = "pcxconv --compression=small"
PNG_SETTINGS = {PNG_DEFAULT: ["--format=png"],
                PNG_SMALL: ["--format=png", "--compression=small"]}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

PILLOW_PNG_SCRIPT = ("import sys; from PIL import Image; "
                     "Image.open(sys.argv[1]).save(sys.argv[2])")
# Reads PNGs named on standard input, one a line, and prints for each its
# mode, width, height and the sha256 of its pixels as 8-bit RGB, alone and
# behind a PPM header (as the file the PPM output would be); or "error"
# and why.
PNG_PIXELS_SCRIPT = (
    "import hashlib, sys, warnings\n"
    "from PIL import Image\n"
    "Image.MAX_IMAGE_PIXELS = None\n"
    "warnings.simplefilter('ignore')\n"
    "for path in sys.stdin.read().splitlines():\n"
    "    try:\n"
    "        with Image.open(path) as image:\n"
    "            samples = image.convert('RGB').tobytes()\n"
    "            header = b'P6\\n%d %d\\n255\\n' % image.size\n"
    "            print(image.mode, image.size[0], image.size[1],\n"
    "                  hashlib.sha256(samples).hexdigest(),\n"
    "                  hashlib.sha256(header + samples).hexdigest())\n"
    "    except Exception as error:\n"
    "        print('error', str(error).replace('\\n', ' '))\n"
)


def find_png_peers():
    """{peer: function(file, out) -> argv writing out as a PNG} for the peers
    installed, and {peer: reason} for the ones that are not."""
    return installed({
        "Pillow": ("python", lambda p, f, out: [p, "-c", PILLOW_PNG_SCRIPT, f, out]),
        "GraphicsMagick": ("gm", lambda p, f, out: [p, "convert", f, out]),
        "ImageMagick": ("convert", lambda p, f, out: [p, f, out]),
        "FFmpeg": ("ffmpeg", lambda p, f, out: [p, "-v", "error", "-y", "-i", f, out]),
    })


def png_size(path):
    """(width, height) from a PNG file's header, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(24)
    except OSError:
        return None
    if len(head) < 24 or not head.startswith(PNG_SIGNATURE) or head[12:16] != b"IHDR":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def png_pixels(paths):
    """For each PNG, what Pillow reads from it: {"mode", "digest" (width,
    height and the sha256 of the RGB samples, as pixel_digest gives them),
    "file digest" (the sha256 of the PPM file of those pixels)}, or
    {"error": why}."""
    result = subprocess.run([SYSTEM_PYTHON, "-c", PNG_PIXELS_SCRIPT],
                            input="".join(path + "\n" for path in paths).encode(),
                            stdout=subprocess.PIPE, check=True)
    read = []
    for line in result.stdout.decode().splitlines():
        fields = line.split(" ", 1 if line.startswith("error") else 4)
        if fields[0] == "error":
            read.append({"error": fields[1] if len(fields) > 1 else ""})
        else:
            mode, width, height, digest, whole = fields
            read.append({"mode": mode, "digest": "%s %s %s" % (width, height, digest),
                         "file digest": whole})
    if len(read) != len(paths):
        sys.exit("Pillow read %d of %d PNGs" % (len(read), len(paths)))
    return read


def pngcheck_failures(paths):
    """What pngcheck says of every PNG it finds fault with, a line each."""
    failing = []
    # As many names a run as fit on any command line.
    for start in range(0, len(paths), 1000):
        result = subprocess.run(["pngcheck", "-q"] + paths[start:start + 1000],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            lines = result.stdout.decode(errors="replace").strip().splitlines()
            failing += lines or ["pngcheck: exit status %d" % result.returncode]
    return failing


def pngcheck_kind(path):
    """pngcheck's description of a PNG ("8-bit palette", "24-bit RGB", ...),
    or None when it finds a fault."""
    result = subprocess.run(["pngcheck", path], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    found = re.search(r"\(\d+x\d+, ([^,]+),", result.stdout.decode(errors="replace"))
    return found.group(1) if result.returncode == 0 and found else None


def png_settings(pcxconv, sample, notes):
    """{label: argv without the file} for pcxconv's PNG settings that this
    build takes, tried on the file sample; a note for each it refuses (for
    the first only when it refuses PNG altogether)."""
    settings = {}
    for label, options in PNG_SETTINGS.items():
        if label != PNG_DEFAULT and PNG_DEFAULT not in settings:
            break
        argv = [pcxconv] + options
        result = subprocess.run(argv + [sample], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode == 0 and result.stdout.startswith(PNG_SIGNATURE):
            settings[label] = argv
            continue
        message = result.stderr.decode(errors="replace").strip().splitlines()
        notes.append("%s left out: `%s` %s." % (
            label, " ".join(["pcxconv"] + options + [os.path.basename(sample)]),
            "wrote no PNG" if result.returncode == 0 else failure(result.returncode, message)))
    return settings


def fmt_size(size):
    """A size in three digits: 5.02 MB, 16.1 MB, 412 KB."""
    for unit, scale in (("MB", 1e6), ("KB", 1e3), ("B", 1)):
        if size >= scale:
            break
    value = size / scale
    return "%.*f %s" % (2 if value < 10 else 1 if value < 100 else 0, value, unit)


def png_row(name, what, path, settings, peers, images, workdir, rounds, warmup, notes,
            kinds):
    """One image to PNG by each of pcxconv's settings and each peer: every
    command is run once under GNU time for its peak, its PNG read back by
    Pillow (and pcxconv's by pngcheck), then timed by hyperfine. Returns the
    row's cells; the image's name goes into kinds under the kind of PNG
    pcxconv writes (with the setting's name where it writes another)."""
    # label -> (argv, the PNG, whether it comes on standard output)
    commands = {}
    for label, argv in settings.items():
        commands[label] = (argv + [path], os.path.join(workdir, "%s.png" % len(commands)), True)
    for peer, make in peers.items():
        out = os.path.join(workdir, "%s.png" % len(commands))
        commands[peer] = (make(path, out), out, False)

    peaks = {}
    for label, (argv, out, to_stdout) in commands.items():
        status, peak, message = peak_run(argv, out if to_stdout else None)
        problem = failure(status, message) if status != 0 else None
        if not problem and not os.path.exists(out):
            problem = "no PNG written"
        if problem and label in settings:
            sys.exit("%s fails on %s: %s" % (label, name, problem))
        if problem:
            notes.append("%s skipped on %s: %s." % (label, name, problem))
        else:
            peaks[label] = peak
    read = dict(zip(peaks, png_pixels([commands[label][1] for label in peaks])))
    checked = []
    for label in peaks:
        verdict = ("unreadable PNG: " + read[label]["error"] if "error" in read[label] else
                   pixels_verdict(read[label]["digest"], images, name))
        if label in settings:
            if verdict != "ok":
                sys.exit("%s writes %s wrongly: %s" % (label, name, verdict))
            kind = pngcheck_kind(commands[label][1])
            if not kind:
                sys.exit("pngcheck finds fault with %s's PNG of %s" % (label, name))
            if name not in kinds.get(kind, []):
                kinds.setdefault(kind, []).append(
                    name if label == PNG_DEFAULT else "%s (%s)" % (name, label))
        elif verdict not in ("ok", "colour planes only"):
            notes.append("%s skipped on %s: its PNG is read back with %s." % (
                label, name, verdict))
            continue
        if verdict == "colour planes only":
            notes.append("%s writes the fourth plane of %s as alpha; its colour planes "
                         "match." % (label, name))
        checked.append(label)
    sizes = {label: os.path.getsize(commands[label][1]) for label in checked}

    times = {}
    for label in checked:
        argv, out, to_stdout = commands[label]
        seconds, problem = hyperfine_median(argv, rounds, warmup, workdir,
                                            out if to_stdout else "null")
        if seconds is not None:
            times[label] = seconds
        elif label in settings:
            sys.exit("%s failed on %s while timed: %s" % (label, name, problem))
        else:
            notes.append("%s failed on %s while timed (%s) and is left out of that row." % (
                label, name, problem))
    for _, out, _ in commands.values():
        if os.path.exists(out):
            os.remove(out)

    def cell(label):
        if label not in times:
            return "—"
        return "%s, %s, %s" % (fmt_time(times[label]), fmt_size(sizes[label]),
                               fmt_rss(peaks[label]))

    timed_peers = [peer for peer in PEERS if peer in times]
    checked_peers = [peer for peer in PEERS if peer in sizes]
    fastest = min(timed_peers, key=times.get) if timed_peers else None
    smallest = min(checked_peers, key=sizes.get) if checked_peers else None
    cells = ["%s (%s)" % (name, what)] + [cell(label) for label in PNG_SETTINGS]
    cells += [cell(peer) for peer in PEERS]
    misses = []
    ratios = [(PNG_DEFAULT, times, fastest, PNG_TIME_TARGET, "time"),
              (PNG_DEFAULT, sizes, smallest, PNG_SIZE_TARGET, "size"),
              (PNG_SMALL, sizes, smallest, PNG_SMALL_SIZE_TARGET, "small: size")]
    for label, measure, peer, target, what_missed in ratios:
        if label not in times or not peer:
            cells.append("—")
            continue
        ratio = measure[label] / measure[peer]
        # Sizes to the thousandth, so that one just over the target doesn't read 1.00.
        cells.append("%.*f (%s)" % (2 if measure is times else 3, ratio, peer))
        if ratio > target:
            misses.append("%s %.2f" % (what_missed, ratio))
    for label in PNG_SETTINGS:
        if label in times and peaks[label] > PNG_RSS_TARGET_KIB:
            misses.append("memory")
            break
    if not settings:
        cells.append("not run")
    elif not fastest:
        cells.append("no peer")
    else:
        cells.append(targets_cell(misses))
    return cells


def print_png_table(rows, kinds, notes, args):
    head = ["Image to PNG", *PNG_SETTINGS, *PEERS,
            "time over the fastest peer's (target: at most %g)" % PNG_TIME_TARGET,
            "size over the smallest peer's (at most %.2f)" % PNG_SIZE_TARGET,
            "`--compression=small`: size over the smallest peer's (at most %g)" %
            PNG_SMALL_SIZE_TARGET,
            "Targets met"]
    print("PCX to PNG: the median wall time of %d runs after %d more, timed by hyperfine "
          "(`-N`, output to a file), the PNG's size (MB: 10^6 bytes) and the peak resident "
          "size of one more run (GNU time)." % (args.rounds, args.warmup))
    print("Machine: %s." % machine_description())
    print()
    print_markdown_table(head, rows)
    print("- Every PNG is read back by Pillow: pcxconv's must hold the image's pixels and "
          "pass pngcheck, a peer whose PNG doesn't is skipped.")
    print("- The peers: Pillow `Image.open(FILE).save(OUT)`, GraphicsMagick `gm convert FILE "
          "OUT.png`, ImageMagick `convert FILE OUT.png`, FFmpeg `ffmpeg -i FILE OUT.png`.")
    if kinds:
        print("- pcxconv's PNGs, as pngcheck names them: %s." % "; ".join(
            "%s: %s" % (kind, ", ".join(names)) for kind, names in kinds.items()))
    for note in notes:
        print("- " + note)
    print()
    print("Targets: with the default setting at most %g of the fastest peer's time at a size "
          "at most %.2f times the smallest peer's PNG; with `--compression=small` no larger "
          "than the smallest peer's; a peak resident size of at most %d MiB on every image." %
          (PNG_TIME_TARGET, PNG_SIZE_TARGET, PNG_RSS_TARGET_KIB // 1024))


# The peers of the corpus rows: the three that read every layout of it.
CORPUS_PEERS = ["Pillow", "GraphicsMagick", "FFmpeg"]
CORPUS_HALVES = ["first half", "second half"]


def corpus_half(index):
    """Which half of a corpus the file at index (in order of the names)
    belongs to: every other one; fixed, so that settings tuned on the first
    half are judged on the second too."""
    return CORPUS_HALVES[index % 2]


def palette_entries(path):
    """How many palette entries the PNG keeps: its PLTE chunk's, 0 for a
    grey PNG without one; None for true colour."""
    with open(path, "rb") as f:
        data = f.read()
    colour_type = data[25] if len(data) > 25 else None
    if colour_type not in (0, 3, 4):
        return None
    at = len(PNG_SIGNATURE)
    while at + 8 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        if data[at + 4:at + 8] == b"PLTE":
            return length // 3
        if data[at + 4:at + 8] == b"IDAT":
            break
        at += 12 + length
    return 0


def corpus_sample(directory):
    """A PCX file of the folder, to try pcxconv's settings on."""
    names = sorted(f for f in os.listdir(directory) if f.lower().endswith(".pcx"))
    if not names:
        sys.exit("--corpus: no .pcx file in %s" % directory)
    return os.path.join(directory, names[0])


def corpus_sizes(directory, settings, workdir, notes):
    """Every PCX file of the folder to PNG by each of pcxconv's settings and
    each corpus peer, sizes only: [(name, index, {label: size})]. pcxconv's
    PNGs must hold the pixels of its PPM (read back by Pillow) and pass
    pngcheck; a peer that fails or writes other pixels is left out of that
    file. A peer whose palette has fewer entries than pcxconv's (which keeps
    them all), or that writes a paletted image as grey without one, is
    credited 3 bytes for each entry it dropped."""
    names = sorted(f for f in os.listdir(directory) if f.lower().endswith(".pcx"))
    if not names:
        sys.exit("--corpus: no .pcx file in %s" % directory)
    peers, missing = find_png_peers()
    notes += ["%s left out: %s." % item for item in missing.items() if item[0] in CORPUS_PEERS]
    peers = {peer: make for peer, make in peers.items() if peer in CORPUS_PEERS}
    results = []
    credited = {}
    for index, name in enumerate(names):
        path = os.path.join(directory, name)
        ppm = subprocess.run([settings[PNG_DEFAULT][0], path], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if ppm.returncode != 0:
            notes.append("%s left out: pcxconv can't convert it." % name)
            continue
        expected = pixel_digest(io.BytesIO(ppm.stdout))
        outputs = {}
        for label, argv in settings.items():
            out = os.path.join(workdir, "corpus-%d.png" % len(outputs))
            with open(out, "wb") as f:
                result = subprocess.run(argv + [path], stdin=subprocess.DEVNULL, stdout=f,
                                        stderr=subprocess.PIPE)
            if result.returncode != 0:
                sys.exit("%s fails on %s: %s" % (label, name, failure(
                    result.returncode, result.stderr.decode(errors="replace").splitlines())))
            outputs[label] = out
        for peer, make in peers.items():
            out = os.path.join(workdir, "corpus-%d.png" % len(outputs))
            result = subprocess.run(make(path, out), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if result.returncode == 0 and os.path.exists(out):
                outputs[peer] = out
            else:
                notes.append("%s left out of %s: %s." % (peer, name, failure(result.returncode,
                                                                              [])))
        labels = list(outputs)
        read = dict(zip(labels, png_pixels([outputs[label] for label in labels])))
        failing = pngcheck_failures([outputs[label] for label in settings])
        if failing:
            sys.exit("pngcheck finds fault with pcxconv's PNG of %s: %s" % (name, failing[0]))
        ours = palette_entries(outputs[PNG_DEFAULT])
        sizes = {}
        for label in labels:
            if read[label].get("digest") != expected:
                if label in settings:
                    sys.exit("%s writes %s wrongly" % (label, name))
                notes.append("%s left out of %s: other pixels." % (label, name))
                continue
            sizes[label] = os.path.getsize(outputs[label])
            theirs = palette_entries(outputs[label])
            if label not in settings and ours and theirs is not None and theirs < ours:
                sizes[label] += 3 * (ours - theirs)
                credited[label] = credited.get(label, 0) + 1
        for out in outputs.values():
            os.remove(out)
        results.append((name, index, sizes))
        print("corpus: %s done" % name, file=sys.stderr)
    larger = [name for name, _, sizes in results if sizes[PNG_SMALL] > sizes[PNG_DEFAULT]]
    if larger:
        notes.append("%s larger than the default on %d files: %s." % (
            PNG_SMALL, len(larger), ", ".join(larger)))
    for peer, count in credited.items():
        notes.append("%s dropped palette entries (or wrote grey without a palette) on %d "
                     "files: credited 3 bytes for each entry." % (peer, count))
    return results


def corpus_rows(results):
    """Rows for each half and the whole: for each setting, its total over
    the smallest peer's (file by file) and over each peer's, and its worst
    file; with how many files are over the default's 1.10."""
    rows = []
    for half in CORPUS_HALVES + ["both"]:
        chosen = [r for r in results if half == "both" or corpus_half(r[1]) == half]
        for label, target in [(PNG_DEFAULT, PNG_SIZE_TARGET),
                              (PNG_SMALL, PNG_SMALL_SIZE_TARGET)]:
            files = [(name, sizes) for name, _, sizes in chosen
                     if label in sizes and any(p in sizes for p in CORPUS_PEERS)]
            if not files:
                continue
            smallest = {name: min(sizes[p] for p in CORPUS_PEERS if p in sizes)
                        for name, sizes in files}
            ours = sum(sizes[label] for _, sizes in files)
            total = ours / sum(smallest.values())
            cells = ["%s (%d files)" % (half, len(files)), label, "%.3f" % total]
            for peer in CORPUS_PEERS:
                with_peer = [sizes for _, sizes in files if peer in sizes]
                cells.append("%.3f" % (sum(s[label] for s in with_peer) /
                                       sum(s[peer] for s in with_peer)) if with_peer else "—")
            ratios = sorted((sizes[label] / smallest[name], name, sizes)
                            for name, sizes in files)
            worst, worst_name, worst_sizes = ratios[-1]
            peer = min((p for p in CORPUS_PEERS if p in worst_sizes), key=worst_sizes.get)
            over = sum(1 for ratio, _, _ in ratios if ratio > target)
            cells += ["%.3f (%s, %s)" % (worst, worst_name, peer), "%d" % over,
                      targets_cell(([] if total <= 1 else ["total %.3f" % total]) +
                                   ([] if over == 0 else ["%d files" % over]))]
            rows.append(cells)
    return rows


def print_corpus_table(directory, rows, notes):
    print("A folder of real PCX files (%s) to PNG: sizes only, each file by pcxconv's "
          "settings and by %s; the files in order of their names, every other one in each "
          "half." % (directory, ", ".join(CORPUS_PEERS)))
    print()
    print_markdown_table(["Files", "Setting", "total over the smallest peer's, file by file",
                          *["total over %s's" % peer for peer in CORPUS_PEERS],
                          "worst file over the smallest peer's", "files over the target",
                          "Targets met"], rows)
    print("- Every pcxconv PNG passes pngcheck and holds the pixels of pcxconv's PPM (read "
          "back by Pillow); a peer's PNG must hold them too, or it is left out of that file.")
    for note in notes:
        print("- " + note)
    print()
    print("Targets: the default in total no larger than the smallest peer's and at most %.2f "
          "times on every file; `--compression=small` no larger than the smallest peer's on "
          "every file." % PNG_SIZE_TARGET)


# The PNG batch's commands.
PNG_BATCH_JOBS = "pcxconv"
PNG_BATCH_ONE_JOB = "pcxconv --jobs=1"


def png_batch(directory, names, expected, pcxconv, images, spawner, rounds, notes,
              others=None):
    """The many small files to PNG in one batch, by pcxconv's many-files
    mode (when this build writes PNG), by the other builds given ({label:
    path}, --compare) with --jobs=1, and by the peers' own: each checked
    once, then timed in interleaved rounds. Returns the table's rows."""
    out = os.path.join(os.path.abspath(images), "png-output")
    os.makedirs(out, exist_ok=True)
    peers, missing = find_batch_peers(out, ".png")
    notes += ["%s left out: %s." % (peer, reason) for peer, reason in missing.items()]
    commands = {}
    if pcxconv:
        for label, jobs in [(PNG_BATCH_JOBS, []), (PNG_BATCH_ONE_JOB, ["--jobs=1"])]:
            commands[label] = (["--batch"], pcxconv + ["--output-directory=" + out] + jobs +
                               ["{}"], "png exact")
        for label, path in (others or {}).items():
            commands["%s --jobs=1" % label] = (["--batch"], [path, "--format=png",
                                                            "--output-directory=" + out,
                                                            "--jobs=1", "{}"], "png exact")
    for peer, (options, argv) in peers.items():
        commands[peer] = (options, argv, "png")
    set_label = "{:,} files".format(len(names))
    timings = many_set_timings(set_label, directory, names, expected, commands, out, spawner,
                               rounds, notes)
    os.rmdir(out)

    descriptions = {
        PNG_BATCH_JOBS: "`pcxconv --format=png --output-directory=DIR FILE...` (%d jobs)" %
                        len(os.sched_getaffinity(0)),
        PNG_BATCH_ONE_JOB: "`pcxconv --format=png --output-directory=DIR --jobs=1 FILE...`",
        "GraphicsMagick": "GraphicsMagick `gm mogrify -output-directory DIR -format png "
                          "FILE...`",
        "ImageMagick": "ImageMagick `mogrify -path DIR -format png FILE...`",
        "Pillow": "Pillow, one Python process",
    }
    for label in others or {}:
        descriptions["%s --jobs=1" % label] = "%s `--format=png --output-directory=DIR " \
                                               "--jobs=1 FILE...`" % label
    rows = []
    for label in [PNG_BATCH_JOBS, PNG_BATCH_ONE_JOB] + \
            ["%s --jobs=1" % label for label in others or {}] + PEERS:
        if label not in timings:
            continue
        seconds, rss, _ = timings[label]
        cells = [descriptions[label], fmt_time(seconds, 3), fmt_rss(rss)]
        if label in commands and commands[label][2] == "png exact":
            cells += ["at most %d MiB" % (PNG_RSS_TARGET_KIB // 1024),
                      targets_cell([] if rss <= PNG_RSS_TARGET_KIB else ["memory"])]
        else:
            cells += ["—", "—"]
        rows.append(cells)
    peer_times = {p: timings[p][0] for p in PEERS if p in timings}
    if PNG_BATCH_JOBS in timings and peer_times:
        fastest = min(peer_times, key=peer_times.get)
        over = peer_times[fastest] / timings[PNG_BATCH_JOBS][0]
        over_one = peer_times[fastest] / timings[PNG_BATCH_ONE_JOB][0]
        rows.append(["fastest peer's time over pcxconv's (default jobs; `--jobs=1`)",
                     "%.1f (%s); %.1f" % (over, fastest, over_one), "—",
                     "at least %d" % PNG_BATCH_FACTOR,
                     targets_cell([] if over >= PNG_BATCH_FACTOR else ["%.1f" % over])])
    return set_label, rows


def print_png_batch_table(set_label, rows, notes, rounds):
    print("%s to PNG in one batch: the median time per file of %d interleaved rounds, the "
          "output folder emptied before each run, and the peak resident size of the whole "
          "batch." % (set_label[0].upper() + set_label[1:], rounds))
    print()
    print_markdown_table(["%s to PNG" % set_label, "time per file", "peak", "Target", "Met"],
                         rows)
    print("- Every pcxconv PNG passes pngcheck and holds the expected pixels (read back by "
          "Pillow); every peer must write a PNG of the image's size for every file.")
    for note in notes:
        print("- " + note)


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


def print_markdown_table(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for cells in rows:
        print("| " + " | ".join(cells) + " |")
    print()


def print_image_table(rows, builds, given, notes, args, huge, small):
    others = [label for label in builds if label != "pcxconv"]
    head = ["Image", "pcxconv", *others, *PEERS, "Copy limit", "pcxconv / fastest peer",
            "pcxconv / copy limit", "Targets met"]
    print("Median wall time of %d runs after %d more, timed by hyperfine (`-N`), and the peak "
          "resident size of one more run (GNU time)%s; output to /dev/null." % (
              args.rounds, args.warmup, "; on the small files, each file's median of %d "
              "runs, their mean" % args.small_rounds if small else ""))
    print("Machine: %s." % machine_description())
    print()
    print_markdown_table(head, rows)
    for label in others:
        if label == PORTABLE:
            print("- %s: the main build with %s, so that it takes the loops built for "
                  "processors without AVX2; in brackets its time over the main build's." % (
                      label, " ".join("%s=%s" % item for item in PORTABLE_ENVIRONMENT.items())))
        else:
            print("- %s: %s; in brackets its time over the main build's." % (label, given[label]))
    if huge:
        print("- The huge image is converted by the builds of pcxconv only.")
    if small:
        print("- Small files: one process per file, the time per file against `cat FILE`; "
              "the peak is the largest of any file.")
    print("- Each command's runs follow one another (hyperfine's order, not interleaved): "
          "a change in the machine's load during a row moves that row's ratios.")
    for note in notes:
        print("- " + note)
    print()
    print("Targets: pcxconv at most %g of the fastest peer's time and at most %g times the "
          "copy limit; on the small files at most %g of cat's time per file; a peak resident "
          "size of at most %d MiB on every image; the portable path at most %g times the "
          "main build's time." % (PEER_TARGET, COPY_TARGET, SMALL_CAT_TARGET,
                                  RSS_TARGET_KIB // 1024, PORTABLE_TARGET))


# A busy loop of the shell's, about a third of a second of one core.
SPIN = ["sh", "-c", "i=0; while [ $i -lt 400000 ]; do i=$((i + 1)); done"]


def second_core():
    """The wall time of two busy loops side by side over one alone, the
    median of three: 1.0 when a second core is free, 2.0 when there is none."""
    def wall(copies):
        start = time.monotonic()
        processes = [subprocess.Popen(SPIN) for _ in range(copies)]
        for process in processes:
            process.wait()
        return time.monotonic() - start
    return statistics.median(wall(2) / wall(1) for _ in range(3))


def many_files(sets, pcxconv, copy_floor, images, spawner):
    """Checks and times the many-files commands on every set; returns what
    print_many_table prints."""
    out = os.path.join(os.path.abspath(images), "many-output")
    os.makedirs(out, exist_ok=True)
    peers, missing = find_batch_peers(out)
    notes = ["%s left out: %s." % (peer, reason) for peer, reason in missing.items()]
    commands = many_commands(pcxconv, copy_floor, peers, out)
    load_before = os.getloadavg()
    cores_before = second_core()
    timings = {}
    for set_label, (directory, names, expected), rounds in sets:
        timings[set_label] = many_set_timings(set_label, directory, names, expected, commands,
                                              out, spawner, rounds, notes)
        print("many files: %s done" % set_label, file=sys.stderr)
    load_after = os.getloadavg()
    cores_after = second_core()
    # The spawner's own memory is counted into every peak; `true` started
    # the same way shows how much.
    baselines = []
    for set_label, (directory, names, _), _ in sets:
        empty_folder(out)
        batch = spawner.spawn(["true"], names, ["--batch"], cwd=directory)[2]
        each = spawner.spawn(["true"], names, ["--output-to", out], cwd=directory)[2]
        baselines.append("%s and %s over the %s" % (fmt_rss(batch), fmt_rss(each), set_label))
    empty_folder(out)
    notes.append("The kernel counts the spawner's own memory into each peak: `true` started "
                 "the same way peaks at %s (in a batch, and as a process per file)." %
                 "; ".join(baselines))
    os.rmdir(out)
    for set_label, _, _ in sets:
        for label, (_, _, processes) in timings[set_label].items():
            if commands[label][0][0] == "--batch" and processes > 1:
                notes.append("%s took %d processes on the %s (its names did not fit on one "
                             "command line); its peak is the largest of them." % (
                                 label, processes, set_label))
    default_jobs = len(os.sched_getaffinity(0))
    rows = many_rows([(label, None) for label, _, _ in sets], timings, default_jobs)
    return sets, rows, notes, (load_before, cores_before), (load_after, cores_after), default_jobs


def print_many_table(sets, rows, notes, before, after, default_jobs):
    head = ["Many files"]
    for set_label, _, _ in sets:
        head += ["%s: time per file" % set_label, "over cat", "peak"]
    head += ["Target", "Met"]
    print("Many files: the median time per file of interleaved rounds (%s), each command's "
          "output folder emptied before it, and the peak resident size of the whole batch "
          "(for a process per file: the largest of any process)." % ", ".join(
              "%d over the %s" % (rounds, set_label) for set_label, _, rounds in sets))
    print("Machine: %s; %d processors for pcxconv's default jobs. When these rows started "
          "and when they ended: load average %.2f and %.2f; two busy loops side by side took "
          "%.2f and %.2f times as long as one (1.0: a second core free, 2.0: none)." % (
              machine_description(), default_jobs, before[0][0], after[0][0], before[1],
              after[1]))
    print()
    print_markdown_table(head, rows)
    print("- Every pcxconv output is checked against the expected PPM byte for byte, and "
          "every peer must write a PPM of the image's size for every file.")
    for note in notes:
        print("- " + note)


if __name__ == "__main__":
    sys.exit(main())
