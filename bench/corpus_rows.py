"""The corpus rows: the PNG sizes of a folder of real PCX files by pcxconv's
settings against the peers', in two halves."""

import io
import os
import subprocess
import sys

from common import failure, print_markdown_table, targets_cell
from images import PNG_SIGNATURE, pixel_digest, png_pixels, pngcheck_failures
from png_rows import PNG_DEFAULT, PNG_SIZE_TARGET, PNG_SMALL, PNG_SMALL_SIZE_TARGET, find_png_peers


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
