"""The benchmark scripts' shared helpers: the peers' programs, processes
started and timed (the spawner, hyperfine, GNU time), the machine's
description, and the cells and tables they print."""

import functools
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


MIB = 1024 * 1024

PEERS = ["Pillow", "GraphicsMagick", "ImageMagick", "FFmpeg"]

SYSTEM_PYTHON = "/usr/bin/python3"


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


def with_variables(environment):
    """This script's environment with the given variables set, or None for
    this script's own."""
    if not environment:
        return None
    merged = dict(os.environ)
    merged.update(environment)
    return merged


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


def targets_cell(misses):
    return "yes" if not misses else "no: " + ", ".join(misses)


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


def print_markdown_table(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for cells in rows:
        print("| " + " | ".join(cells) + " |")
    print()
