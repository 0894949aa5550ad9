"""The PPM rows: every build and peer checked and timed on each large image,
the huge one and the small files, and their table."""

import sys

from common import (PEERS, failure, fmt_rss, fmt_time, hyperfine_median, installed,
                    machine_description, peak_run, print_markdown_table, targets_cell)
from images import check_output, check_small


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

PILLOW_SCRIPT = (
    "import sys\n"
    "from PIL import Image\n"
    "Image.open(sys.argv[1]).convert('RGB').save(sys.stdout.buffer, 'PPM')\n"
)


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


def output_size(width, height):
    return len(("P6\n%d %d\n255\n" % (width, height)).encode()) + width * height * 3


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
