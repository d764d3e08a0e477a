"""Many cameras at 30 fps with the operator watching: recorded rate, previews, upload latency.

    .venv/bin/python bench/bench_cameras.py --cameras 8                 # the browser receiving every preview
    .venv/bin/python bench/bench_cameras.py --cameras 16 --no-browser   # uploads only
    .venv/bin/python bench/bench_cameras.py --webcam --cameras 8        # webcam mode, the browser operating it
    .venv/bin/python bench/bench_cameras.py --cameras 4 8 16 --runs 2   # several cases, each run twice

Session cases: a `TavemoSession` in this process logs N 640x480 cameras at 30 fps as a recording
loop does (per frame `update_frame` for every camera, then `log_frame` with all the images), paced
on deadlines k / 30 s, for `--seconds`. Webcam case: `quorlix webcam`'s capture (`webcam_capture`)
with N synthetic cameras that deliver 30 fps each, operated through the page (sign-in, camera
choice, one episode, end of the session).

Around the robot side, each in a process of its own: the local backend (HTTP API and Arrow Flight
server), which notes when each batch arrives; headless Chromium showing the operator page, which
receives and decodes every camera's video (the browser runs in a network namespace that has only
loopback, so the benchmark re-runs itself under `unshare -n` as root); and the control, a plain
Python loop paced at 120 Hz (sleeping, then spinning to its deadline), whose period error shows how
busy the machine was during the run.

Printed per run, with the load average: the recorded rate (frames logged per second, and deadlines
missed by more than a frame period), every preview's decoded rate in the browser (min / median /
max over the tracks, over the recording), the upload latency (from `log_frame` to the server holding
both batches of the frame; median of the first and of the last tenth of the frames, and the worst
of the last tenth), frames not delivered, the robot process's processor use (cores, and CPU per
camera-frame), and the control loop's period error (p99, max).

The aims on an 8-core machine: 8 cameras with the browser: 30.00 fps recorded, every preview at
29 fps or more, the last tenth's latency under 1 s, nothing undelivered; 16 cameras without the
browser: latency under 1 s; webcam mode with 8 cameras: 30 fps recorded.
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing as mp
import os
import pathlib
import resource
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

FPS = 30
WIDTH, HEIGHT = 640, 480
USER = "bench"
INSIDE_NETNS = "QUORLIX_BENCH_NETNS"
ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_average() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def reexec_in_loopback_namespace() -> str:
    """Runs this benchmark again inside a network namespace that has only loopback (as root), as
    the browser tests run. Returns only when that cannot be done, with the reason."""
    import shutil
    import subprocess

    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "the browser runs in a loopback-only network namespace: run as root, or with --no-browser"
    probe = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make a loopback-only network namespace: {probe.stderr.strip()}"
    os.environ[INSIDE_NETNS] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                          sys.executable, *sys.argv])


# -- the control: a plain paced loop in a process of its own ----------------------------------------


def control_main(conn, rate_hz: float) -> None:
    """Runs a plain Python loop at `rate_hz` (sleep to 1.5 ms before the deadline, then spin) until
    told to stop; answers with the (time, period error) of every step."""
    interval = 1.0 / rate_hz
    steps = []
    stop = threading.Event()
    threading.Thread(target=lambda: (conn.recv(), stop.set()), daemon=True).start()
    last = time.perf_counter()
    deadline = last + interval
    while not stop.is_set():
        left = deadline - time.perf_counter()
        if left > 0.0015:
            time.sleep(left - 0.0015)
        while time.perf_counter() < deadline:
            pass
        now = time.perf_counter()
        steps.append((time.monotonic(), now - last - interval))
        last = now
        deadline += interval
        if now > deadline:  # an overrun: the schedule starts again from now
            deadline = now + interval
    conn.send(steps)


def control_figures(steps, since: float, until: float) -> dict:
    errors = sorted(abs(e) * 1e3 for t, e in steps if since <= t <= until)
    if not errors:
        return {"p99_ms": float("nan"), "max_ms": float("nan")}
    return {"p99_ms": errors[int(0.99 * (len(errors) - 1))], "max_ms": errors[-1]}


# -- the backend and the operator's browser, in a process of their own -------------------------------


def operator_main(conn, browser: bool) -> None:
    """The local backend, noting each batch's arrival (not keeping the batches), and when asked the
    operator page in headless Chromium. Serves the parent's requests until "stop"."""
    from tavemo_local import LocalBackend
    from tavemo_local.flight import BatchStore, ReceivedBatch

    class ArrivalStore(BatchStore):
        def __init__(self, on_batch):
            super().__init__(on_batch)
            self.arrivals = []

        def add(self, batch, peer=""):
            item = ReceivedBatch.from_batch(0, batch, peer)
            with self._cond:
                self.arrivals.append((item.batch_type, item.episode_idx, item.frame_idx, item.received_at))
                if self._on_batch is not None:
                    self._on_batch(item)
            return item

    backend = LocalBackend(user_name=USER)
    store = backend.store = ArrivalStore(backend._on_batch)
    backend.start()
    conn.send((backend.http_url, backend.flight_url))

    async def serve():
        page = chromium = None
        loop = asyncio.get_running_loop()
        try:
            if browser:
                from tavemo_local.chromium import Chromium
                from tavemo_local.operator import OperatorPage

                chromium = await Chromium().start()
                page = OperatorPage(chromium, timeout=120)
            while True:
                request, *args = await loop.run_in_executor(None, conn.recv)
                if request == "stop":
                    return
                try:
                    if request == "arrivals":
                        with store._cond:
                            reply = list(store.arrivals)
                    elif request == "count":
                        reply = len(store.arrivals)
                    elif request == "open":  # the page (or a sign-in address leading to it), until connected
                        await page.open(args[0])
                        await page.wait_connected()
                        reply = True
                    elif request == "stats":
                        reply = (time.monotonic(), await page.video_stats())
                    elif request == "operate":  # webcam mode: camera choice, one episode, the end
                        await page.choose_cameras()
                        await page.start_episode(1)
                        reply = time.monotonic()
                    elif request == "end":
                        await page.end_session()
                        reply = True
                    else:
                        reply = RuntimeError(f"unknown request {request!r}")
                except Exception as e:  # told to the parent, which reports it
                    reply = e
                conn.send(reply)
        finally:
            if chromium is not None:
                await chromium.close()

    try:
        asyncio.run(serve())
    finally:
        backend.stop()


class Operator:
    """The parent's side of the backend process."""

    def __init__(self, ctx, browser: bool):
        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=operator_main, args=(child, browser), daemon=True)
        self.proc.start()
        self.http_url, self.flight_url = self.conn.recv()

    def ask(self, *request):
        self.conn.send(request)
        reply = self.conn.recv()
        if isinstance(reply, Exception):
            raise reply
        return reply

    def close(self):
        try:
            self.conn.send(("stop",))
        except OSError:
            pass
        self.proc.join(30)
        if self.proc.is_alive():
            self.proc.kill()


# -- figures ---------------------------------------------------------------------------------------


def preview_rates(before, after) -> list[float]:
    (t0, s0), (t1, s1) = before, after
    return sorted((s1[k]["framesDecoded"] - s0.get(k, {}).get("framesDecoded", 0)) / (t1 - t0) for k in s1)


def upload_figures(log_times: list[float], arrivals, episode: int = 0) -> dict:
    """Per frame: from its log_frame to the server holding both of its batches."""
    got = {}
    for kind, ep, frame, at in arrivals:
        if ep == episode and frame is not None and frame < len(log_times):
            got.setdefault(frame, {})[kind] = at
    latencies = [max(got[i].values()) - t if len(got.get(i, {})) == 2 else None for i, t in enumerate(log_times)]
    done = [x for x in latencies if x is not None]
    tenth = max(1, len(latencies) // 10)
    first = [x for x in latencies[:tenth] if x is not None]
    last = [x for x in latencies[-tenth:] if x is not None]
    return {
        "undelivered": len(latencies) - len(done),
        "first_median_s": statistics.median(first) if first else float("nan"),
        "last_median_s": statistics.median(last) if last else float("nan"),
        "last_max_s": max(last) if last else float("nan"),
    }


def camera_frames(n_cameras: int, count: int = 6, seed: int = 1) -> list[list[np.ndarray]]:
    """Camera-like 640x480 RGB frames: smoothed noise on a gradient that moves by a few pixels per
    frame, with fresh sensor noise in each frame; `count` frames per camera, shown in turn."""
    import cv2

    rng = np.random.default_rng(seed)
    cameras = []
    for _ in range(n_cameras):
        base = cv2.GaussianBlur(rng.integers(0, 256, (HEIGHT, WIDTH + 64, 3), dtype=np.uint8), (0, 0), 2.0)
        ramp = np.linspace(0, 80, WIDTH + 64, dtype=np.float32)[None, :, None]
        base = np.clip(base.astype(np.float32) * 0.7 + ramp, 0, 255)
        frames = []
        for i in range(count):
            shifted = base[:, 4 * i: 4 * i + WIDTH] + rng.normal(0, 2.0, (HEIGHT, WIDTH, 3))
            frames.append(np.clip(shifted, 0, 255).astype(np.uint8))
        cameras.append(frames)
    return cameras


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def thread_cpu() -> dict:
    """CPU seconds used so far by each live thread of this process: {native id: (seconds, comm)}."""
    ticks = os.sysconf("SC_CLK_TCK")
    result = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/self/task/{tid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        result[int(tid)] = ((int(fields[11]) + int(fields[12])) / ticks, comm)
    return result


def thread_kind(name: str, comm: str) -> str:
    if name == "MainThread":
        return "main (frames)"
    if name.startswith("asyncio_"):
        return "event loop's executor"
    if name.startswith("ThreadPoolExecutor"):
        return "upload workers"
    if name.startswith("quorlix-webcam"):
        return "camera readers"
    if name:
        return "session event loop" if name.startswith("Thread-") else "other Python: " + name.rstrip("0123456789-_ ")
    return "native: " + comm.rstrip("0123456789-_")  # threads of the libraries (gRPC, encoders, ...)


def cpu_by_kind(before: dict, after: dict, seconds: float) -> dict:
    """% of one core used by each kind of thread between two `thread_cpu` readings."""
    names = {t.native_id: t.name for t in threading.enumerate()}
    shares: dict = {}
    for tid, (cpu, comm) in after.items():
        kind = thread_kind(names.get(tid, ""), comm)
        shares[kind] = shares.get(kind, 0.0) + (cpu - before.get(tid, (0.0, comm))[0]) / seconds * 100
    return dict(sorted(shares.items(), key=lambda kv: -kv[1]))


# -- the session case --------------------------------------------------------------------------------


def session_run(ctx, n_cameras: int, browser: bool, seconds: float) -> dict:
    import quorlix.config as config
    from quorlix.session import TavemoSession

    frames = camera_frames(n_cameras)
    keys = [f"observation.images.cam_{i}" for i in range(n_cameras)]
    operator = Operator(ctx, browser)
    control_conn, child = ctx.Pipe()
    control = ctx.Process(target=control_main, args=(child, 120.0), daemon=True)
    control.start()
    session = None
    try:
        config.TAVEMO_GRPC_SERVER = operator.flight_url
        session = TavemoSession(camera_names=keys, repo_id="bench", robot_type="bench", fps=FPS,
                                server_url=operator.http_url, user_id=USER)
        if browser:
            opened = threading.Thread(target=operator.ask, args=("open", f"{operator.http_url}/tavemo?userId={USER}"))
            opened.start()
            if not session.connect(timeout=60.0):
                raise RuntimeError("the browser did not connect")
            opened.join(120)
        state = np.linspace(-1, 1, 6, dtype=np.float32)
        action = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]

        def step(k: int, log: bool):
            images = [frames[c][k % len(frames[c])] for c in range(n_cameras)]
            for key, image in zip(keys, images):
                session.update_frame(key, image)
            if log:
                obs = dict(zip(keys, images))
                obs["state"] = state
                obs["timestamp"] = k / FPS
                session.log_frame(obs, action)

        def paced(n: int, log: bool, times: list):
            t0 = time.perf_counter()
            for k in range(n):
                delay = t0 + k / FPS - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                times.append((time.monotonic(), time.perf_counter() - (t0 + k / FPS)))
                step(k, log)

        paced(2 * FPS, False, [])  # the previews settle (the encoders' first frames, the browser's decoders)
        stats_before = operator.ask("stats") if browser else None
        cpu0, wall0, threads0 = cpu_seconds(), time.monotonic(), thread_cpu()
        times: list = []
        paced(int(seconds * FPS), True, times)
        cpu1, wall1, threads1 = cpu_seconds(), time.monotonic(), thread_cpu()
        kinds = cpu_by_kind(threads0, threads1, wall1 - wall0)
        stats_after = operator.ask("stats") if browser else None
        log_times = [t for t, _ in times]
        expected = 2 * len(log_times)
        deadline = time.monotonic() + 120
        while operator.ask("count") < expected and time.monotonic() < deadline:
            time.sleep(0.2)
        arrivals = operator.ask("arrivals")
        counts = session.delivery_counts()
        control_conn.send("stop")
        steps = control_conn.recv()
    finally:
        if session is not None:
            session.close(export=False)
        operator.close()
        if control.is_alive():
            control.kill()
    span = log_times[-1] - log_times[0]
    result = {
        "recorded_fps": (len(log_times) - 1) / span,
        "late_frames": sum(1 for _, lateness in times if lateness > 1.0 / FPS),
        "previews": preview_rates(stats_before, stats_after) if browser else [],
        "cores": (cpu1 - cpu0) / (wall1 - wall0),
        "cpu_per_camera_frame_ms": (cpu1 - cpu0) / (len(log_times) * n_cameras) * 1e3,
        "not_delivered": counts["not_delivered"],
        "control": control_figures(steps, wall0, wall1),
        "threads": kinds,
    }
    result.update(upload_figures(log_times, arrivals))
    return result


# -- the webcam case ---------------------------------------------------------------------------------


def webcam_run(ctx, n_cameras: int, seconds: float) -> dict:
    import importlib.util
    import webbrowser

    import aioice.ice

    import quorlix.config as config
    import quorlix.webcam as webcam
    from servo_sim import write_synthetic_video

    spec = importlib.util.spec_from_file_location("synthetic_camera", ROOT / "tests" / "webcam" / "synthetic_camera.py")
    synthetic = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(synthetic)
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

    operator = Operator(ctx, True)
    control_conn, child = ctx.Pipe()
    control = ctx.Process(target=control_main, args=(child, 120.0), daemon=True)
    control.start()
    sessions = []

    class Session(webcam.TavemoSession):
        def __init__(self, *a, **kw):
            self.log_times, self.stamps = [], []
            super().__init__(*a, **kw)
            sessions.append(self)

        def log_frame(self, observation, action, episode_end=False):
            if not episode_end:
                self.log_times.append(time.monotonic())
                self.stamps.append(observation["timestamp"])
            return super().log_frame(observation, action, episode_end)

    figures = {}

    def operate(url):
        try:
            operator.ask("open", url)
            started = operator.ask("operate")
            time.sleep(2.0)  # the previews settle
            figures["before"] = (operator.ask("stats"), cpu_seconds(), time.monotonic())
            figures["threads0"] = thread_cpu()
            time.sleep(seconds)
            figures["after"] = (operator.ask("stats"), cpu_seconds(), time.monotonic())
            figures["threads1"] = thread_cpu()
            figures["started"] = started
            operator.ask("end")
        except Exception as e:
            figures["error"] = e

    try:
        with tempfile.TemporaryDirectory() as tmp:
            config.TAVEMO_HTTP_SERVER = config.PLESSA_URL = operator.http_url
            config.TAVEMO_GRPC_SERVER = operator.flight_url
            config.HF_LEROBOT_HOME = tmp
            videos = {i: write_synthetic_video(pathlib.Path(tmp) / f"cam{i}.avi", WIDTH, HEIGHT, fps=FPS, seconds=2)
                      for i in range(n_cameras)}
            webcam.cv2 = synthetic.camera_module(videos, fps=FPS)
            webcam.TavemoSession = Session
            webbrowser.open = lambda url, *a, **k: threading.Thread(target=operate, args=(url,), daemon=True).start() or True
            cameras = {f"cam_{i}": {"type": "opencv", "index_or_path": i, "width": WIDTH, "height": HEIGHT, "fps": FPS}
                       for i in range(n_cameras)}
            webcam.webcam_capture(cameras)
        if "error" in figures:
            raise figures["error"]
        deadline = time.monotonic() + 120
        session = sessions[0]
        while operator.ask("count") < 2 * len(session.log_times) and time.monotonic() < deadline:
            time.sleep(0.2)
        arrivals = operator.ask("arrivals")
        control_conn.send("stop")
        steps = control_conn.recv()
    finally:
        operator.close()
        if control.is_alive():
            control.kill()
    (stats0, cpu0, wall0), (stats1, cpu1, wall1) = figures["before"], figures["after"]
    window = [(t, s) for t, s in zip(session.log_times, session.stamps) if wall0 <= t <= wall1]
    stamps = [s for _, s in window]
    slots = [round(s * FPS) for s in stamps]
    result = {
        "recorded_fps": (len(stamps) - 1) / (stamps[-1] - stamps[0]),
        "late_frames": sum(b - a - 1 for a, b in zip(slots, slots[1:])),
        "previews": preview_rates(stats0, stats1),
        "cores": (cpu1 - cpu0) / (wall1 - wall0),
        "cpu_per_camera_frame_ms": (cpu1 - cpu0) / (max(1, len(window)) * n_cameras) * 1e3,
        "not_delivered": session.delivery_counts()["not_delivered"],
        "control": control_figures(steps, wall0, wall1),
        "threads": cpu_by_kind(figures["threads0"], figures["threads1"], wall1 - wall0),
    }
    result.update(upload_figures(session.log_times, arrivals))
    return result


# -- output ------------------------------------------------------------------------------------------


def show(label: str, r: dict, load: str, show_threads: bool) -> None:
    previews = r["previews"]
    shown = (f"previews {min(previews):.1f}/{statistics.median(previews):.1f}/{max(previews):.1f} fps (min/median/max)"
             if previews else "no browser")
    print(f"{label}: recorded {r['recorded_fps']:.2f} fps ({r['late_frames']} late or skipped); {shown}; "
          f"upload latency first tenth {r['first_median_s'] * 1e3:.0f} ms, last tenth {r['last_median_s'] * 1e3:.0f} ms "
          f"(worst {r['last_max_s'] * 1e3:.0f} ms); not delivered {r['undelivered']} at the server, "
          f"{r['not_delivered']} counted; {r['cores']:.2f} cores, {r['cpu_per_camera_frame_ms']:.2f} ms CPU per "
          f"camera-frame; control loop p99 {r['control']['p99_ms']:.2f} ms, max {r['control']['max_ms']:.2f} ms; "
          f"load {load}", flush=True)
    if show_threads:
        print("  CPU by thread (% of a core): " + ", ".join(f"{k} {v:.0f}" for k, v in r["threads"].items() if v >= 0.5),
              flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cameras", type=int, nargs="+", default=[8], help="camera counts (default: 8)")
    parser.add_argument("--no-browser", action="store_true", help="no browser: the uploads only")
    parser.add_argument("--webcam", action="store_true", help="webcam mode (always with the browser)")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each recording (default: 20)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--threads", action="store_true", help="also print the CPU used by each kind of thread")
    args = parser.parse_args()
    browser = args.webcam or not args.no_browser
    if browser and not os.environ.get(INSIDE_NETNS):
        problem = reexec_in_loopback_namespace()  # returns only when it cannot
        sys.exit(problem)

    import logging

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s: %(message)s")
    import aioice.ice

    import quorlix.webrtc_streamer as ws

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    ws.STUN_HOST = ws.TURN_HOST = "x" * 64 + ".invalid"  # no outside server
    ctx = mp.get_context("spawn")
    mode = "webcam" if args.webcam else ("browser" if browser else "no browser")
    print(f"{WIDTH}x{HEIGHT} at {FPS} fps, {args.seconds:.0f} s per run, {os.cpu_count()} processors", flush=True)
    for run in range(args.runs):
        for n in args.cameras:
            label = f"{n} cameras, {mode}" + (f", run {run + 1}" if args.runs > 1 else "")
            print(f"[{label}] (load {load_average()})...", flush=True)
            try:
                r = webcam_run(ctx, n, args.seconds) if args.webcam else session_run(ctx, n, browser, args.seconds)
            except Exception as e:  # a failed run is reported; the others go on
                print(f"[{label}] failed: {type(e).__name__}: {e}", flush=True)
                continue
            show(label, r, load_average(), args.threads)


if __name__ == "__main__":
    main()
