#!/usr/bin/python3
"""Page OCR on a quiet and on a busy machine, two builds side by side.

Usage:
  /usr/bin/python3 bench/page_busy.py --bench build/release/bench/page_cpu_bench \
      [--base OTHER/build/release/bench/page_cpu_bench] --models MODELS_DIR \
      [--ks 0,4,8] [--rounds 2] [--reps 1] [--pages p1_panels,grid,...]

MODELS_DIR holds the engine's model files under their default names (the
release build's fixtures/ocr-models: the PaddleOCR v4 models and a synthetic
region detector). --base is the same benchmark built from an earlier head
(bench/page_cpu_bench.cpp builds there unchanged: copy it and its lines of
bench/CMakeLists.txt into a worktree of that head). For each round and each
K, K busy loops (plain CPU-bound processes at normal priority) run while each
build reads every page (bench/page_cpu_bench.cpp); the order of the builds
alternates between rounds so that a drift of the machine's load falls on
both. The pages are the committed test pages (tests/fixtures/pages), the
same pages enlarged to 1500 pixels wide, and "grid", the four pages side by
side at 1600 x 2400 (about forty lines).

Printed: per build and K the mean over pages and rounds of wall time,
CPU-seconds and time outside model runs per page, pages/s, the highest peak
resident memory, the load average when the runs started; the ratios of the
two builds; and whether both read every page the same (the digest of text,
boxes, blocks and kinds).
"""
import argparse
import io
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures" / "pages"
NAMES = ["p1_panels.png", "p2_weak.jpg", "p3_turned.png", "p4_lone.png"]


def make_pages(out: Path):
    pages = {}
    for n in NAMES:
        src = FIXTURES / n
        stem = n.split(".")[0]
        pages[stem] = src
        img = Image.open(src).convert("RGB")
        h = round(img.height * 1500 / img.width)
        wide = out / f"{stem}_1500.png"
        img.resize((1500, h), Image.LANCZOS).save(wide)
        pages[f"{stem}_1500"] = wide
    grid = Image.new("RGB", (1600, 2400), "white")
    for i, n in enumerate(NAMES):
        img = Image.open(FIXTURES / n).convert("RGB").resize((800, 1200), Image.LANCZOS)
        grid.paste(img, ((i % 2) * 800, (i // 2) * 1200))
    path = out / "grid.png"
    grid.save(path)
    pages["grid"] = path
    return pages


def busy(k):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(k)]


def stop(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def run(bench, models, pages, reps):
    cmd = [str(bench), str(models), "--reps", str(reps)] + [str(p) for p in pages]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{bench}: exit {out.returncode}\n{out.stderr}")
    rows = {}
    for line in out.stdout.splitlines():
        f = line.split()
        if not f or f[0] != "page":
            continue
        kv = dict(zip(f[2::2], f[3::2]))
        rows[f[1]] = kv
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--base")
    ap.add_argument("--models", required=True)
    ap.add_argument("--ks", default="0,4,8")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--pages", default="")
    a = ap.parse_args()
    builds = [("new", a.bench)] + ([("base", a.base)] if a.base else [])
    ks = [int(k) for k in a.ks.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        pages = make_pages(Path(tmp))
        if a.pages:
            pages = {k: v for k, v in pages.items() if k in a.pages.split(",")}
        files = list(pages.values())
        # results[(build, k)] = list of per-page rows over the rounds
        results = {}
        loads = {}
        for r in range(a.rounds):
            for k in ks:
                order = builds if r % 2 == 0 else list(reversed(builds))
                procs = busy(k)
                try:
                    for name, b in order:
                        loads.setdefault((name, k), []).append(os.getloadavg()[0])
                        rows = run(b, a.models, files, a.reps)
                        results.setdefault((name, k), []).append(rows)
                        print(f"round {r} K={k} {name}: " + " ".join(
                            f"{p}={float(v['wall_ms']):.0f}ms/{float(v['cpu_s']):.2f}cs" for p, v in rows.items()),
                            flush=True)
                finally:
                    stop(procs)

    def summary(name, k):
        rounds = results[(name, k)]
        n = sum(len(rows) for rows in rounds)
        wall = sum(float(v["wall_ms"]) for rows in rounds for v in rows.values()) / n
        cpu = sum(float(v["cpu_s"]) for rows in rounds for v in rows.values()) / n
        outside = sum(float(v["outside_ms"]) for rows in rounds for v in rows.values()) / n
        peak = max(float(v["peak_mib"]) for rows in rounds for v in rows.values())
        load = sum(loads[(name, k)]) / len(loads[(name, k)])
        return wall, cpu, outside, peak, load

    print(f"\n{len(files)} pages, {a.rounds} rounds, {a.reps} readings per page and round "
          f"(load average: 1-minute figure when each run started, mean)")
    print(f"{'build':6} {'K':>2} {'wall ms':>8} {'pages/s':>8} {'cpu s':>7} {'cores':>6} {'outside':>8} "
          f"{'peak MiB':>8} {'load':>6}")
    s = {}
    for name, _ in builds:
        for k in ks:
            wall, cpu, outside, peak, load = s[(name, k)] = summary(name, k)
            print(f"{name:6} {k:2} {wall:8.0f} {1000 / wall:8.3f} {cpu:7.2f} {cpu / (wall / 1000):6.1f} "
                  f"{100 * outside / wall:7.1f}% {peak:8.0f} {load:6.1f}")
    for name, _ in builds:
        if 0 in ks:
            for k in ks:
                if k:
                    print(f"{name}: pages/s at K={k} / K=0: {s[(name, 0)][0] / s[(name, k)][0]:.2f}")
    if a.base:
        for k in ks:
            print(f"new/base K={k}: wall {s[('new', k)][0] / s[('base', k)][0]:.2f}, "
                  f"cpu {s[('new', k)][1] / s[('base', k)][1]:.2f}")
        same = True
        for p in results[("new", ks[0])][0]:
            dn = results[("new", ks[0])][0][p]["digest"]
            db = results[("base", ks[0])][0][p]["digest"]
            if dn != db:
                same = False
                print(f"results differ on {p}: new {dn}, base {db}")
        if same:
            print("both builds read every page the same")


if __name__ == "__main__":
    main()
