#!/usr/bin/env python3
"""Load on a running node's /ocr relay endpoint: requests per second and
latency at several client counts, with the node's resident memory.

  scripts/run.sh &            # or any running node with a ready engine
  bench/relay_load.py --port 9000 --page tests/fixtures/pages/p4_lone.png --pid <node pid>
"""
import argparse
import base64
import json
import statistics
import threading
import time
import urllib.request


def rss(pid):
    if not pid:
        return ""
    with open(f"/proc/{pid}/status") as f:
        vals = dict(line.split(":", 1) for line in f if line.startswith(("VmRSS", "VmHWM")))
    return " ".join(f"{k}={v.strip()}" for k, v in vals.items())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=9000)
    ap.add_argument("--page", required=True)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--clients", default="1,4,16")
    ap.add_argument("--pid", type=int, default=0)
    a = ap.parse_args()
    body = json.dumps({"image_base64": base64.b64encode(open(a.page, "rb").read()).decode()}).encode()
    url = f"http://127.0.0.1:{a.port}/ocr"

    def one():
        t = time.monotonic()
        with urllib.request.urlopen(urllib.request.Request(url, data=body, method="POST"), timeout=600) as r:
            d = json.loads(r.read())
        if not d.get("regions"):
            raise SystemExit(f"no regions: {d}")
        return time.monotonic() - t

    print("before:", rss(a.pid))
    for n in [int(x) for x in a.clients.split(",")]:
        lat, lock = [], threading.Lock()
        stop = time.monotonic() + a.seconds

        def worker():
            while time.monotonic() < stop:
                x = one()
                with lock:
                    lat.append(x)

        threads = [threading.Thread(target=worker) for _ in range(n)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - t0
        lat.sort()
        p95 = lat[max(0, int(len(lat) * 0.95) - 1)]
        print(f"clients={n} requests={len(lat)} rps={len(lat) / elapsed:.2f} "
              f"p50={statistics.median(lat) * 1000:.0f}ms p95={p95 * 1000:.0f}ms {rss(a.pid)}", flush=True)


if __name__ == "__main__":
    main()
