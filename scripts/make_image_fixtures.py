#!/usr/bin/python3
"""Writes the tiny PNG and JPEG files that the image decoding tests read.

Usage: /usr/bin/python3 scripts/make_image_fixtures.py [output folder]
(default: tests/fixtures/images beside this script's folder).

PNG files are assembled chunk by chunk here, so every colour type, bit depth,
tRNS form and the interlaced layout is exactly what the tests expect, and a
huge image can be declared by its header alone. JPEG files are encoded with
Pillow (Debian package python3-pil). The output is deterministic; the files
are small enough to commit. The pixel values that the tests check are given
in the comments below.
"""

import io
import os
import struct
import sys
import zlib

import numpy as np

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# PNG colour types.
GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
CHANNELS = {GREY: 1, RGB: 3, PALETTE: 1, GREY_ALPHA: 2, RGBA: 4}

# Adam7 passes: x start, y start, x step, y step.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def ihdr(width, height, depth, colour, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


def scanlines(samples, depth):
    """Filter-type-0 scanlines of an array (height, width, channels)."""
    out = bytearray()
    for row in samples:
        flat = row.reshape(-1)
        if depth == 16:
            packed = flat.astype(">u2").tobytes()
        elif depth == 8:
            packed = flat.astype(np.uint8).tobytes()
        else:
            packed = np.packbits(np.unpackbits(flat.astype(np.uint8)[:, None], axis=1)[:, 8 - depth:].reshape(-1)).tobytes()
        out += b"\x00" + packed
    return bytes(out)


def png(samples, depth, colour, extra=b"", interlace=False):
    """A PNG of `samples` (height, width, channels) with optional chunks
    (PLTE, tRNS) placed before the image data."""
    height, width = samples.shape[:2]
    if interlace:
        raw = b""
        for xs, ys, dx, dy in ADAM7:
            sub = samples[ys::dy, xs::dx]
            if sub.shape[0] and sub.shape[1]:
                raw += scanlines(sub, depth)
    else:
        raw = scanlines(samples, depth)
    return (PNG_SIGNATURE + ihdr(width, height, depth, colour, 1 if interlace else 0) + extra +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def px(rows):
    return np.array(rows, dtype=np.int64)


def png_fixtures():
    files = {}
    # RGBA 8-bit, straight alpha, 4x1: transparent white -> 0,0,0,0;
    # red at alpha 128 -> 128,0,0,128; (200,100,50,128) -> 100,50,25,128;
    # opaque (10,20,30) unchanged.
    files["rgba8.png"] = png(px([[[255, 255, 255, 0], [255, 0, 0, 128], [200, 100, 50, 128], [10, 20, 30, 255]]]), 8, RGBA)
    # RGB 8-bit, 2x2, opaque.
    files["rgb8.png"] = png(px([[[255, 0, 0], [0, 255, 0]], [[0, 0, 255], [1, 2, 3]]]), 8, RGB)
    # RGB 8-bit with a tRNS colour key: white is transparent -> 0,0,0,0.
    files["rgb8_trns.png"] = png(px([[[255, 255, 255], [255, 254, 255]]]), 8, RGB,
                                 chunk(b"tRNS", struct.pack(">HHH", 255, 255, 255)))
    # Grey 8-bit, 3x1: 0, 128, 255.
    files["grey8.png"] = png(px([[[0], [128], [255]]]), 8, GREY)
    # Grey 1-bit, 10x1 (padded row): 1,0,1,1,0,0,0,1,0,1 -> 255 or 0.
    files["grey1.png"] = png(px([[[1], [0], [1], [1], [0], [0], [0], [1], [0], [1]]]), 1, GREY)
    # Grey+alpha 8-bit, 3x1: (255,0) -> 0,0,0,0; (200,128) -> 100,100,100,128;
    # (77,255) -> 77,77,77,255.
    files["grey_alpha8.png"] = png(px([[[255, 0], [200, 128], [77, 255]]]), 8, GREY_ALPHA)
    # Grey 16-bit, 3x1: 0xABCD -> 0xAB, 0x00FF -> 0, 0xFFFF -> 255.
    files["grey16.png"] = png(px([[[0xABCD], [0x00FF], [0xFFFF]]]), 16, GREY)
    # RGBA 16-bit, 2x1: (0x1234,0x5678,0x9ABC,0xFFFF) -> 0x12,0x56,0x9A,255;
    # (0xFFFF,0,0,0x80FF) -> high bytes 255,0,0,128 -> 128,0,0,128.
    files["rgba16.png"] = png(px([[[0x1234, 0x5678, 0x9ABC, 0xFFFF], [0xFFFF, 0, 0, 0x80FF]]]), 16, RGBA)
    # Palette, 2-bit indices, with tRNS for the first two entries, 4x1:
    # index 0 red alpha 0 -> 0,0,0,0; 1 green alpha 128 -> 0,128,0,128;
    # 2 blue (no tRNS entry: opaque); 3 (50,60,70) opaque.
    plte = chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 50, 60, 70]))
    files["palette_trns.png"] = png(px([[[0], [1], [2], [3]]]), 2, PALETTE, plte + chunk(b"tRNS", bytes([0, 128])))
    # Adam7-interlaced RGB 8-bit, 9x9: pixel (x, y) = (20x, 20y, 10(x+y)+5).
    ys, xs = np.mgrid[0:9, 0:9]
    files["interlaced.png"] = png(np.stack([20 * xs, 20 * ys, 10 * (xs + ys) + 5], axis=-1), 8, RGB, interlace=True)
    # Headers of huge images with a token amount of image data: 60000 x 60000
    # (a side over 32768) and 20000 x 10000 (sides allowed, 200 megapixels).
    token = chunk(b"IDAT", zlib.compress(b"\x00" * 16, 9)) + chunk(b"IEND", b"")
    files["huge_side.png"] = PNG_SIGNATURE + ihdr(60000, 60000, 8, RGBA) + token
    files["huge_area.png"] = PNG_SIGNATURE + ihdr(20000, 10000, 8, RGBA) + token
    # Black grey 1-bit rows at the side limit and one pixel over it.
    files["wide_32768.png"] = png(np.zeros((1, 32768, 1), dtype=np.int64), 1, GREY)
    files["wide_32769.png"] = png(np.zeros((1, 32769, 1), dtype=np.int64), 1, GREY)
    # Blank white pages that cost a page reader its memory: a thin strip that
    # a reader enlarging its short side to 1536 would make a huge map of, the
    # largest page the decoder takes (31.92 megapixels) and a 100-megapixel
    # page. White grey 1-bit rows compress to almost nothing.
    files["blank_2000x40.png"] = blank_png(2000, 40)
    files["blank_5600x5700.png"] = blank_png(5600, 5700)
    files["blank_10000x10000.png"] = blank_png(10000, 10000)
    return files


def blank_png(width, height):
    """A white grey 1-bit PNG, built row by row without holding the raster."""
    row = b"\x00" + b"\xff" * ((width + 7) // 8)
    z = zlib.compressobj(9)
    data = b"".join(z.compress(row) for _ in range(height)) + z.flush()
    return PNG_SIGNATURE + ihdr(width, height, 1, GREY) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def quadrants(colours, size=16):
    """A size x size image whose four quadrants (top-left, top-right,
    bottom-left, bottom-right) have the given colours."""
    h = size // 2
    first = colours[0]
    depth = 1 if isinstance(first, int) else len(first)
    a = np.zeros((size, size, depth), dtype=np.uint8)
    a[:h, :h], a[:h, h:], a[h:, :h], a[h:, h:] = colours
    return a if depth > 1 else a[:, :, 0]


def jpeg(array, mode, **options):
    from PIL import Image

    buf = io.BytesIO()
    Image.fromarray(array, mode).save(buf, "JPEG", optimize=True, **options)
    return buf.getvalue()


def patch_sof_size(data, width, height):
    """The JPEG with the frame header's size replaced."""
    at = data.index(b"\xff\xc0")
    return data[:at + 5] + struct.pack(">HH", height, width) + data[at + 9:]


def jpeg_fixtures():
    files = {}
    rgb = quadrants([(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)])
    # Baseline 4:4:4 and progressive 4:2:0, quadrants red, green, blue, white.
    files["baseline.jpg"] = jpeg(rgb, "RGB", quality=95, subsampling=0)
    files["progressive.jpg"] = jpeg(rgb, "RGB", quality=95, progressive=True)
    # Grey quadrants 0, 100, 200, 255.
    files["grey.jpg"] = jpeg(quadrants([0, 100, 200, 255]), "L", quality=95)
    # CMYK quadrants (Pillow writes Adobe-inverted CMYK with an APP14
    # marker): (0,255,255,0) red, (255,0,255,0) green, (0,0,0,0) white,
    # (0,0,0,255) black.
    cmyk = quadrants([(0, 255, 255, 0), (255, 0, 255, 0), (0, 0, 0, 0), (0, 0, 0, 255)])
    files["cmyk.jpg"] = jpeg(cmyk, "CMYK", quality=95)
    # A real 16x16 file whose frame header claims 30000 x 30000.
    files["huge_area.jpg"] = patch_sof_size(files["baseline.jpg"], 30000, 30000)
    return files


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "fixtures", "images")
    os.makedirs(out, exist_ok=True)
    files = png_fixtures()
    files.update(jpeg_fixtures())
    for name, data in sorted(files.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
