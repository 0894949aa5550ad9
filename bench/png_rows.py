"""The PNG rows: each large image to PNG by pcxconv's settings and the
peers, every PNG read back, and the folder of many files to PNG."""

import os
import subprocess
import sys

from common import (PEERS, failure, fmt_rss, fmt_time, hyperfine_median, installed,
                    machine_description, peak_run, print_markdown_table, targets_cell)
from images import PNG_SIGNATURE, pixels_verdict, png_pixels, pngcheck_kind
from many_files import find_batch_peers, many_set_timings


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

PILLOW_PNG_SCRIPT = ("import sys; from PIL import Image; "
                     "Image.open(sys.argv[1]).save(sys.argv[2])")


def find_png_peers():
    """{peer: function(file, out) -> argv writing out as a PNG} for the peers
    installed, and {peer: reason} for the ones that are not."""
    return installed({
        "Pillow": ("python", lambda p, f, out: [p, "-c", PILLOW_PNG_SCRIPT, f, out]),
        "GraphicsMagick": ("gm", lambda p, f, out: [p, "convert", f, out]),
        "ImageMagick": ("convert", lambda p, f, out: [p, f, out]),
        "FFmpeg": ("ffmpeg", lambda p, f, out: [p, "-v", "error", "-y", "-i", f, out]),
    })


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
