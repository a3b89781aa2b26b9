#!/usr/bin/python3
"""Renders the small line-image pages that the recogniser tests read.

Usage: /usr/bin/python3 scripts/make_line_fixtures.py [output folder]
(default: tests/fixtures/lines beside this script's folder).

Needs Pillow (Debian package python3-pil), the DejaVu fonts (Debian package
fonts-dejavu-core) and Comic Neue (fonts-comic-neue). The output is
deterministic for a given Pillow and font; the files are small enough to
commit.

lines.png (opaque white page, 560 x 300) holds one text line per box. The
boxes are pixel rectangles (left, top, right, bottom; right and bottom
exclusive) that tests/ocr/recognizer_test.cpp repeats; keep the two in step:

  box                     text           drawn
  (20, 20, 320, 60)       HELLO WORLD    upright
  (20, 80, 260, 120)      Comic 123      upright
  (340, 20, 400, 60)      OK             upright (a short line: width < 3 x height)
  (20, 140, 380, 180)     UPSIDE DOWN    turned by 180 degrees
  (20, 200, 540, 280)     READ ME        upright, twice as tall (a wider crop bucket)

The text is black, centred in its box.

small_lines.png (opaque white strip, 300 x 220) holds five lines of small
lettering set with the font's own word spaces, the way a comic page scanned
at its usual size shows them: capitals 12 to 20 pixels tall, one line per
40 pixels, from the pen position (16, 16 + 40 k). The text-line detector run
on it at its own size (no scaling, as for a page whose short side is 1536 or
more) gives rectangles about as tall as the lettering; the recogniser needs a
margin around such a crop to see the gaps between the words.

  text                 font               capital height   ink box
  IT WAS A DARK NIGHT  ComicNeue-Bold     12               printed by the script
  NOBODY TOLD ME       ComicNeue-Bold     14
  TEN MINUTES LATER.   DejaVuSans-Bold    16
  Wait for me there.   DejaVuSans         18
  WHERE ARE YOU        DejaVuSans         20
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

PAGE = (560, 300)

SMALL_FONTS = {
    "ComicNeue-Bold": "/usr/share/fonts/opentype/comic-neue/ComicNeue-Bold.otf",
    "DejaVuSans-Bold": "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "DejaVuSans": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
}
SMALL_PAGE = (300, 220)
# (text, font, capital height in pixels)
SMALL_LINES = [
    ("IT WAS A DARK NIGHT", "ComicNeue-Bold", 12),
    ("NOBODY TOLD ME", "ComicNeue-Bold", 14),
    ("TEN MINUTES LATER.", "DejaVuSans-Bold", 16),
    ("Wait for me there.", "DejaVuSans", 18),
    ("WHERE ARE YOU", "DejaVuSans", 20),
]

# (box, text, upside down)
LINES = [
    ((20, 20, 320, 60), "HELLO WORLD", False),
    ((20, 80, 260, 120), "Comic 123", False),
    ((340, 20, 400, 60), "OK", False),
    ((20, 140, 380, 180), "UPSIDE DOWN", True),
    ((20, 200, 540, 280), "READ ME", False),
]


def line_image(size, text):
    """The text, black on white, centred in an image of `size`, with a font
    whose cap height fills about 60% of the height."""
    w, h = size
    img = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype(FONT, int(h * 0.6))
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
    x = (w - (right - left)) // 2 - left
    y = (h - (bottom - top)) // 2 - top
    draw.text((x, y), text, fill="black", font=font)
    return img


def ink_box(img, threshold=96):
    """(left, top, right, bottom) of the pixels of a mode "L" image (black ink
    on white) darker than 255 - threshold; right and bottom exclusive."""
    return img.point(lambda v: 255 if 255 - v > threshold else 0).getbbox()


def font_with_cap_height(path, cap):
    """The smallest size of the font whose "H" is at least `cap` pixels of ink
    tall."""
    for size in range(6, 200):
        font = ImageFont.truetype(path, size)
        probe = Image.new("L", (4 * size, 4 * size), 255)
        ImageDraw.Draw(probe).text((size, size), "H", fill=0, font=font)
        left, top, right, bottom = ink_box(probe)
        if bottom - top >= cap:
            return font
    raise SystemExit(f"make_line_fixtures: no size of {path} has capitals {cap} pixels tall")


def small_lines(out):
    page = Image.new("L", SMALL_PAGE, 255)
    draw = ImageDraw.Draw(page)
    for k, (text, name, cap) in enumerate(SMALL_LINES):
        font = font_with_cap_height(SMALL_FONTS[name], cap)
        line = Image.new("L", SMALL_PAGE, 255)
        ImageDraw.Draw(line).text((16, 16 + 40 * k), text, fill=0, font=font, anchor="lt")
        print(f"{text!r}: ink box {ink_box(line)}")
        draw.text((16, 16 + 40 * k), text, fill=0, font=font, anchor="lt")
    page.convert("RGB").save(os.path.join(out, "small_lines.png"), optimize=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "fixtures", "lines")
    os.makedirs(out, exist_ok=True)

    page = Image.new("RGB", PAGE, "white")
    for (x0, y0, x1, y1), text, upside_down in LINES:
        line = line_image((x1 - x0, y1 - y0), text)
        if upside_down:
            line = line.rotate(180)
        page.paste(line, (x0, y0))
    page.save(os.path.join(out, "lines.png"), optimize=True)
    small_lines(out)


if __name__ == "__main__":
    main()
