#!/usr/bin/env python3
"""Load on a running node's /ocr relay endpoint (bench/run_http_load.sh runs
it in a private network namespace against a node it starts).

For each client count: pages read per second, p50/p99 latency of the pages
read, answers by kind (read, busy, other errors, HTTP statuses, failed
connections) and the node's peak resident memory during that run. A /health
probe runs all along (a fresh connection every 200 ms, as a dashboard
would) and its worst latency is reported per phase. Then, optionally:
  --burst N   N clients each post one 10-20 MB /ocr body at once; the node's
              resident memory is reported before, at its peak and once idle;
  --slow N    N connections that trickle their headers are held while
              /health is probed.

  bench/relay_load.py --port 9000 --page tests/fixtures/pages/p4_lone.png --pid <node pid>
"""
import argparse
import base64
import http.client
import json
import random
import socket
import statistics
import threading
import time


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def mb(kb):
    return f"{kb / 1024:.0f} MB"


def reset_peak(pid):
    # Writing 5 to clear_refs resets the peak resident size (VmHWM).
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


class Prober:
    """GET /health on a fresh connection every 200 ms; keeps the latencies."""

    def __init__(self, port):
        self.port = port
        self.lat = []
        self.failed = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                c.request("GET", "/health")
                r = c.getresponse()
                ok = r.status == 200 and r.read() == b"ok"
                c.close()
            except OSError:
                ok = False
            with self.lock:
                if ok:
                    self.lat.append(time.monotonic() - t)
                else:
                    self.failed += 1
            self.stop.wait(0.2)

    def take(self):
        """The latencies since the last take, as a report line."""
        with self.lock:
            lat, failed = self.lat, self.failed
            self.lat, self.failed = [], 0
        if not lat:
            return f"/health: no answer ({failed} failed)"
        lat.sort()
        return (f"/health: {len(lat)} answered, {failed} failed, p50={statistics.median(lat) * 1000:.1f}ms "
                f"max={lat[-1] * 1000:.1f}ms")


def post(port, path, body, timeout=600):
    """One POST; the answer's kind and the latency."""
    t = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("POST", path, body=body, headers={"Content-Type": "application/json", "Host": "localhost"})
        r = c.getresponse()
        data = r.read()
        c.close()
    except OSError as e:
        return f"connection: {type(e).__name__}", time.monotonic() - t
    if r.status != 200:
        return f"HTTP {r.status}", time.monotonic() - t
    try:
        d = json.loads(data)
    except ValueError:
        return "not JSON", time.monotonic() - t
    err = d.get("error", "")
    if not err:
        return "read", time.monotonic() - t
    if err.startswith("busy"):
        return "busy", time.monotonic() - t
    return "error: " + err[:60], time.monotonic() - t


def load(a, body, prober):
    print("clients  pages/s  p50      p99      answers                                   peak RSS  /health")
    for n in [int(x) for x in a.clients.split(",")]:
        lat, kinds, lock = [], {}, threading.Lock()
        stop = time.monotonic() + a.seconds
        reset_peak(a.pid)
        prober.take()

        def worker():
            while time.monotonic() < stop:
                kind, x = post(a.port, "/ocr", body)
                with lock:
                    kinds[kind] = kinds.get(kind, 0) + 1
                    if kind == "read":
                        lat.append(x)
                if kind != "read":
                    time.sleep(0.05)  # a busy node is asked again shortly, not in a tight loop

        threads = [threading.Thread(target=worker) for _ in range(n)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - t0
        lat.sort()
        p50 = statistics.median(lat) * 1000 if lat else 0
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else 0
        answers = ", ".join(f"{k} {v}" for k, v in sorted(kinds.items()))
        print(f"{n:<8} {len(lat) / elapsed:<8.2f} {p50:<8.0f} {p99:<8.0f} {answers:<41} "
              f"{mb(status_kb(a.pid, 'VmHWM')):<9} {prober.take()}", flush=True)


def burst(a, page, prober, clients):
    """`clients` large bodies at once: the page, padded to 10-20 MB."""
    time.sleep(3)
    idle = status_kb(a.pid, "VmRSS")
    reset_peak(a.pid)
    prober.take()
    kinds, lock = {}, threading.Lock()

    # Built before the burst (one body per size), so that building them does
    # not hold up the /health probe in this process.
    bodies = {}
    for mib in range(10, 21):
        padded = page + b"\0" * ((mib << 20) * 3 // 4 - len(page))
        bodies[mib] = json.dumps({"image_base64": base64.b64encode(padded).decode()}).encode()

    def one(i):
        kind, _ = post(a.port, "/ocr", bodies[random.Random(i).randint(10, 20)])
        with lock:
            kinds[kind] = kinds.get(kind, 0) + 1

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status_kb(a.pid, "VmHWM")
    time.sleep(5)
    after = status_kb(a.pid, "VmRSS")
    answers = ", ".join(f"{k} {v}" for k, v in sorted(kinds.items()))
    print(f"burst of {clients} bodies of 10-20 MB: RSS idle before {mb(idle)}, peak {mb(peak)}, "
          f"idle 5 s after {mb(after)} ({(after - idle) / 1024:+.0f} MB); answers: {answers}; {prober.take()}",
          flush=True)


def slow(a, prober, count, seconds=30):
    """`count` connections trickling their headers, re-opened when cut."""
    socks = []
    prober.take()

    def opened():
        try:
            s = socket.create_connection(("127.0.0.1", a.port), timeout=5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n")
            return s
        except OSError:
            return None

    for _ in range(count):
        socks.append(opened())
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for i, s in enumerate(socks):
            try:
                if s is None:
                    raise OSError
                s.sendall(b"X-Slow: 1\r\n")
            except OSError:
                if s is not None:
                    s.close()
                socks[i] = opened()
        time.sleep(2)
    held = sum(1 for s in socks if s is not None)
    for s in socks:
        if s is not None:
            s.close()
    print(f"{count} slow connections ({held} open at the end), {seconds} s: {prober.take()}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=9000)
    ap.add_argument("--page", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--clients", default="1,4,16,64")
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--burst", type=int, default=0)
    ap.add_argument("--slow", type=int, default=0)
    a = ap.parse_args()
    page = open(a.page, "rb").read()
    body = json.dumps({"image_base64": base64.b64encode(page).decode()}).encode()

    prober = Prober(a.port)
    # Warm up: one page read, then the idle size.
    kind, x = post(a.port, "/ocr", body)
    time.sleep(2)
    print(f"warm-up page: {kind} in {x * 1000:.0f} ms; RSS idle {mb(status_kb(a.pid, 'VmRSS'))}", flush=True)
    if a.clients:
        load(a, body, prober)
    if a.burst:
        burst(a, page, prober, a.burst)
    if a.slow:
        slow(a, prober, a.slow)
    prober.stop.set()


if __name__ == "__main__":
    main()
