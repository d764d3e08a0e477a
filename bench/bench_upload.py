"""Upload path throughput: TavemoGrpcClient against the local Flight server on loopback, next to a
plain-Python client doing the same per-frame work, for 1 and 3 cameras of 640x480 RGB frames.
TavemoGrpcClient does each upload's grayscale conversion, JPEG encoding, Arrow batch and DoPut
natively with the GIL released; the reference calls OpenCV and pyarrow from Python.

For each client, camera count and caller behaviour, frames are logged and the figures are:
  - fps: frames per second from the first log_robot_data call until the server has received all
    2*N batches (counted on the server side), and the time per frame against the floor;
  - log median / p99 / max: time of one log_robot_data call on the caller's thread.
Three caller behaviours are measured (and, with --modes cpu, the processor cost):
  - "idle": N frames logged back to back, then the caller sleeps while the uploads run;
  - "spin": the same, then the caller runs a Python busy-wait loop, as the teleoperation loop
    does between control steps, so it wants the GIL all the time;
  - "paced": frames logged at 30 fps with the caller sleeping between frames, as the control loop
    logs (1,800 frames by default: one minute); the figure that matters here is the caller's cost.
The floor is the work no client can avoid, measured in the same run on the same frames: per
camera the grayscale conversion and the two scores, one JPEG encoding at quality 95 (colour
conversion and imencode), plus two DoPut round trips of an empty one-row batch.

"cpu" measures the processor time of the whole process (every thread: the caller, the workers,
the encoder threads, gRPC's) per camera-frame over a paced run at 30 fps, against the serial floor:
the floor's work (below) for the same frames done one step after the other on the caller's thread
at the same pace, OpenCV without its worker threads. It alternates the two for --rounds rounds and
prints the medians, their ratio, and the voluntary context switches per frame of each.

The Flight server runs in a child process, so that its own Python handler does not compete for
this process's GIL; it counts the batches it receives in shared memory.

Run: .venv/bin/python bench/bench_upload.py [--frames N] [--paced-frames N] [--cameras 1 3]
     [--modes idle spin paced cpu] [--rounds N]
     .venv/bin/python bench/bench_upload.py --cameras 3 --modes paced cpu   # the caller's p99, CPU against the floor
"""

import argparse
import multiprocessing as mp
import os
import resource
import statistics
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
import pyarrow as pa
import pyarrow.flight as flight
from morvath.scores import calculate_blur_score, calculate_exposure_score
from tavemo_local.flight import LocalFlightServer

from quorlix.grpc_client import TavemoGrpcClient

JPEG_QUALITY = 95
IMAGE_MARK = "observation.images."


class ReferenceClient:
    """The same per-frame work in plain Python: two single-worker pools, one shared lock, the
    image throttle, the same columns and JPEG quality, one DoPut per batch."""

    def __init__(self, server_url, user_id="default"):
        self.client = flight.FlightClient(server_url)
        self.user_id = user_id
        self.repo_id = None
        self.MAX_PENDING_DATA_FUTURES = 20
        self.PRUNE_PENDING_DATA_FUTURES_THRESHOLD = 5
        self._write_lock = threading.Lock()
        self._send_data_executor = ThreadPoolExecutor(max_workers=1)
        self._send_images_executor = ThreadPoolExecutor(max_workers=1)
        self._pending_data_futures = []
        self._pending_images_futures = []

    def _score_frame(self, observation):
        scores = {}
        for key, value in observation.items():
            if IMAGE_MARK in key and isinstance(value, np.ndarray):
                gray = cv2.cvtColor(value, cv2.COLOR_RGB2GRAY)
                scores[key] = {
                    "blur_score": calculate_blur_score(gray),
                    "exposure_score": calculate_exposure_score(gray),
                }
        return scores

    def _observation_to_arrow(self, batch_type, episode_idx, frame_idx, observation, action,
                              episode_end=False, fps=None, robot_type=None, frame_scores=None,
                              include_images=True):
        cols = {
            "batch_type": pa.array([batch_type], type=pa.string()),
            "episode_idx": pa.array([episode_idx], type=pa.int64()),
            "frame_idx": pa.array([frame_idx], type=pa.int64()),
        }
        if "timestamp" in observation:
            cols["timestamp"] = pa.array([observation["timestamp"]], type=pa.float64())
        if isinstance(action, list) and len(action) > 0:
            cols["action"] = pa.array([action])
        cols["episode_end"] = pa.array([episode_end], type=pa.bool_())
        cols["user_id"] = pa.array([self.user_id], type=pa.string())
        cols["repo_id"] = pa.array([self.repo_id], type=pa.string())
        if fps is not None:
            cols["fps"] = pa.array([fps], type=pa.float64())
        if robot_type is not None:
            cols["robot_type"] = pa.array([robot_type], type=pa.string())
        if frame_scores is not None:
            for key, scores in frame_scores.items():
                for name, value in scores.items():
                    cols[f"frame_scores:{key}:{name}"] = pa.array([value], type=pa.float64())
        if include_images:
            for key, value in observation.items():
                if IMAGE_MARK in key and isinstance(value, np.ndarray):
                    bgr = cv2.cvtColor(value, cv2.COLOR_RGB2BGR)
                    ok, buf = cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
                    if ok:
                        cols[key] = pa.array([buf.tobytes()], type=pa.binary())
        cols["state"] = pa.array([observation["state"].tolist()])
        return pa.RecordBatch.from_arrays(list(cols.values()), names=list(cols.keys()))

    def _put(self, batch):
        descriptor = flight.FlightDescriptor.for_path("robot_data")
        writer, _ = self.client.do_put(descriptor, batch.schema,
                                       options=flight.FlightCallOptions(timeout=10.0))
        writer.write_batch(batch)
        writer.close()

    def _send_data(self, episode_idx, frame_idx, observation, action, episode_end=False, fps=None,
                   robot_type=None):
        with self._write_lock:
            try:
                scores = self._score_frame(observation)
                batch = self._observation_to_arrow("data", episode_idx, frame_idx, observation=observation,
                                                   action=action, episode_end=episode_end, fps=fps,
                                                   robot_type=robot_type, frame_scores=scores,
                                                   include_images=False)
                self._put(batch)
                return True
            except Exception as e:
                print(f"Error sending metadata: {e}")
                return False

    def _send_images(self, episode_idx, frame_idx, observation, action, episode_end=False, fps=None,
                     robot_type=None):
        if len(self._pending_data_futures) > self.MAX_PENDING_DATA_FUTURES:
            while len(self._pending_data_futures) > self.PRUNE_PENDING_DATA_FUTURES_THRESHOLD:
                self._pending_data_futures = [f for f in self._pending_data_futures if not f.done()]
                time.sleep(0.1)
        with self._write_lock:
            try:
                batch = self._observation_to_arrow("images", episode_idx, frame_idx, observation=observation,
                                                   action=action, episode_end=episode_end, fps=fps,
                                                   robot_type=robot_type, include_images=True)
                self._put(batch)
                return True
            except Exception as e:
                print(f"Error sending data: {e}")
                return False

    def log_robot_data(self, episode_idx, frame_idx, observation, action, episode_end=False, fps=None,
                       robot_type=None):
        self._pending_data_futures = [f for f in self._pending_data_futures if not f.done()]
        self._pending_images_futures = [f for f in self._pending_images_futures if not f.done()]
        kwargs = dict(episode_idx=episode_idx, frame_idx=frame_idx, observation=observation, action=action,
                      episode_end=episode_end, fps=fps if episode_end else None,
                      robot_type=robot_type if episode_end else None)
        data = self._send_data_executor.submit(self._send_data, **kwargs)
        images = self._send_images_executor.submit(self._send_images, **kwargs)
        self._pending_data_futures.append(data)
        self._pending_images_futures.append(images)

    def shutdown(self):
        self._send_data_executor.shutdown(wait=True)
        self._send_images_executor.shutdown(wait=True)


def camera_frames(n_cameras, seed=1):
    """Camera-like 640x480 RGB frames: smoothed noise plus a gradient (JPEG size near a real scene)."""
    rng = np.random.default_rng(seed)
    frames = []
    for _ in range(n_cameras):
        noise = rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8)
        img = cv2.GaussianBlur(noise, (0, 0), 2.0)
        ramp = np.linspace(0, 80, 640, dtype=np.float32)[None, :, None]
        frames.append(np.clip(img.astype(np.float32) * 0.7 + ramp, 0, 255).astype(np.uint8))
    return frames


def serve(port_out, received, stop):
    """Child process: the local Flight server, counting received batches in `received`."""
    from tavemo_local.flight import BatchStore

    def count(_item):
        with received.get_lock():
            received.value += 1

    server = LocalFlightServer("127.0.0.1", 0, BatchStore(on_batch=count))
    port_out.put(server.port)
    stop.wait()
    server.shutdown()


class ServerCount:
    def __init__(self, received):
        self.received = received

    def clear(self):
        with self.received.get_lock():
            self.received.value = 0

    def __len__(self):
        return self.received.value

    def wait_for(self, count, timeout):
        deadline = time.monotonic() + timeout
        while self.received.value < count:
            if time.monotonic() > deadline:
                raise TimeoutError("uploads did not arrive")
            time.sleep(0.0005)


def run_once(make_client, store, frames, n_frames, mode, fps=30.0):
    store.clear()
    client = make_client()
    keys = [f"observation.images.cam_{i}" for i in range(len(frames))]
    state = np.linspace(-1, 1, 6, dtype=np.float32)
    action = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
    log_times = []
    t0 = time.perf_counter()
    for i in range(n_frames):
        if mode == "paced":
            delay = t0 + i / fps - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
        obs = dict(zip(keys, frames))
        obs["state"] = state
        obs["timestamp"] = i / 30.0
        t = time.perf_counter()
        client.log_robot_data(0, i, obs, action)
        log_times.append(time.perf_counter() - t)
    want = 2 * n_frames
    deadline = time.monotonic() + 600
    if mode == "spin":
        while len(store) < want:  # a Python busy-wait, like the control loop's pacing
            if time.monotonic() > deadline:
                raise TimeoutError("uploads did not arrive")
    else:
        store.wait_for(want, timeout=600)
    elapsed = time.perf_counter() - t0
    client.shutdown()
    log_times.sort()
    return {
        "fps": n_frames / elapsed,
        "log_median_us": statistics.median(log_times) * 1e6,
        "log_p99_us": log_times[min(len(log_times) - 1, int(0.99 * len(log_times)))] * 1e6,
        "log_max_us": log_times[-1] * 1e6,
    }


def paced_call_floor_us(n_frames, fps=30.0):
    """Median, p99 and max of an almost empty call (appending to a list and clearing it) made
    after the same sleep as the paced runs: what a call costs on this machine just after the
    caller's thread wakes up, before any upload work."""
    items, times = [], []
    t0 = time.perf_counter()
    for i in range(n_frames):
        delay = t0 + i / fps - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        t = time.perf_counter()
        items.append(i)
        items.clear()
        times.append(time.perf_counter() - t)
    times.sort()
    return (statistics.median(times) * 1e6, times[int(0.99 * len(times))] * 1e6, times[-1] * 1e6)


def median_ms(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3


def floor_ms(frames, url, repeats=50):
    """Median times of the unavoidable per-frame work, each part alone, and their sum."""
    params = [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY]

    def scores():
        for img in frames:
            gray = cv2.cvtColor(img, cv2.COLOR_RGB2GRAY)
            calculate_blur_score(gray)
            calculate_exposure_score(gray)

    def jpeg():
        for img in frames:
            cv2.imencode(".jpg", cv2.cvtColor(img, cv2.COLOR_RGB2BGR), params)

    client = flight.FlightClient(url)
    empty = pa.RecordBatch.from_pydict({"batch_type": ["floor"]})
    descriptor = flight.FlightDescriptor.for_path("robot_data")

    def two_puts():
        for _ in range(2):
            writer, _ = client.do_put(descriptor, empty.schema)
            writer.write_batch(empty)
            writer.close()

    parts = {"gray+scores": median_ms(scores, repeats), "jpeg": median_ms(jpeg, repeats),
             "2 DoPut": median_ms(two_puts, repeats)}
    client.close()
    return parts, sum(parts.values())


def process_usage():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw


def serial_floor_run(url, frames, n_frames, fps=30.0):
    """The floor's work (see floor_ms) for every frame on the caller's thread, one step after the
    other, paced at `fps`."""
    params = [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY]
    client = flight.FlightClient(url)
    empty = pa.RecordBatch.from_pydict({"batch_type": ["floor"]})
    descriptor = flight.FlightDescriptor.for_path("robot_data")
    t0 = time.perf_counter()
    for i in range(n_frames):
        delay = t0 + i / fps - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        for img in frames:
            gray = cv2.cvtColor(img, cv2.COLOR_RGB2GRAY)
            calculate_blur_score(gray)
            calculate_exposure_score(gray)
        for img in frames:
            cv2.imencode(".jpg", cv2.cvtColor(img, cv2.COLOR_RGB2BGR), params)
        for _ in range(2):
            writer, _ = client.do_put(descriptor, empty.schema)
            writer.write_batch(empty)
            writer.close()
    client.close()


def cpu_rounds(url, store, frames, n_frames, rounds):
    """CPU time per camera-frame and voluntary context switches per frame: the full path (the
    client, paced at 30 fps) against the serial floor, alternating, `rounds` times each."""
    full, floor, full_cs, floor_cs = [], [], [], []
    cams = len(frames)
    for _ in range(rounds):
        for kind in ("floor", "full"):
            store.clear()
            if kind == "full":
                client = TavemoGrpcClient(url, "bench")
                run_once(lambda: client, store, frames, 10, "idle")  # warm up (and the shutdown)
                client = TavemoGrpcClient(url, "bench")
                cpu0, cs0 = process_usage()
                run_once(lambda: client, store, frames, n_frames, "paced")  # includes the drain and the shutdown
                cpu1, cs1 = process_usage()
                full.append((cpu1 - cpu0) / (n_frames * cams) * 1e3)
                full_cs.append((cs1 - cs0) / n_frames)
            else:
                # Serial: OpenCV's own worker threads would add their spinning to the floor.
                threads = cv2.getNumThreads()
                cv2.setNumThreads(0)
                try:
                    serial_floor_run(url, frames, 10)
                    cpu0, cs0 = process_usage()
                    serial_floor_run(url, frames, n_frames)
                    cpu1, cs1 = process_usage()
                finally:
                    cv2.setNumThreads(threads)
                floor.append((cpu1 - cpu0) / (n_frames * cams) * 1e3)
                floor_cs.append((cs1 - cs0) / n_frames)
    return (statistics.median(full), statistics.median(floor), statistics.median(full_cs),
            statistics.median(floor_cs), full, floor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=300, help="frames of the idle and spin runs")
    parser.add_argument("--paced-frames", type=int, default=1800, help="frames of the paced run (30 fps)")
    parser.add_argument("--cameras", type=int, nargs="+", default=[1, 3])
    parser.add_argument("--modes", nargs="+", default=["idle", "spin", "paced"],
                        choices=["idle", "spin", "paced", "cpu"])
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the cpu mode (median)")
    args = parser.parse_args()

    ctx = mp.get_context("spawn")
    port_out, received, stop = ctx.Queue(), ctx.Value("q", 0), ctx.Event()
    child = ctx.Process(target=serve, args=(port_out, received, stop), daemon=True)
    child.start()
    url = f"grpc://127.0.0.1:{port_out.get(timeout=60)}"
    store = ServerCount(received)
    try:
        print(f"640x480 RGB, JPEG quality {JPEG_QUALITY}, cv2 threads {cv2.getNumThreads()}; "
              f"{args.frames} frames per idle/spin run, {args.paced_frames} per paced run")
        for n in args.cameras:
            frames = camera_frames(n)
            parts, floor = floor_ms(frames, url)
            store.clear()
            print(f"\n{n} camera(s): floor {floor:.2f} ms/frame ("
                  + ", ".join(f"{k} {v:.2f}" for k, v in parts.items()) + f"), ceiling {1e3 / floor:.0f} fps")
            for mode in args.modes:
                if mode == "cpu":
                    n_frames = min(args.paced_frames, 600)
                    full, fl, full_cs, fl_cs, fulls, fls = cpu_rounds(url, store, frames, n_frames, args.rounds)
                    print(f"  cpu   per camera-frame: full path {full:.2f} ms, serial floor {fl:.2f} ms: "
                          f"{full / fl:.2f}x (median of {args.rounds} rounds of {n_frames} frames; rounds "
                          + ", ".join(f"{a / b:.2f}" for a, b in zip(fulls, fls)) + f"); voluntary context "
                          f"switches per frame {full_cs:.1f} vs {fl_cs:.1f}; load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
                    continue
                count = args.paced_frames if mode == "paced" else args.frames
                if mode == "paced":
                    med, p99, top = paced_call_floor_us(min(count, 600))
                    print(f"  paced an empty call after the same sleep: median {med:.1f} us  p99 {p99:.1f} us  "
                          f"max {top:.1f} us")
                results = {}
                for name, make in (("C++ TavemoGrpcClient", lambda: TavemoGrpcClient(url, "bench")),
                                   ("Python reference", lambda: ReferenceClient(url, "bench"))):
                    run_once(make, store, frames, min(20, count), "idle")  # warm up
                    r = results[name] = run_once(make, store, frames, count, mode)
                    per_frame = 1e3 / r["fps"]
                    print(f"  {mode:<5} {name:<22} {r['fps']:7.1f} fps  per frame {per_frame:6.2f} ms "
                          f"({per_frame / floor:.2f}x floor)  log median {r['log_median_us']:6.1f} us  "
                          f"p99 {r['log_p99_us']:7.1f} us  max {r['log_max_us']:8.1f} us")
                cxx, ref = results["C++ TavemoGrpcClient"], results["Python reference"]
                print(f"  {mode:<5} C++ against the reference: fps {cxx['fps'] / ref['fps']:.2f}x, "
                      f"log median {ref['log_median_us'] / cxx['log_median_us']:.2f}x, "
                      f"p99 {ref['log_p99_us'] / cxx['log_p99_us']:.2f}x faster")
    finally:
        stop.set()
        child.join(10)


if __name__ == "__main__":
    main()
