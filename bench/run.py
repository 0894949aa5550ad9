#!/usr/bin/env python3
"""Times pcxconv against the peer decoders installed on this machine.

Writes the six benchmark images (when missing or older than the generator),
checks that every decoder turns each image into the right pixels, then runs
all commands in turn, A B C ... A B C ..., for a number of rounds with
output to /dev/null, and prints a Markdown table: median wall time, peak
resident size, the ratio of pcxconv to the fastest peer that decoded the
file, and the copy limit (reading the input plus writing as many bytes as
the output has).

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
import time

MIB = 1024 * 1024

# name, bits per pixel, planes, width, height, what it is
IMAGES = [
    ("rgb3", 8, 3, 6000, 4000, "8-bit, 3 planes"),
    ("rgb4", 8, 4, 6000, 4000, "8-bit, 4 planes"),
    ("colour256", 8, 1, 6000, 4000, "8-bit, 1 plane (256 colours)"),
    ("planar16", 1, 4, 8000, 6000, "1-bit, 4 planes"),
    ("packed16", 4, 1, 8000, 6000, "4-bit, 1 plane"),
    ("mono", 1, 1, 12000, 9000, "1-bit, 1 plane"),
]

PEERS = ["Pillow", "GraphicsMagick", "ImageMagick", "FFmpeg"]

SYSTEM_PYTHON = "/usr/bin/python3"
PILLOW_SCRIPT = (
    "import sys\n"
    "from PIL import Image\n"
    "Image.open(sys.argv[1]).convert('RGB').save(sys.stdout.buffer, 'PPM')\n"
)


def bytes_per_line(bits, width):
    count = (width * bits + 7) // 8
    return count + (count & 1)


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
    while left > 0:
        chunk = stream.read(min(left, 1 << 20))
        if not chunk:
            raise ValueError("short PPM data")
        digest.update(chunk)
        left -= len(chunk)
    if stream.read(1):
        raise ValueError("bytes behind the PPM data")
    return "%d %d %s" % (width, height, digest.hexdigest())


def prepare_images(generator, images):
    """Writes the images unless they are there and newer than the generator.
    The generator's expected PPMs are reduced to digests and removed."""
    stamp = os.path.join(images, "digests.stamp")
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(generator):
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
            with open(os.path.join(images, "%s.%s.digest" % (name, kind)), "w") as f:
                f.write(digest + "\n")
            os.remove(ppm)
    open(stamp, "w").close()


def expected_digest(images, name, kind):
    path = os.path.join(images, "%s.%s.digest" % (name, kind))
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read().strip()


def check_output(argv, images, name):
    """Runs a decoder once and says what its pixels are: 'ok', 'colour planes
    only' (4 planes read as colour plus alpha), or why it failed."""
    with tempfile.TemporaryFile() as err:
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err)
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


# --- timing ---

def timed_run(argv):
    """(wall seconds, peak resident KiB, exit status), output to /dev/null."""
    with tempfile.NamedTemporaryFile("r") as report:
        command = ["/usr/bin/time", "-f", "%M", "-o", report.name] + argv
        start = time.perf_counter()
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        wall = time.perf_counter() - start
        lines = [line for line in report.read().split("\n") if line.strip().isdigit()]
    return wall, int(lines[-1]) if lines else 0, status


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


def fmt_time(seconds):
    return "%.0f ms" % (seconds * 1000)


def fmt_rss(kib):
    return "%.1f MiB" % (kib / 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pcxconv", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--images", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", nargs="*", help="image names to run (default: all)")
    args = parser.parse_args()
    if args.rounds < 3:
        parser.error("at least 3 rounds")
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time (/usr/bin/time) is needed for the peak resident size")

    prepare_images(args.generator, args.images)
    peers, missing = find_peers()
    notes = ["%s skipped: %s." % (peer, reason) for peer, reason in missing.items()]
    rows = []

    for name, bits, planes, width, height, what in IMAGES:
        if args.only and name not in args.only:
            continue
        path = os.path.join(args.images, name + ".pcx")
        commands = {"pcxconv": [args.pcxconv, path]}
        commands.update({peer: make(path) for peer, make in peers.items()})

        # The check run also brings the file into the page cache.
        decoded = {}
        for label, argv in commands.items():
            verdict = check_output(argv, args.images, name)
            if verdict == "ok" or verdict == "colour planes only":
                decoded[label] = verdict
            else:
                notes.append("%s skipped on %s: %s." % (label, name, verdict))
            if verdict == "colour planes only":
                notes.append("%s reads the fourth plane of %s as alpha, not as intensity; "
                             "its colour planes match." % (label, name))
        if "pcxconv" not in decoded:
            sys.exit("pcxconv decodes %s wrongly: %s" % (name, notes[-1]))

        copy_commands = {
            "read input": ["cat", path],
            "write output": ["head", "-c", str(output_size(width, height)), "/dev/zero"],
        }
        timed = {label: commands[label] for label in decoded}
        timed.update(copy_commands)
        samples = {label: [] for label in timed}
        for _ in range(args.rounds):
            for label, argv in timed.items():
                samples[label].append(timed_run(argv))

        wall = {label: statistics.median(s[0] for s in runs) for label, runs in samples.items()}
        rss = {label: max(s[1] for s in runs) for label, runs in samples.items()}
        copy_limit = wall["read input"] + wall["write output"]
        peer_times = {p: wall[p] for p in PEERS if p in wall}
        fastest = min(peer_times, key=peer_times.get) if peer_times else None
        peer_ratio = wall["pcxconv"] / peer_times[fastest] if fastest else None
        copy_ratio = wall["pcxconv"] / copy_limit

        rss_limit = 8 * MIB
        if planes == 1 and bits == 8:
            rss_limit += height * bytes_per_line(bits, width)
        misses = []
        if peer_ratio is not None and peer_ratio > 0.125:
            misses.append("speed")
        if copy_ratio > 2:
            misses.append("copy limit")
        if rss["pcxconv"] * 1024 > rss_limit:
            misses.append("memory")

        cells = ["%s (%s)" % (name, what), "%s, %s" % (fmt_time(wall["pcxconv"]),
                                                       fmt_rss(rss["pcxconv"]))]
        for peer in PEERS:
            cells.append("%s, %s" % (fmt_time(wall[peer]), fmt_rss(rss[peer]))
                         if peer in wall else "—")
        cells.append(fmt_time(copy_limit))
        cells.append("%.3f (%s)" % (peer_ratio, fastest) if fastest else "—")
        cells.append("%.2f" % copy_ratio)
        cells.append("%.0f MiB" % (rss_limit / MIB))
        cells.append("yes" if not misses else "no: " + ", ".join(misses))
        rows.append(cells)
        print("%s done" % name, file=sys.stderr)

    head = ["Image", "pcxconv", *PEERS, "Copy limit", "pcxconv / fastest peer",
            "pcxconv / copy limit", "RSS limit", "Targets met"]
    print("Median wall time of %d interleaved rounds and peak resident size; output to "
          "/dev/null." % args.rounds)
    print("Machine: %s." % machine_description())
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for cells in rows:
        print("| " + " | ".join(cells) + " |")
    if notes:
        print()
        for note in notes:
            print("- " + note)
    print()
    print("Targets: pcxconv at most 0.125 of the fastest peer's time and at most 2x the copy "
          "limit; peak resident size at most 8 MiB, plus the decoded image on the "
          "256-colour path.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
