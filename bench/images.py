"""The benchmark images: written when missing or older than the generator,
the digests of the pixels each must decode to, and the PNG outputs
read back."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

from common import SYSTEM_PYTHON, failure, with_variables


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


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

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
