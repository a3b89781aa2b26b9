#!/usr/bin/python3
"""Writes the small text page that the text-line detector and direction
classifier tests read: black lettering on a white page, rendered with Pillow
(Debian package python3-pil) in DejaVu Sans (fonts-dejavu-core).

Usage: /usr/bin/python3 scripts/make_text_fixtures.py [output folder]
(default: tests/fixtures/ocr beside this script's folder).

The page is committed; run this only to remake it. It prints the ink box of
every line (left, top, right, bottom, right and bottom exclusive), which the
tests hold in their LINES table.
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
SIZE = (480, 260)
FONT_SIZE = 30

# (text, left, top): the pen position of each line.
LINES = [
    ("WHERE ARE YOU GOING", 24, 20),
    ("to the harbour, now!", 24, 80),
    ("Wait for me there.", 24, 140),
    ("Bring the lantern 42", 24, 200),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "fixtures", "ocr")
    os.makedirs(out_dir, exist_ok=True)
    font = ImageFont.truetype(FONT, FONT_SIZE)
    page = Image.new("L", SIZE, 255)
    draw = ImageDraw.Draw(page)
    for text, x, y in LINES:
        draw.text((x, y), text, fill=0, font=font)
        left, top, right, bottom = draw.textbbox((x, y), text, font=font)
        print(f"{text!r}: {left}, {top}, {right}, {bottom}")
    page.save(os.path.join(out_dir, "text_page.png"), optimize=True)


if __name__ == "__main__":
    main()
