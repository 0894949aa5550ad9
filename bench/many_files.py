"""The many-files rows: sets of small files converted into an output folder
by pcxconv's batch, a process per file, the peers' many-files modes and
cat, every output checked, and their table."""

import os
import re
import statistics
import subprocess
import sys
import time

from common import (PEERS, describe_failure, fmt_rss, fmt_time, installed, machine_description,
                    print_markdown_table, targets_cell)
from images import (file_digest, output_name, png_pixels, png_size, pngcheck_failures,
                    read_ppm_header)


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
