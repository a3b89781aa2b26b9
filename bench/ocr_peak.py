#!/usr/bin/python3
"""The node's memory and time through the relay /ocr, one page at a time.

Usage:
  /usr/bin/python3 bench/ocr_peak.py --node build/release/corvel [--node OTHER/corvel ...] \
      --models MODELS_DIR [--rounds 2] [--port 19431]

MODELS_DIR is a local run's models folder (scripts/prepare_local_models.sh).
Each node runs headless on loopback with a fresh configuration; once /ocr
answers, the pages (the committed test pages, the same pages 1500 pixels
wide and a 1600 x 2400 grid of the four, as in bench/page_busy.py) are
posted one after the other, `rounds` times. Printed per node: resident
memory once the engine answers, the process's peak (VmHWM) over all pages,
resident memory after the pages, and per page the mean wall time of the
request, the CPU-seconds of the whole process and the peak while the page
was read (VmHWM, reset before each page through /proc/PID/clear_refs).
"""
import argparse
import base64
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from page_busy import make_pages  # noqa: E402


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return -1.0


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(port, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    c.request("POST", "/ocr", body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def measure(node, models, pages, rounds, port):
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [node, "--service", "--addr", f"127.0.0.1:{port}", "--config", f"{tmp}/node.config", "--models", models]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            tiny = json.dumps({"image_base64": base64.b64encode(pages["p4_lone"].read_bytes()).decode()})
            deadline = time.time() + 120
            while True:
                try:
                    st, data = post(port, tiny)
                    if st == 200 and b"not ready" not in data:
                        break
                except OSError:
                    pass
                if time.time() > deadline:
                    raise SystemExit(f"{node}: /ocr never answered")
                time.sleep(0.5)
            ready = status(proc.pid, "VmRSS")
            times = {}
            overall = status(proc.pid, "VmHWM")
            for _ in range(rounds):
                for name, path in pages.items():
                    body = json.dumps({"image_base64": base64.b64encode(path.read_bytes()).decode()})
                    with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                        f.write("5")
                    c0 = cpu(proc.pid)
                    t0 = time.monotonic()
                    st, data = post(port, body)
                    wall = time.monotonic() - t0
                    answer = json.loads(data)
                    if st != 200 or answer.get("error"):
                        raise SystemExit(f"{node}: {name}: {st} {data[:200]!r}")
                    pagePeak = status(proc.pid, "VmHWM")
                    overall = max(overall, pagePeak)
                    times.setdefault(name, []).append((wall, cpu(proc.pid) - c0, len(answer.get("regions") or []),
                                                       pagePeak))
            return ready, overall, status(proc.pid, "VmRSS"), times
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", action="append", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--port", type=int, default=19431)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        pages = make_pages(Path(tmp))
        for node in a.node:
            load = os.getloadavg()[0]
            ready, peak, after, times = measure(node, a.models, pages, a.rounds, a.port)
            print(f"{node}: load {load:.1f}; resident when ready {ready:.0f} MiB, peak {peak:.0f} MiB "
                  f"({peak * 1.048576:.0f} MB), after the pages {after:.0f} MiB")
            for name, t in times.items():
                wall = sum(x[0] for x in t) / len(t)
                cs = sum(x[1] for x in t) / len(t)
                peak = max(x[3] for x in t)
                print(f"  {name:14} {1000 * wall:7.0f} ms {cs:6.2f} cpu-s {t[0][2]:3d} lines, peak {peak:4.0f} MiB")


if __name__ == "__main__":
    main()
