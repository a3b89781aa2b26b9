#!/usr/bin/python3
"""Renders the small line-image pages that the recogniser tests read.

Usage: /usr/bin/python3 scripts/make_line_fixtures.py [output folder]
(default: tests/fixtures/lines beside this script's folder).

Needs Pillow (Debian package python3-pil) and the DejaVu fonts (Debian package
fonts-dejavu-core). The output is deterministic for a given Pillow and font;
the files are small enough to commit.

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
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

PAGE = (560, 300)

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


if __name__ == "__main__":
    main()
