#!/usr/bin/python3
"""Renders the comic-like test pages of page OCR and their ground truth.

Usage: /usr/bin/python3 scripts/make_test_pages.py [--out DIR]
       /usr/bin/python3 scripts/make_test_pages.py --check [--overlay DIR]

The default output folder is tests/fixtures/pages beside this script's folder.
For each page NAME it writes NAME.png or NAME.jpg and NAME.truth.json; the
files are small and committed. --check renders into a temporary folder,
compares the result with the committed files, checks the truth against the
page-OCR rules (bubble assignment, promotion of weak balloons, free-text
grouping, reading order) and, with --overlay, writes each page with its line
boxes, regions and reading order drawn on it for a look by eye.

Fonts (Debian packages, installed by scripts/bootstrap.sh):
  fonts-comic-neue   /usr/share/fonts/opentype/comic-neue/ComicNeue-{Bold,Regular}.otf
  fonts-dejavu-core  /usr/share/fonts/truetype/dejavu/DejaVu{Sans,Serif}-Bold.ttf
Text is laid out with Pillow's basic layout (python3-pil, no raqm), so the
output is the same bytes on every run with the same Pillow, FreeType and
fonts; other versions may move an ink edge by a pixel, which --check shows.

What the pages hold: panels with white speech balloons (ellipses, rounded
boxes, a thought balloon) with tails and black outlines, upper-case and
mixed-case lines in Comic Neue and DejaVu (cap height 28 to 34 pixels, read
well by the PaddleOCR v4 models), captions outside the balloons, a two-line
free-text block, a line turned by 180 degrees, a weakly detected balloon that
promotion must turn into a bubble, and a page with a single unowned line.

Truth file NAME.truth.json (all boxes are [left, top, right, bottom] in page
pixels, right and bottom exclusive, like ocr::Rect):
  image, format ("png"/"jpeg"), width, height
  regions       the synthetic region detector's answers in query order
                (scripts/make_page_detectors.py builds the model from them):
                id, class (0 "balloon", 1 "text_bubble", 2 "text_free"), kind,
                score, box (what the model answers), shape (what is drawn),
                index (position in page OCR's region list, the regions scoring
                0.15 or more; -1 below), and for "bubble" regions ink_color and
                fill_color as the balloon colour scan finds them in the file's
                pixels (JPEG: as Pillow decodes it, other decoders may differ
                by a few levels)
  region_count  R, the number of regions scoring 0.15 or more
  lines         every text line in reading order (the order page OCR reports):
                order, text, box (the tight ink box, at coverage above
                INK_THRESHOLD; the PaddleOCR v4 text-line detector's boxes of
                these lines lie within 2 pixels of it, so a test matches a
                found line to the truth line that holds most of it), owner
                (id of the balloon drawn around it, or null),
                group (owner id, or a name shared by the lines of one free-text
                block), kind ("bubble"/"free"), block (expected Block: the
                owning region's index, a free block number from R up in
                reading order of the blocks' first lines, or -1 for the one
                unowned line of a page), upside_down, font, size (pixels)
Free block numbers assume that every line is found by the tuned text-line
pass (they follow the order of the page's line list); tests that must not
depend on that compare groups. Words are set with half spaces (WORD_SPACE) so
that the detector keeps each line whole; the PaddleOCR v4 recogniser then
drops most spaces ("THEEND" for "THE END"), so texts are compared with spaces
removed.
"""

import argparse
import filecmp
import io
import json
import math
import os
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(os.path.dirname(HERE), "tests", "fixtures", "pages")

FONTS = {
    "ComicNeue-Bold": "/usr/share/fonts/opentype/comic-neue/ComicNeue-Bold.otf",
    "ComicNeue-Regular": "/usr/share/fonts/opentype/comic-neue/ComicNeue-Regular.otf",
    "DejaVuSans-Bold": "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "DejaVuSerif-Bold": "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
}
FONT_PACKAGES = {"ComicNeue": "fonts-comic-neue", "DejaVu": "fonts-dejavu-core"}

CLASS_KIND = {0: "balloon", 1: "bubble", 2: "free"}
PAGE_OCR_MIN_SCORE = 0.15   # regions page OCR receives
BUBBLE_MIN_SCORE = 0.4      # bubbles that own lines outright
INK_THRESHOLD = 96          # coverage (0-255) that counts as ink for a truth box
OUTLINE = 4                 # balloon and panel outline width
WORD_SPACE = 0.5            # word gap, in spaces of the font
BLACK = (0, 0, 0)
WHITE = (255, 255, 255)


def fail(msg):
    print(f"make_test_pages: {msg}", file=sys.stderr)
    sys.exit(1)


_font_cache = {}


def font(name, size):
    key = (name, size)
    if key not in _font_cache:
        path = FONTS[name]
        if not os.path.isfile(path):
            pkg = next(p for prefix, p in FONT_PACKAGES.items() if name.startswith(prefix))
            fail(f"{path} is missing: install the Debian package {pkg} (scripts/bootstrap.sh does)")
        _font_cache[key] = ImageFont.truetype(path, size, layout_engine=ImageFont.Layout.BASIC)
    return _font_cache[key]


def bbox_of(mask):
    """[left, top, right, bottom) of the pixels of a 2-D array above the ink threshold."""
    ys, xs = np.nonzero(mask > INK_THRESHOLD)
    if len(xs) == 0:
        return None
    return [int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1]


def render_line(text, ft):
    """The coverage (mode "L") of one line of text, cropped to its ink, and the
    offset of the crop from the line's origin on the baseline. Words are set
    WORD_SPACE of the font's space apart: with full spaces the text-line
    detector tends to cut large lettering into words."""
    words = text.split(" ")
    space = ft.getlength(" ") * WORD_SPACE
    ascent, descent = ft.getmetrics()
    pad = 8
    width = int(math.ceil(sum(ft.getlength(w) for w in words) + space * (len(words) - 1))) + 2 * pad
    layer = Image.new("L", (width, ascent + descent + 2 * pad), 0)
    draw = ImageDraw.Draw(layer)
    x = float(pad)
    for w in words:
        draw.text((int(round(x)), pad + ascent), w, font=ft, fill=255, anchor="ls")
        x += ft.getlength(w) + space
    l, t, r, b = layer.getbbox()
    return layer.crop((l, t, r, b)), (l - pad, t - pad - ascent)


class Page:
    """A page being drawn, with the lines, shapes and detector answers it records."""

    def __init__(self, name, width, height, fmt):
        self.name, self.width, self.height, self.fmt = name, width, height, fmt
        self.img = Image.new("RGB", (width, height), WHITE)
        self.draw = ImageDraw.Draw(self.img)
        self.lines = []     # dicts: text, box, owner, group, upside_down, font, size
        self.shapes = {}    # id -> {"shape", "body", "whole"}
        self.queries = []   # dicts: id, class, score, box

    # Drawing -------------------------------------------------------------

    def panel(self, box, fill):
        self.draw.rectangle(box, fill=fill, outline=BLACK, width=OUTLINE)

    def text_line(self, text, font_name, size, x, baseline, owner, group, upside_down=False, colour=BLACK):
        """Draws one line centred on x with its baseline at `baseline`; records its ink box."""
        layer, (dx, dy) = render_line(text, font(font_name, size))
        ox = int(round(x - layer.width / 2))
        oy = baseline + dy
        if upside_down:
            layer = layer.transpose(Image.Transpose.ROTATE_180)
        ink = Image.new("RGB", layer.size, colour)
        self.img.paste(ink, (ox, oy), layer)
        lb = bbox_of(np.asarray(layer))
        box = [lb[0] + ox, lb[1] + oy, lb[2] + ox, lb[3] + oy]
        self.lines.append({
            "text": text, "box": box, "owner": owner, "group": group if group else owner,
            "upside_down": upside_down, "font": font_name, "size": size,
        })
        return box

    def text_block(self, texts, font_name, size, cx, cy, owner, group=None, pitch=1.3):
        """Lines centred on (cx, cy) by their cap height, `pitch` x size apart."""
        ft = font(font_name, size)
        cap = -ft.getbbox("H", anchor="ls")[1]
        step = int(round(size * pitch))
        first = int(round(cy - (len(texts) - 1) * step / 2 + cap / 2))
        return [self.text_line(s, font_name, size, cx, first + i * step, owner, group) for i, s in enumerate(texts)]

    @staticmethod
    def text_extent(texts, font_name, size, pitch=1.3):
        ft = font(font_name, size)
        w = max(render_line(s, ft)[0].width for s in texts)
        cap = -ft.getbbox("H", anchor="ls")[1]
        h = cap + (len(texts) - 1) * int(round(size * pitch))
        return w, h

    def _tail(self, base_a, base_b, tip, fill_only=False):
        if fill_only:
            # The tail's inside again, a little narrower, over the balloon's
            # outline where the two join.
            cx = (base_a[0] + base_b[0]) / 2
            a = (base_a[0] + (cx - base_a[0]) * 0.25, base_a[1])
            b = (base_b[0] + (cx - base_b[0]) * 0.25, base_b[1])
            t = (tip[0] + (cx - tip[0]) * 0.12, tip[1] + (base_a[1] - tip[1]) * 0.12)
            self.draw.polygon([a, t, b], fill=WHITE)
        else:
            self.draw.polygon([base_a, tip, base_b], fill=WHITE, outline=BLACK, width=OUTLINE)

    def balloon(self, sid, shape, cx, cy, texts, font_name, size, tail=None, pad=(22, 16), pitch=1.3):
        """A white balloon around a block of lines centred on (cx, cy).

        shape: "ellipse", "round" (rounded box) or "thought" (a thin ellipse,
        its tail a trail of small circles). tail: the tip point, or None.
        """
        w, h = self.text_extent(texts, font_name, size, pitch)
        if shape in ("ellipse", "thought"):
            # An ellipse through the corners of the padded text block, 1.5
            # times as high as the block.
            b = (h / 2 + pad[1]) * 1.5
            a = (w / 2 + pad[0]) / math.sqrt(1 - (1 / 1.5) ** 2)
        else:
            a = w / 2 + pad[0] + 6
            b = h / 2 + pad[1] + 6
        body = [int(cx - a), int(cy - b), int(math.ceil(cx + a)) + 1, int(math.ceil(cy + b)) + 1]
        whole = list(body)
        if shape == "thought":
            box = [body[0], body[1], body[2] - 1, body[3] - 1]
            self.draw.ellipse(box, fill=WHITE, outline=BLACK, width=2)
            if tail is not None:
                self._trail(cx, cy, b, tail)
                whole = [min(body[0], tail[0] - 10), min(body[1], tail[1] - 10),
                         max(body[2], tail[0] + 10), max(body[3], tail[1] + 10)]
        else:
            base = None
            if tail is not None:
                # The tail leaves the body at its bottom (or top), towards the tip.
                sy = 1 if tail[1] > cy else -1
                bx = cx + (tail[0] - cx) * 0.3
                by = cy + sy * (b - 12 if shape == "round" else b * 0.8)
                base = ((bx - 26, by), (bx + 26, by))
                self._tail(base[0], base[1], tail)
                whole = [min(body[0], tail[0] - 2), min(body[1], tail[1] - 2),
                         max(body[2], tail[0] + 3), max(body[3], tail[1] + 3)]
            box = [body[0], body[1], body[2] - 1, body[3] - 1]
            if shape == "ellipse":
                self.draw.ellipse(box, fill=WHITE, outline=BLACK, width=OUTLINE)
            else:
                self.draw.rounded_rectangle(box, radius=26, fill=WHITE, outline=BLACK, width=OUTLINE)
            if base is not None:
                self._tail(base[0], base[1], tail, fill_only=True)
        self.shapes[sid] = {"shape": shape, "body": body, "whole": whole}
        self.text_block(texts, font_name, size, cx, cy, sid, pitch=pitch)

    def _trail(self, cx, cy, b, tail):
        """A thought balloon's tail: three shrinking circles towards the tip."""
        sx, sy = cx + (tail[0] - cx) * 0.55, cy + (b + 6) * (1 if tail[1] > cy else -1)
        for k, rad in enumerate((12, 8, 5)):
            f = (k + 1) / 3
            x = sx + (tail[0] - sx) * f
            y = sy + (tail[1] - sy) * f
            self.draw.ellipse([x - rad, y - rad, x + rad, y + rad], fill=WHITE, outline=BLACK, width=2)

    def caption(self, sid, x, y, texts, font_name, size, fill, group, pitch=1.3, pad=(16, 12)):
        """A rectangular narration box with its top-left corner at (x, y)."""
        w, h = self.text_extent(texts, font_name, size, pitch)
        box = [x, y, x + int(w + 2 * pad[0]) + 1, y + int(h + 2 * pad[1]) + 1]
        self.draw.rectangle([box[0], box[1], box[2] - 1, box[3] - 1], fill=fill, outline=BLACK, width=3)
        self.shapes[sid] = {"shape": "caption box", "body": box, "whole": box}
        self.text_block(texts, font_name, size, (box[0] + box[2]) / 2, (box[1] + box[3]) / 2, None, group, pitch)

    def free_text(self, sid, texts, font_name, size, cx, cy, group, pitch=1.3):
        """Lines straight on the panel, no box; `sid` names their area for a detector answer."""
        boxes = self.text_block(texts, font_name, size, cx, cy, None, group, pitch)
        area = [min(b[0] for b in boxes) - 8, min(b[1] for b in boxes) - 8,
                max(b[2] for b in boxes) + 8, max(b[3] for b in boxes) + 8]
        self.shapes[sid] = {"shape": "free text", "body": area, "whole": area}

    def upside_down(self, sid, text, font_name, size, cx, baseline, group):
        box = self.text_line(text, font_name, size, cx, baseline, None, group, upside_down=True)
        area = [box[0] - 8, box[1] - 8, box[2] + 8, box[3] + 8]
        self.shapes[sid] = {"shape": "free text (turned 180 degrees)", "body": area, "whole": area}

    # Detector answers ----------------------------------------------------

    def query(self, sid, cls, score, part="body"):
        """One answer of the synthetic detector: class `cls` around shape `sid`."""
        self.queries.append({"id": f"{sid}/{CLASS_KIND[cls]}", "shape_id": sid, "class": cls, "score": score,
                             "box": list(self.shapes[sid][part])})


# The pages ------------------------------------------------------------------

def page_panels():
    """Three panels in Comic Neue Bold capitals: speech balloons, a caption box,
    a two-line narration block on the panel, a decoy bubble answer scoring
    below the page-OCR threshold (it shifts the later indices)."""
    p = Page("p1_panels", 800, 1200, "png")
    f, s = "ComicNeue-Bold", 46
    p.panel([20, 20, 779, 419], (204, 226, 250))
    p.caption("cap1", 40, 40, ["LATER THAT DAY"], f, 42, (255, 236, 150), "cap1")
    p.balloon("A", "ellipse", 250, 220, ["HELLO THERE!", "HOW ARE YOU?"], f, s, tail=(190, 395))
    p.balloon("B", "round", 590, 315, ["I AM FINE", "THANK YOU!"], f, s, tail=(690, 410))
    p.panel([20, 439, 779, 799], (214, 240, 206))
    p.balloon("C", "ellipse", 400, 600, ["WHERE ARE WE", "GOING NOW?", "TO THE PARK"], f, s, tail=(560, 785))
    p.panel([20, 819, 779, 1179], (252, 226, 214))
    p.free_text("narr", ["ONE HOUR LATER", "BY THE RIVER"], f, 42, 230, 900, "narr", pitch=0.9)
    p.balloon("D", "round", 540, 1055, ["LOOK AT THAT", "BIG DOG!"], f, s, tail=(420, 1165))
    p.query("A", 0, 0.88, "whole")
    p.query("A", 1, 0.93)
    p.query("B", 1, 0.91)
    p.query("B", 0, 0.86, "whole")
    p.query("cap1", 2, 0.72)
    p.query("C", 1, 0.90)
    p.query("narr", 1, 0.10)   # below 0.15: not a region at all
    p.query("D", 1, 0.89)
    p.query("C", 0, 0.80, "whole")
    return p


def page_weak():
    """DejaVu Sans Bold, mixed case, saved as JPEG: two speech balloons, a thought
    balloon that the detector finds only weakly (a "bubble" scoring 0.3, plus a
    "balloon" answer that owns nothing) and two captions far apart."""
    p = Page("p2_weak", 800, 1100, "jpeg")
    f, s = "DejaVuSans-Bold", 40
    p.panel([20, 20, 779, 639], (206, 232, 252))
    p.balloon("E", "ellipse", 290, 170, ["Good morning!", "Did you sleep?"], f, s, tail=(330, 330))
    p.balloon("W", "thought", 530, 450, ["Maybe later", "I think so"], f, s, tail=(690, 610))
    p.panel([20, 659, 779, 1079], (250, 238, 210))
    p.caption("cap2", 40, 679, ["Back at home"], f, 38, (255, 255, 255), "cap2")
    p.balloon("F", "round", 520, 860, ["Yes I did", "Thank you!"], f, s, tail=(400, 985))
    p.free_text("foot", ["See you soon"], f, 38, 600, 1035, "foot")
    p.query("E", 1, 0.94)
    p.query("W", 0, 0.62, "whole")  # a balloon answer never owns lines
    p.query("F", 1, 0.87)
    p.query("W", 1, 0.30)           # weak bubble: promotion gives it the thought balloon's lines
    p.query("cap2", 2, 0.95)
    p.query("foot", 2, 0.55)
    return p


def page_turned():
    """Mixed fonts: two balloons side by side with equal tops (ordered by their
    left edges), a serif balloon, a line turned by 180 degrees in a panel of
    its own and a caption; Comic Neue Regular in mixed case."""
    p = Page("p3_turned", 800, 1200, "png")
    p.panel([20, 20, 389, 419], (222, 222, 250))
    p.panel([409, 20, 779, 419], (250, 222, 236))
    p.balloon("G", "ellipse", 205, 150, ["Come here"], "ComicNeue-Bold", 46, tail=(150, 330))
    p.balloon("H", "ellipse", 595, 150, ["Not now"], "ComicNeue-Bold", 46, tail=(650, 330))
    p.panel([20, 439, 779, 799], (236, 246, 226))
    p.balloon("I", "round", 400, 590, ["What a day", "for a walk"], "DejaVuSerif-Bold", 40, tail=(300, 770))
    p.panel([20, 819, 779, 1179], (244, 244, 244))
    p.caption("cap3", 40, 839, ["Open the door"], "ComicNeue-Regular", 46, (255, 246, 200), "cap3")
    p.upside_down("flip", "UPSIDE DOWN", "DejaVuSans-Bold", 40, 520, 1090, "flip")
    p.query("G", 1, 0.91)
    p.query("H", 1, 0.90)
    p.query("G", 0, 0.84, "whole")
    p.query("I", 1, 0.88)
    p.query("cap3", 2, 0.66)
    p.query("flip", 2, 0.20)
    return p


def page_lone():
    """A small page with one balloon and exactly one line that nothing owns (its
    block is -1), which lies inside a "balloon" answer of high score."""
    p = Page("p4_lone", 600, 800, "png")
    p.panel([20, 20, 579, 779], (226, 236, 250))
    p.balloon("J", "ellipse", 300, 240, ["WAIT FOR ME!", "I AM COMING"], "ComicNeue-Bold", 44, tail=(220, 470))
    p.free_text("sign", ["THE END"], "DejaVuSans-Bold", 40, 300, 640, "sign")
    p.query("J", 1, 0.95)
    p.query("sign", 0, 0.97)
    return p


PAGES = [page_panels, page_weak, page_turned, page_lone]


# Truth ------------------------------------------------------------------------

def before(a, b):
    """Reading order of two boxes: tops more than 10 pixels apart order by top,
    closer tops by left edge."""
    if abs(a[1] - b[1]) > 10:
        return a[1] < b[1]
    return a[0] < b[0]


def reading_order(boxes):
    idx = list(range(len(boxes)))
    for i in range(1, len(idx)):   # stable insertion sort
        j = i
        while j > 0 and before(boxes[idx[j]], boxes[idx[j - 1]]):
            idx[j], idx[j - 1] = idx[j - 1], idx[j]
            j -= 1
    return idx


def balloon_colours(pixels, box):
    """Median dark (luma < 100) and light (luma > 180) colour per channel inside box."""
    l, t, r, b = box
    l, t = max(l, 0), max(t, 0)
    r, b = min(r, pixels.shape[1]), min(b, pixels.shape[0])
    area = pixels[t:b, l:r].reshape(-1, 3).astype(np.int64)
    luma = (299 * area[:, 0] + 587 * area[:, 1] + 114 * area[:, 2]) // 1000

    def median(sel):
        if len(sel) == 0:
            return None
        return [int(np.sort(sel[:, c])[len(sel) // 2]) for c in range(3)]

    return median(area[luma < 100]), median(area[luma > 180])


def encode(page):
    buf = io.BytesIO()
    if page.fmt == "png":
        page.img.save(buf, "PNG", compress_level=9)
    else:
        page.img.save(buf, "JPEG", quality=88, subsampling=2, optimize=True)
    return buf.getvalue()


def truth(page, data):
    regions = []
    index = 0
    for q, qu in enumerate(page.queries):
        kept = qu["score"] >= PAGE_OCR_MIN_SCORE
        reg = {"query": q, "id": qu["id"], "class": qu["class"], "kind": CLASS_KIND[qu["class"]],
               "score": qu["score"], "box": qu["box"], "shape": page.shapes[qu["shape_id"]]["shape"],
               "index": index if kept else -1}
        if kept:
            index += 1
        regions.append(reg)
    R = index

    pixels = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
    for reg in regions:
        if reg["kind"] == "bubble":
            ink, fill = balloon_colours(pixels, reg["box"])
            reg["ink_color"], reg["fill_color"] = ink, fill

    # The owner of a line drawn in balloon X is X's "bubble" region that page
    # OCR receives (confident, or weak and promoted).
    def owner_index(sid):
        for reg in regions:
            if reg["id"] == f"{sid}/bubble" and reg["index"] >= 0:
                return reg["index"]
        return -1

    order = reading_order([ln["box"] for ln in page.lines])
    lines = [page.lines[i] for i in order]
    free_groups = []
    for ln in lines:
        if (ln["owner"] is None or owner_index(ln["owner"]) < 0) and ln["group"] not in free_groups:
            free_groups.append(ln["group"])
    unowned = sum(1 for ln in lines if ln["owner"] is None or owner_index(ln["owner"]) < 0)
    out = []
    for k, ln in enumerate(lines):
        owned = ln["owner"] is not None and owner_index(ln["owner"]) >= 0
        if owned:
            block = owner_index(ln["owner"])
        elif unowned == 1:
            block = -1
        else:
            block = R + free_groups.index(ln["group"])
        out.append({"order": k, "text": ln["text"], "box": ln["box"], "owner": ln["owner"], "group": ln["group"],
                    "kind": "bubble" if owned else "free", "block": block, "upside_down": ln["upside_down"],
                    "font": ln["font"], "size": ln["size"]})
    return {
        "image": f"{page.name}.{'png' if page.fmt == 'png' else 'jpg'}",
        "format": page.fmt,
        "width": page.width,
        "height": page.height,
        "region_count": R,
        "regions": regions,
        "lines": out,
    }


def truth_json(t):
    """The truth as JSON with one region or line per text line."""
    head = ",\n".join(f" {json.dumps(k)}: {json.dumps(v)}" for k, v in t.items() if k not in ("regions", "lines"))
    regions = ",\n".join(f"  {json.dumps(r)}" for r in t["regions"])
    lines = ",\n".join(f"  {json.dumps(ln)}" for ln in t["lines"])
    return f"{{\n{head},\n \"regions\": [\n{regions}\n ],\n \"lines\": [\n{lines}\n ]\n}}\n"


def write_pages(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for make in PAGES:
        page = make()
        data = encode(page)
        t = truth(page, data)
        with open(os.path.join(out_dir, t["image"]), "wb") as f:
            f.write(data)
        with open(os.path.join(out_dir, f"{page.name}.truth.json"), "w") as f:
            f.write(truth_json(t))
        written.append((page, t, len(data)))
    return written


# --check -----------------------------------------------------------------------

def area(r):
    return max(0, r[2] - r[0]) * max(0, r[3] - r[1])


def containment(a, b):
    i = [max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3])]
    if i[2] <= i[0] or i[3] <= i[1]:
        return 0.0
    m = min(area(a), area(b))
    return area(i) / m if m > 0 else 0.0


def same_text_block(a, b):
    if a[3] < b[1]:
        gap = b[1] - a[3]
    elif b[3] < a[1]:
        gap = a[1] - b[3]
    else:
        gap = 0
    h = max(a[3] - a[1], b[3] - b[1])
    if h <= 0 or gap > 0.5 * h:
        return False
    overlap = min(a[2], b[2]) - max(a[0], b[0])
    w = min(a[2] - a[0], b[2] - b[0])
    return overlap > 0 and w > 0 and overlap / w >= 0.25


def page_ocr_owners(boxes, regions, height):
    """Bubble assignment, promotion and free grouping over line boxes in page order."""
    regs = [r for r in regions if r["index"] >= 0]
    R = len(regs)
    owners = []
    for b in boxes:
        best, ratio = -1, 0.0
        for j, r in enumerate(regs):
            if r["kind"] == "bubble" and r["score"] >= BUBBLE_MIN_SCORE:
                c = containment(b, r["box"])
                if c > ratio:
                    best, ratio = j, c
        owners.append(best if best >= 0 and ratio >= 0.5 else -1)
    for i, b in enumerate(boxes):
        if owners[i] >= 0 or (b[3] - b[1]) / height < 0.02:
            continue
        best, ratio = -1, 0.0
        for j, r in enumerate(regs):
            if r["kind"] == "bubble" and r["score"] < BUBBLE_MIN_SCORE:
                c = containment(b, r["box"])
                if c > ratio:
                    best, ratio = j, c
        if best >= 0 and ratio >= 0.5:
            owners[i] = best
    free = [i for i, o in enumerate(owners) if o < 0]
    if len(free) >= 2:
        parent = list(range(len(free)))

        def find(x):
            while parent[x] != x:
                parent[x] = parent[parent[x]]
                x = parent[x]
            return x

        for k in range(len(free)):
            for l in range(k + 1, len(free)):
                if same_text_block(boxes[free[k]], boxes[free[l]]):
                    parent[find(l)] = find(k)
        numbers = {}
        for k in range(len(free)):
            root = find(k)
            if root not in numbers:
                numbers[root] = R + len(numbers)
            owners[free[k]] = numbers[root]
    return owners


def grown(box, f, width, height):
    d = (box[3] - box[1]) * f
    return [max(0, int(box[0] - d)), max(0, int(box[1] - d)), min(width, int(box[2] + d)), min(height, int(box[3] + d))]


def check_truth(t):
    problems = []
    W, H = t["width"], t["height"]
    lines = t["lines"]
    boxes = [ln["box"] for ln in lines]
    for ln in lines:
        b = ln["box"]
        if not (0 <= b[0] < b[2] <= W and 0 <= b[1] < b[3] <= H):
            problems.append(f"{ln['text']!r}: box {b} outside the page")
        cap = -font(ln["font"], ln["size"]).getbbox("H", anchor="ls")[1]
        if not 28 <= cap <= 40:
            problems.append(f"{ln['text']!r}: cap height {cap} outside 28-40")
        if not ln["text"].isascii():
            problems.append(f"{ln['text']!r}: not ASCII")
    # The reading order must not hang on a few pixels: tops either within 4
    # pixels (ordered by left edge) or 24 or more apart.
    for i in range(len(boxes)):
        for j in range(i + 1, len(boxes)):
            d = abs(boxes[i][1] - boxes[j][1])
            if 4 < d < 24:
                problems.append(f"{lines[i]['text']!r} and {lines[j]['text']!r}: tops {d} pixels apart")
    if reading_order(boxes) != list(range(len(boxes))):
        problems.append("lines are not listed in reading order")
    # The expected blocks follow from the page-OCR rules, on the ink boxes
    # and on boxes grown by up to a quarter of their height on each side, so
    # they do not hang on the detector's exact edges.
    want = [ln["block"] for ln in lines]
    for f in (0.0, 0.1, 0.25):
        got = page_ocr_owners([grown(b, f, W, H) for b in boxes], t["regions"], H)
        if got != want:
            problems.append(f"boxes grown by {f} x height give blocks {got}, truth says {want}")
    R = t["region_count"]
    for ln in lines:
        if ln["kind"] != ("bubble" if 0 <= ln["block"] < R else "free"):
            problems.append(f"{ln['text']!r}: kind {ln['kind']} does not match block {ln['block']}")
    return problems


def draw_overlay(path, t, out_path):
    img = Image.open(path).convert("RGB")
    d = ImageDraw.Draw(img)
    small = font("DejaVuSans-Bold", 14)
    for r in t["regions"]:
        colour = {"bubble": (220, 0, 0), "balloon": (0, 0, 220), "free": (200, 120, 0)}[r["kind"]]
        if r["index"] < 0:
            colour = (150, 150, 150)
        d.rectangle(r["box"], outline=colour, width=2)
        d.text((r["box"][0] + 3, r["box"][1] + 2), f"{r['index']}:{r['kind']} {r['score']}", font=small, fill=colour)
    for ln in t["lines"]:
        d.rectangle(ln["box"], outline=(0, 170, 0), width=2)
        d.text((ln["box"][0], ln["box"][3] + 1), f"#{ln['order']} b{ln['block']} {ln['kind']}", font=small,
               fill=(0, 120, 0))
    img.save(out_path)


def check(overlay_dir):
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        written = write_pages(tmp)
        for page, t, size in written:
            name = page.name
            print(f"{name}: {t['image']} {page.width}x{page.height}, {size} bytes, {len(t['lines'])} lines, "
                  f"{len(t['regions'])} detector answers, R={t['region_count']}")
            for ln in t["lines"]:
                print(f"  #{ln['order']:<2} block {ln['block']:>2} {ln['kind']:<6} {ln['box']} {ln['text']!r}"
                      + (" (turned)" if ln["upside_down"] else ""))
            if size >= 150 * 1024:
                problems.append(f"{name}: {size} bytes, over 150 KB")
            problems += [f"{name}: {p}" for p in check_truth(t)]
            for f in (t["image"], f"{name}.truth.json"):
                committed = os.path.join(DEFAULT_OUT, f)
                if not os.path.exists(committed):
                    problems.append(f"{committed} missing: run make_test_pages.py")
                elif not filecmp.cmp(os.path.join(tmp, f), committed, shallow=False):
                    problems.append(f"{committed} differs from a fresh render")
            if overlay_dir:
                os.makedirs(overlay_dir, exist_ok=True)
                draw_overlay(os.path.join(tmp, t["image"]), t, os.path.join(overlay_dir, f"{name}.overlay.png"))
    for p in problems:
        print(f"PROBLEM: {p}")
    print("check: " + ("ok" if not problems else f"{len(problems)} problem(s)"))
    return 0 if not problems else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=DEFAULT_OUT, help="output folder")
    ap.add_argument("--check", action="store_true", help="compare a fresh render with the committed pages")
    ap.add_argument("--overlay", help="with --check: write annotated pages here")
    args = ap.parse_args()
    if args.check:
        sys.exit(check(args.overlay))
    for page, t, size in write_pages(args.out):
        print(f"{t['image']}: {size} bytes, {len(t['lines'])} lines")


if __name__ == "__main__":
    main()
