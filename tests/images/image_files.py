#!/usr/bin/python3
"""scn's image files read by programs others wrote.

Every format, mode and depth scn writes is decoded by another program and
held against scn's PNM scan of the same window on the bench: PNG by PIL,
TIFF by libtiff's tiffcp (uncompressed, its samples read from the file), a
PDF's images by qpdf (the stream's data decoded) and poppler (pdfimages,
pdfinfo, pdftoppm), JPEG by djpeg, with its PSNR against the PNM. A feeder
batch into one PDF or TIFF file holds every page in order, a jam keeps a
valid file of the pages before and a signal keeps nothing.

  image_files.py SCN SOURCE CHECK    CHECK: pixels, batch, refusals, memory
"""
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy
from PIL import Image

SCN, SOURCE, CHECK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
BENCH = os.path.join(SOURCE, "examples", "bench.json")
SCRATCH = tempfile.mkdtemp(prefix="scn-image-files-")
# JPEG at the default quality (85) against the PNM scan of the test window:
# measured 46.7 dB grey and 34.6 dB colour (4:2:0 chroma on the bench's
# sharp colour edges); the bounds leave room for another libjpeg build.
PSNR_BOUND = {1: 40.0, 3: 31.0}
failures = []


def fail(what):
    failures.append(what)
    print("FAILED: " + what, flush=True)


def run(args, expect=0, env=None, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=SCRATCH,
                          env=env, timeout=600, **kwargs)
    text = done.stdout.decode(errors="replace")
    if expect is not None and done.returncode != expect:
        fail("%s exited %d, not %d:\n%s" % (" ".join(args), done.returncode, expect, text))
    return done.returncode, text


def scan(*arguments, bench=BENCH, library="SP_SCSI", vendor="ACME", expect=0):
    return run([SCN, "--bench", bench, library, "scan", "--vendor", vendor, "--no-progress"] +
               list(arguments), expect=expect)


def path(name):
    return os.path.join(SCRATCH, name)


def pnm_samples(name):
    """The samples of a PNM file: (width, height, channels, depth, numpy array)."""
    data = open(path(name), "rb").read()
    fields = re.match(rb"(P[456])\s+(\d+)\s+(\d+)\s+(?:(\d+)\s)?", data)
    magic, width, height = fields.group(1), int(fields.group(2)), int(fields.group(3))
    body = data[fields.end():]
    if magic == b"P4":
        bits = numpy.unpackbits(numpy.frombuffer(body, numpy.uint8).reshape(height, -1), axis=1)
        return width, height, 1, 1, bits[:, :width]
    channels = 3 if magic == b"P6" else 1
    depth = 16 if int(fields.group(4)) > 255 else 8
    samples = numpy.frombuffer(body, ">u2" if depth == 16 else numpy.uint8)
    return width, height, channels, depth, samples.reshape(height, width * channels)


def pdf_images(name):
    """pdfimages -list's rows: page, width, height, colour, bpc, encoding, object, x-ppi."""
    _, text = run(["pdfimages", "-list", path(name)])
    rows = []
    for line in text.splitlines()[2:]:
        f = line.split()
        rows.append({"page": int(f[0]), "width": int(f[3]), "height": int(f[4]), "color": f[5],
                     "bpc": int(f[7]), "enc": f[8], "object": int(f[10]), "ppi": int(f[12])})
    return rows


def pdf_check(name, pages):
    code, text = run(["qpdf", "--check", path(name)], expect=None)
    if code != 0:
        fail("qpdf --check %s: exit %d\n%s" % (name, code, text))
    _, info = run(["pdfinfo", path(name)])
    got = re.search(r"Pages:\s+(\d+)", info)
    if got is None or int(got.group(1)) != pages:
        fail("%s: pdfinfo says %s pages, not %d" % (name, got and got.group(1), pages))
    return info


def pdf_stream(name, number):
    """The image's data as qpdf decodes it (Flate and the PNG predictor)."""
    done = subprocess.run(["qpdf", "--show-object=%d" % number, "--filtered-stream-data",
                           path(name)], stdout=subprocess.PIPE, check=True)
    return done.stdout


def tiff_pages(name):
    """Each page of a TIFF file as libtiff's tiffcp decodes it: (tags, samples)."""
    plain = path("plain-" + name)
    run(["tiffcp", "-c", "none", "-r", "1000000", path(name), plain])
    pages = []
    image = Image.open(plain)
    data = open(plain, "rb").read()
    for index in range(image.n_frames):
        image.seek(index)
        tags = image.tag_v2
        width, height = tags[256], tags[257]
        depth, channels = tags[258] if isinstance(tags[258], int) else tags[258][0], tags[277]
        offset, count = tags[273][0], tags[279][0]
        raw = data[offset:offset + count]
        if depth == 1:
            bits = numpy.unpackbits(numpy.frombuffer(raw, numpy.uint8).reshape(height, -1), axis=1)
            samples = bits[:, :width]
        else:
            order = "<" if data[:2] == b"II" else ">"
            samples = numpy.frombuffer(raw, order + "u2" if depth == 16 else numpy.uint8)
            samples = samples.reshape(height, width * channels)
        pages.append((tags, samples))
    return pages


def psnr(reference, decoded):
    mse = numpy.mean((reference.astype(float) - decoded.astype(float)) ** 2)
    return float("inf") if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


# mode, bits, and the window: 2 x 1.5 in at 150 dpi, 300 x 225 pixels, a
# width that leaves line art bits over in each line's last byte at 100 dpi.
MODES = [("lineart", 1, 100), ("grey", 8, 150), ("grey", 16, 150), ("colour", 24, 150),
         ("colour", 48, 150)]


def check_pixels():
    for mode, bits, dpi in MODES:
        what = "%s %d-bit" % (mode, bits)
        window = ["-m", mode, "--bits", str(bits), "-r", str(dpi), "--area",
                  "0.5in,0.5in,2.01in,1.5in"]
        scan(*window, "-o", "ref.pnm")
        width, height, channels, depth, ref = pnm_samples("ref.pnm")
        eight = ref if depth != 16 else (ref >> 8).astype(numpy.uint8)  # what JPEG keeps

        # PNG, by PIL (its 48-bit colour is the gtest's, read with zlib).
        if bits != 48:
            scan(*window, "-o", "page.png")
            image = Image.open(path("page.png"))
            got = numpy.asarray(image).reshape(height, -1)
            want = ref if depth != 1 else 1 - ref  # PNG's grey: 0 black
            if not numpy.array_equal(got.astype(int), want.astype(int)):
                fail("PNG %s: the pixels differ from the PNM scan" % what)
            if round(image.info.get("dpi", (0, 0))[0]) != dpi:
                fail("PNG %s: %s dpi" % (what, image.info.get("dpi")))

        # TIFF: the samples as they are, G4 for line art, the resolution.
        scan(*window, "-o", "page.tif")
        (tags, samples), = tiff_pages("page.tif")
        if not numpy.array_equal(samples, ref):
            fail("TIFF %s: the pixels differ from the PNM scan" % what)
        _, info = run(["tiffinfo", path("page.tif")])
        compression = "CCITT Group 4" if depth == 1 else "AdobeDeflate"
        if compression not in info or ("Resolution: %d, %d pixels/inch" % (dpi, dpi)) not in info:
            fail("TIFF %s: tiffinfo says\n%s" % (what, info))

        # PDF with lossless images: the decoded stream is the scan (line art
        # with 0 black, as DeviceGray has it); the page is the scan's size.
        scan(*window, "--pdf-images", "flate", "-o", "flate.pdf")
        info = pdf_check("flate.pdf", 1)
        points = "%g x %g pts" % (round(width * 72.0 / dpi, 2), round(height * 72.0 / dpi, 2))
        if ("Page size:       " + points) not in info:
            fail("PDF %s: the page is not %s:\n%s" % (what, points, info))
        row, = pdf_images("flate.pdf")
        color = "rgb" if channels == 3 else "gray"
        if (row["width"], row["height"], row["color"], row["bpc"], row["enc"], row["ppi"]) != (
                width, height, color, depth, "image", dpi):
            fail("PDF %s: pdfimages lists %s" % (what, row))
        stream = pdf_stream("flate.pdf", row["object"])
        if depth == 1:  # the bits over at each line's end aside
            bits = numpy.unpackbits(numpy.frombuffer(stream, numpy.uint8).reshape(height, -1),
                                    axis=1)
            same = numpy.array_equal(bits[:, :width], 1 - ref)
        else:
            same = stream == (ref.astype(">u2").tobytes() if depth == 16 else ref.tobytes())
        if not same:
            fail("PDF %s: the image's decoded stream differs from the PNM scan" % what)
        run(["pdftoppm", "-r", str(dpi), "-gray" if channels == 1 else "-png", path("flate.pdf"),
             path("render")])
        # poppler rounds the page's pixels up: 144.48 pt at 150 dpi is 301.0000001.
        rendered = [n for n in os.listdir(SCRATCH) if n.startswith("render")]
        size = Image.open(path(rendered[0])).size if len(rendered) == 1 else (0, 0)
        if abs(size[0] - width) > 1 or abs(size[1] - height) > 1:
            fail("PDF %s: pdftoppm at %d dpi renders %s" % (what, dpi, rendered))
        for n in rendered:
            os.remove(path(n))

        # JPEG: line art as 8-bit grey, 16-bit samples reduced; within the
        # PSNR bound; JFIF density the resolution. A PDF's JPEG images are
        # the same JPEG data; line art stays a 1-bit image there.
        code, text = scan(*window, "-o", "page.jpg")
        if depth in (1, 16) and "(stored as 8-bit" not in text:
            fail("JPEG %s: scn does not say the file holds 8-bit samples:\n%s" % (what, text))
        run(["djpeg", "-pnm", "-outfile", path("djpeg.pnm"), path("page.jpg")])
        _, _, jchannels, jdepth, decoded = pnm_samples("djpeg.pnm")
        reference = (1 - ref) * 255 if depth == 1 else eight
        if decoded.shape != reference.shape or jdepth != 8:
            fail("JPEG %s: djpeg decodes %s, not %s" % (what, decoded.shape, reference.shape))
        elif psnr(reference, decoded) < PSNR_BOUND[channels]:
            fail("JPEG %s: PSNR %.1f dB, below %.1f" % (what, psnr(reference, decoded),
                                                       PSNR_BOUND[channels]))
        else:
            print("JPEG %s: PSNR %.1f dB against the PNM scan" % (what, psnr(reference, decoded)))
        if Image.open(path("page.jpg")).info.get("dpi") != (dpi, dpi):
            fail("JPEG %s: dpi %s" % (what, Image.open(path("page.jpg")).info.get("dpi")))
        scan(*window, "-o", "jpeg.pdf")
        pdf_check("jpeg.pdf", 1)
        row, = pdf_images("jpeg.pdf")
        if depth == 1:
            if (row["bpc"], row["enc"]) != (1, "image"):
                fail("PDF of line art with JPEG images: its image is %s" % row)
        else:
            extracted = path("extracted")
            run(["pdfimages", "-j", path("jpeg.pdf"), extracted])
            if open(extracted + "-000.jpg", "rb").read() != open(path("page.jpg"), "rb").read():
                fail("PDF %s: its JPEG image is not scn's JPEG file" % what)
    # A lower quality makes a smaller file.
    window = ["-m", "colour", "-r", "150", "--area", "0,0,3in,3in"]
    scan(*window, "--quality", "95", "-o", "q95.jpg")
    scan(*window, "--quality", "30", "-o", "q30.jpg")
    if os.path.getsize(path("q30.jpg")) >= os.path.getsize(path("q95.jpg")):
        fail("--quality 30 does not make a smaller file than 95")


def feeder_bench(faults=""):
    bench = path("feeder.json")
    with open(bench, "w") as out:
        json.dump({"devices": [{"kind": "scsi", "number": 0, "scanner": {
            "vendor": "FEEDER", "feeder": {"sheets": 3, "duplex": True}},
            "faults": faults or []}]}, out)
    return bench


def check_batch():
    window = ["--area", "1in,5.2in,6in,0.6in", "-r", "50", "--source", "duplex"]
    bench = feeder_bench()
    # The pages one by one, as PNM files: what each page of the document holds.
    scan(*window, "--batch", "ref%d.pgm", bench=bench, vendor="FEEDER")
    refs = [pnm_samples("ref%d.pgm" % n)[4] for n in range(1, 7)]
    for name in ("doc.pdf", "doc.tif"):
        _, text = scan(*window, "--batch", name, "--pdf-images", "flate", bench=bench,
                       vendor="FEEDER")
        if "6 pages written to " + name not in text:
            fail("%s: scn says\n%s" % (name, text))
        if name.endswith(".pdf"):
            pdf_check(name, 6)
            rows = pdf_images(name)
            pages = [numpy.frombuffer(pdf_stream(name, r["object"]), numpy.uint8).reshape(30, 300)
                     for r in rows]
        else:
            pages = [samples for _, samples in tiff_pages(name)]
        if len(pages) != 6 or any(not numpy.array_equal(p, r) for p, r in zip(pages, refs)):
            fail("%s: the pages are not sheet 1 front to sheet 3 back, in order" % name)

    # A jam on sheet 3 (page 5): the four pages before stay, in a valid file.
    bench = feeder_bench([{"op": "jam", "sheet": 3}])
    for name in ("jam.pdf", "jam.tif"):
        _, text = scan(*window, "--batch", name, bench=bench, vendor="FEEDER", expect=10)
        if "4 pages written to " + name not in text or "paper jam on sheet 3 front" not in text:
            fail("%s: scn says\n%s" % (name, text))
        if name.endswith(".pdf"):
            pdf_check(name, 4)
        else:
            code, info = run(["tiffinfo", path(name)], expect=None)
            if code != 0 or info.count("TIFF Directory at offset") != 4:
                fail("%s: tiffinfo says (exit %d)\n%s" % (name, code, info))
            if len(tiff_pages(name)) != 4:
                fail("%s: PIL does not find 4 pages" % name)
    leftovers = [n for n in os.listdir(SCRATCH) if ".part-" in n]
    if leftovers:
        fail("temporary files left: %s" % leftovers)

    # A signal during the batch keeps nothing: the earlier file stays as it was.
    bench = path("slow.json")
    with open(bench, "w") as out:
        json.dump({"devices": [{"kind": "scsi", "number": 0, "scanner": {
            "vendor": "FEEDER", "feeder": {"sheets": 50, "duplex": True}}}]}, out)
    with open(path("kept.pdf"), "w") as out:
        out.write("earlier")
    child = subprocess.Popen([SCN, "--bench", bench, "SP_SCSI", "scan", "--vendor", "FEEDER",
                              "--no-progress", "--source", "duplex", "-r", "300", "-m", "colour",
                              "--batch", "kept.pdf"], cwd=SCRATCH, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    seen = b""
    while b"page 2 " not in seen:
        line = child.stdout.readline()
        if not line:
            break
        seen += line
    child.send_signal(signal.SIGTERM)
    rest, _ = child.communicate(timeout=120)
    seen += rest
    text = seen.decode(errors="replace")
    if child.returncode != 128 + signal.SIGTERM or "nothing written to kept.pdf" not in text:
        fail("a signal during a batch into one file: exit %d\n%s" % (child.returncode, text))
    if open(path("kept.pdf")).read() != "earlier" or any(".part-" in n for n in os.listdir(SCRATCH)):
        fail("a signal during a batch into one file left %s" % os.listdir(SCRATCH))


def check_refusals():
    bench = feeder_bench()
    # Refused before anything is scanned: exit 2, nothing written.
    cases = [
        (["--source", "adf", "--batch", "doc.png"], "or name one PDF or TIFF file"),
        (["--quality", "0", "-o", "page.jpg"], "--quality"),
        (["--pdf-images", "gif", "-o", "doc.pdf"], "--pdf-images"),
        (["--format", "gif", "-o", "page.x"], "not an image format"),
    ]
    for arguments, says in cases:
        _, text = scan(*arguments, bench=bench, vendor="FEEDER", expect=2)
        if says not in text or "SCAN" in text:
            fail("%s: scn says\n%s" % (" ".join(arguments), text))
    # TIFF to standard output goes through an unnamed temporary file.
    with open(path("stdout.tif"), "wb") as out:
        done = subprocess.run([SCN, "--bench", BENCH, "SP_SCSI", "scan", "--vendor", "ACME",
                               "-r", "50", "--format", "tiff", "-o", "-"], stdout=out,
                              stderr=subprocess.PIPE, cwd=SCRATCH)
    if done.returncode != 0 or Image.open(path("stdout.tif")).size != (425, 585):
        fail("TIFF to standard output: exit %d %s" % (done.returncode, done.stderr))
    # A PDF goes to a pipe as it is written.
    done = subprocess.run("set -o pipefail; %s --bench %s SP_SCSI scan --vendor ACME -r 50 -o - "
                          "--format pdf | cat > piped.pdf && qpdf --check piped.pdf" % (SCN, BENCH),
                          shell=True, executable="/bin/bash", cwd=SCRATCH, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if done.returncode != 0:
        fail("PDF through a pipe: %s" % done.stdout.decode(errors="replace"))


def peak_kib(arguments, bench=BENCH):
    """scn's peak resident memory, in KiB, by GNU time's %M."""
    report = path("time.txt")
    run(["/usr/bin/time", "-o", report, "-f", "%M", SCN, "--bench", bench] + arguments)
    return int(open(report).read().split()[-1])


def check_memory():
    bound = 32 * 1024
    bench = path("hundred.json")
    with open(bench, "w") as out:
        json.dump({"devices": [{"kind": "scsi", "number": 0, "scanner": {
            "vendor": "FEEDER", "feeder": {"sheets": 100, "duplex": True}}}]}, out)
    cases = [
        ("a 1200 dpi colour page to JPEG", ["SP_SCSI", "scan", "--vendor", "ACME", "-r", "1200",
                                            "-m", "colour", "-o", "big.jpg"], BENCH),
        ("a 1200 dpi colour page to PDF", ["SP_SCSI", "scan", "--vendor", "ACME", "-r", "1200",
                                           "-m", "colour", "-o", "big.pdf"], BENCH),
        ("a 100-sheet duplex batch at 300 dpi to one PDF",
         ["SP_SCSI", "scan", "--vendor", "FEEDER", "--source", "duplex", "-r", "300",
          "--batch", "hundred.pdf"], bench),
    ]
    for what, arguments, bench_file in cases:
        kib = peak_kib(arguments + ["--no-progress"], bench_file)
        print("%s: peak resident memory %.1f MiB" % (what, kib / 1024.0), flush=True)
        if kib >= bound:
            fail("%s: %d KiB, not below 32 MiB" % (what, kib))
    pdf_check("hundred.pdf", 200)


try:
    {"pixels": check_pixels, "batch": check_batch, "refusals": check_refusals,
     "memory": check_memory}[CHECK]()
finally:
    shutil.rmtree(SCRATCH, ignore_errors=True)
if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("all passed")
