"""Uploads over a link slower than the recording: a Flight server that takes 0.2 s per DoPut (in a
child process), three 640x480 cameras logged at 30 fps for 60 s (--seconds for a shorter run).

Figures:
  - peak RSS of this process while recording and draining, and its level before the recording
    (the queued uploads beyond `_SPOOL_MEMORY_BUDGET` go to the spool file, so the growth stays
    about the budget whatever the backlog);
  - log_robot_data caller time (median / p99 / max) under the backlog;
  - frames lost: frames logged minus frames whose data and images reached the server (0 expected);
  - time to drain: from the end of the recording until every upload went out (one DoPut at a time,
    so about 2 * frames * 0.2 s: 12 minutes for the full 60 s).

Run: .venv/bin/python bench/bench_slow_link.py [--seconds 60] [--delay 0.2] [--fps 30]
"""

import argparse
import multiprocessing as mp
import statistics
import threading
import time

import numpy as np

W, H = 640, 480


def serve(port_queue, delay, counter):
    from tavemo_local.flight import LocalFlightServer

    class Slow(LocalFlightServer):
        def do_put(self, context, descriptor, reader, writer):
            time.sleep(delay)
            for chunk in reader:
                if chunk.data is not None:
                    with counter.get_lock():
                        counter.value += 1

    server = Slow()
    port_queue.put(server.port)
    server.serve()


def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--delay", type=float, default=0.2)
    ap.add_argument("--fps", type=float, default=30.0)
    ap.add_argument("--cameras", type=int, default=3)
    args = ap.parse_args()

    ctx = mp.get_context("spawn")
    ports = ctx.Queue()
    counter = ctx.Value("q", 0)
    proc = ctx.Process(target=serve, args=(ports, args.delay, counter), daemon=True)
    proc.start()
    port = ports.get(timeout=30)

    import quorlix.grpc_client as grpc_client

    client = grpc_client.TavemoGrpcClient(f"127.0.0.1:{port}", "bench")
    cams = [f"observation.images.cam_{k}" for k in range(args.cameras)]
    y, x = np.mgrid[0:H, 0:W]
    base = np.stack([x % 256, (2 * y) % 256, (x + y) % 256], axis=-1).astype(np.uint8)

    peak = [rss_kib()]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib())
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    before = rss_kib()
    n = int(args.seconds * args.fps)
    calls = []
    start = time.monotonic()
    for i in range(n):
        due = start + i / args.fps
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        obs = {c: np.roll(base, i + 7 * k, axis=1) for k, c in enumerate(cams)}
        obs["state"] = np.zeros(6, np.float32)
        obs["timestamp"] = i / args.fps
        t = time.perf_counter()
        client.log_robot_data(0, i, obs, [0.0] * 6, episode_end=i == n - 1, fps=args.fps)
        calls.append(time.perf_counter() - t)
        del obs
    recorded = time.monotonic()
    peak_recording = peak[0]
    counts = client.delivery_counts()
    print(f"recorded {n} frames in {recorded - start:.1f} s; pending at the end: {counts['pending']}")
    while client.delivery_counts()["pending"]:
        time.sleep(0.1)
    drained = time.monotonic()
    client.shutdown()
    stop.set()
    sampler.join()
    counts = client.delivery_counts()
    q = statistics.quantiles(calls, n=100)
    budget = grpc_client._SPOOL_MEMORY_BUDGET / 2**20
    print(f"server delay {args.delay} s per DoPut, {args.cameras} cameras {W}x{H} at {args.fps:g} fps, "
          f"{args.seconds:g} s, memory budget {budget:.0f} MiB")
    print(f"RSS before {before / 1024:.0f} MiB, peak while recording {peak_recording / 1024:.0f} MiB, "
          f"peak overall {peak[0] / 1024:.0f} MiB (growth {(peak[0] - before) / 1024:.0f} MiB)")
    print(f"log_robot_data median {statistics.median(calls) * 1e6:.0f} us, p99 {q[98] * 1e6:.0f} us, "
          f"max {max(calls) * 1e6:.0f} us")
    print(f"frames lost: {counts['not_delivered'] + counts['pending']} of {counts['frames']} "
          f"(server received {counter.value} batches of {2 * n})")
    print(f"time to drain after the recording: {drained - recorded:.1f} s")
    proc.terminate()


if __name__ == "__main__":
    main()
