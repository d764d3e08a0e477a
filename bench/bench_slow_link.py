"""Uploads over a link slower than the recording: the local backend whose Flight server takes 0.2 s
per DoPut (in a child process), three 640x480 cameras logged at 30 fps for 60 s through a
TavemoSession (--seconds for a shorter run), then the episode end and the drain.

Figures:
  - peak RSS of this process while recording and draining, and its level before the recording
    (the queued uploads beyond `_SPOOL_MEMORY_BUDGET` go to the spool file, so the growth stays
    about the budget whatever the backlog);
  - log_robot_data caller time (median / p99 / max) under the backlog;
  - frames lost: frames logged minus frames whose data and images reached the server (0 expected
    while the spool disk lasts), beside what the server lacks (frames of which it holds no data or
    no images): the two agree;
  - the upload client's warnings (a spool file that cannot be written is reported once);
  - end-of-episode wait: how long end_episode() held the caller (bounded as a whole by the
    session's `_EPISODE_END_WAIT`, 10 s; it returns False while the frame data is still queued),
    and what it answered;
  - time to drain: from the end of the recording until every upload went out (one DoPut at a time,
    so about 2 * frames * 0.2 s: 12 minutes for the full 60 s).

With --slow-spool-ms N every write to the spool file takes N ms more (a slow SD card: the LD_PRELOAD
shim of the slow-spool test, tests/faults/slow_spool_shim.c, built with cc, delays pwrite on the
spool file); the figures then show whether the caller and a 100 Hz loop beside it wait on the disk
("loop period" line).

A full spool disk: run it with its temporary directory on a small file system, e.g. as root
    mkdir -p /tmp/tiny && mount -t tmpfs -o size=1m tmpfs /tmp/tiny
    TMPDIR=/tmp/tiny .venv/bin/python bench/bench_slow_link.py
    umount /tmp/tiny

Run: .venv/bin/python bench/bench_slow_link.py [--seconds 60] [--delay 0.2] [--fps 30] [--slow-spool-ms 0]
"""

import argparse
import logging
import multiprocessing as mp
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

W, H = 640, 480


def serve(port_queue, delay, counter, complete):
    from tavemo_local.backend import LocalBackend

    backend = LocalBackend().start()
    backend.flight.put_delay = delay
    port_queue.put((backend.http_url, backend.flight_url))
    while True:
        counter.value = len(backend.store)
        # frames of which the server holds both the data and the images
        held = {kind: {(b.episode_idx, b.frame_idx) for b in backend.batches(kind=kind)} for kind in ("data", "images")}
        complete.value = len(held["data"] & held["images"])
        time.sleep(0.2)


SHIM = pathlib.Path(__file__).resolve().parents[1] / "tests" / "faults" / "slow_spool_shim.c"


def with_slow_spool(ms):
    """Runs this script again with the pwrite shim preloaded (once)."""
    if os.environ.get("SLOW_SPOOL_MS") is not None:
        return
    build = pathlib.Path(tempfile.mkdtemp(prefix="slow-spool-"))
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(build / "shim.so"), str(SHIM), "-ldl"], check=True)
    env = {**os.environ, "SLOW_SPOOL_MS": str(ms), "LD_PRELOAD": str(build / "shim.so")}
    sys.exit(subprocess.run([sys.executable, *sys.argv], env=env).returncode)


def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--delay", type=float, default=0.2)
    ap.add_argument("--fps", type=float, default=30.0)
    ap.add_argument("--cameras", type=int, default=3)
    ap.add_argument("--slow-spool-ms", type=int, default=0)
    ap.add_argument("--budget-mib", type=int, default=None, help="the spool's memory budget (default: the module's)")
    args = ap.parse_args()
    if args.slow_spool_ms:
        with_slow_spool(args.slow_spool_ms)

    ctx = mp.get_context("spawn")
    ports = ctx.Queue()
    counter = ctx.Value("q", 0)
    complete = ctx.Value("q", 0)
    proc = ctx.Process(target=serve, args=(ports, args.delay, counter, complete), daemon=True)
    proc.start()
    http_url, flight_url = ports.get(timeout=60)

    import quorlix.config
    import quorlix.grpc_client as grpc_client
    from quorlix.session import TavemoSession

    class Warnings(logging.Handler):
        def __init__(self):
            super().__init__(logging.WARNING)
            self.lines = []

        def emit(self, record):
            self.lines.append(record.getMessage())

    warnings = Warnings()
    logging.getLogger("quorlix").addHandler(warnings)

    if args.budget_mib is not None:
        grpc_client._SPOOL_MEMORY_BUDGET = args.budget_mib << 20
    quorlix.config.TAVEMO_GRPC_SERVER = flight_url
    cams = [f"observation.images.cam_{k}" for k in range(args.cameras)]
    session = TavemoSession(camera_names=cams, server_url=http_url, user_id="bench", fps=int(args.fps))
    y, x = np.mgrid[0:H, 0:W]
    base = np.stack([x % 256, (2 * y) % 256, (x + y) % 256], axis=-1).astype(np.uint8)

    # a 100 Hz loop beside the caller, as a control loop shares the GIL with the uploads
    periods = []
    loop_stop = threading.Event()

    def control_loop():
        last = time.perf_counter()
        while not loop_stop.is_set():
            time.sleep(0.01)
            now = time.perf_counter()
            periods.append(now - last)
            last = now

    looper = threading.Thread(target=control_loop, daemon=True)
    looper.start()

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
        session.log_frame(obs, [0.0] * 6, episode_end=i == n - 1)
        calls.append(time.perf_counter() - t)
        del obs
    recorded = time.monotonic()
    peak_recording = peak[0]
    recording_periods = len(periods)
    counts = session.delivery_counts()
    print(f"recorded {n} frames in {recorded - start:.1f} s; pending at the end: {counts['pending']}")
    t = time.monotonic()
    ended = session.end_episode()
    end_wait = time.monotonic() - t
    why = "" if ended else f" ({session._episode_end_failure})"
    while session.delivery_counts()["pending"]:
        time.sleep(0.1)
    drained = time.monotonic()
    loop_stop.set()
    looper.join()
    ended_later = ended or session.end_episode()
    session.close(export=False)
    stop.set()
    sampler.join()
    counts = session.delivery_counts()
    during = {"recording": periods[:recording_periods], "the end and the drain": periods[recording_periods:]}
    q = statistics.quantiles(calls, n=100)
    budget = grpc_client._SPOOL_MEMORY_BUDGET / 2**20
    slow = f", spool writes {args.slow_spool_ms} ms slower" if args.slow_spool_ms else ""
    print(f"server delay {args.delay} s per DoPut, {args.cameras} cameras {W}x{H} at {args.fps:g} fps, "
          f"{args.seconds:g} s, memory budget {budget:.0f} MiB{slow}")
    print(f"RSS before {before / 1024:.0f} MiB, peak while recording {peak_recording / 1024:.0f} MiB, "
          f"peak overall {peak[0] / 1024:.0f} MiB (growth {(peak[0] - before) / 1024:.0f} MiB)")
    print(f"log_robot_data median {statistics.median(calls) * 1e6:.0f} us, p99 {q[98] * 1e6:.0f} us, "
          f"max {max(calls) * 1e6:.0f} us")
    for when, values in during.items():
        pq = statistics.quantiles(values, n=100)
        print(f"100 Hz loop period during {when}: median {statistics.median(values) * 1e3:.1f} ms, "
              f"p99 {pq[98] * 1e3:.1f} ms, max {max(values) * 1e3:.1f} ms")
    time.sleep(0.5)  # the server's count of complete frames is refreshed every 0.2 s
    print(f"frames lost: {counts['not_delivered'] + counts['pending']} of {counts['frames']} "
          f"({counts['not_delivered']} not delivered, {counts['pending']} pending; server received "
          f"{counter.value} batches of {2 * n}, lacks {n - complete.value} frames)")
    print(f"spool directory {tempfile.gettempdir()}; upload client warnings: {len(warnings.lines)}")
    for line in warnings.lines[:3]:
        print(f"  {line}")
    print(f"end-of-episode wait: {end_wait:.1f} s, answered {ended}{why}; ended after the drain: {ended_later}")
    print(f"time to drain after the recording: {drained - recorded:.1f} s")
    proc.terminate()


if __name__ == "__main__":
    main()
