#!/usr/bin/python3
"""Builds one synthetic region detector per test page, from the page's truth file.

Usage: /usr/bin/python3 scripts/make_page_detectors.py --pages <folder> --out <folder>

For every <folder>/NAME.truth.json (written by scripts/make_test_pages.py) it
writes <out>/NAME.detector.onnx. No real region (balloon) detector can be
obtained here, so each of these models is SYNTHETIC: it has exactly the
region detector's tensors (inputs "images" float32 [1,3,640,640] and
"orig_target_sizes" int64 [1,2]; outputs "labels" int64 [1,300], "boxes"
float32 [1,300,4], "scores" float32 [1,300]) but looks at no pixel. It answers
the truth file's "regions" as its first queries, in their order (class, score
and the box where the page draws the balloon or text), and class 0 with score
0 for the other queries. Boxes are held as fractions of the page and scaled
by "orig_target_sizes" the way the real model scales its boxes; each pixel
edge is stored a quarter pixel inside its pixel, so the engine's truncation
gives back the truth's whole-pixel box exactly for the page's own size.

The models are build outputs, never committed (the build's
corvel_page_detectors target runs this script).
"""

import argparse
import glob
import json
import os
import sys

import numpy as np
from onnx import helper, numpy_helper

# The detector plumbing shared with the other test-model script sits beside
# this one; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_graph_util as ogu  # noqa: E402


def fail(msg):
    print(f"make_page_detectors: {msg}", file=sys.stderr)
    sys.exit(1)


def page_detector(name, truth):
    W, H = truth["width"], truth["height"]
    regions = truth["regions"]
    if len(regions) > ogu.QUERIES:
        fail(f"{name}: {len(regions)} regions, the model has {ogu.QUERIES} queries")
    labels, scores, boxes = ogu.empty_tables()
    for i, reg in enumerate(regions):
        l, t, r, b = reg["box"]
        labels[0, i] = reg["class"]
        scores[0, i] = reg["score"]
        boxes[0, i] = ((l + 0.25) / W, (t + 0.25) / H, (r + 0.25) / W, (b + 0.25) / H)

    inits = ogu.table_initializers(labels, scores, boxes) + [
        ogu.scale_shape_initializer(),
        numpy_helper.from_array(np.zeros((), dtype=np.float32), "zero"),
    ]
    nodes = ogu.box_nodes() + [
        # "images" is consumed (so the runtime checks its shape) and multiplied
        # away: the answers never depend on the pixels.
        helper.make_node("ReduceMax", ["images"], ["image_max"], keepdims=0),
        helper.make_node("Mul", ["image_max", "zero"], ["no_score"]),
        helper.make_node("Add", ["score_table", "no_score"], ["scores"]),
    ]
    doc = (f"SYNTHETIC region detector for the test page {name}: answers the balloons and text areas "
           "that the page draws, from its truth file; not a trained model.")
    return ogu.detector_model(nodes, f"synthetic_region_detector_{name}", inits, doc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", required=True, help="folder of the test pages and their NAME.truth.json files")
    ap.add_argument("--out", required=True, help="output folder")
    args = ap.parse_args()

    truths = sorted(glob.glob(os.path.join(args.pages, "*.truth.json")))
    if not truths:
        fail(f"no *.truth.json in {args.pages}")
    os.makedirs(args.out, exist_ok=True)
    for path in truths:
        name = os.path.basename(path)[: -len(".truth.json")]
        with open(path) as f:
            truth = json.load(f)
        ogu.save_atomic(page_detector(name, truth), os.path.join(args.out, f"{name}.detector.onnx"))


if __name__ == "__main__":
    main()
