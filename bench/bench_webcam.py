"""Webcam mode with three synthetic 640x480 cameras at 30 fps (--cameras N: N of them), recording one
episode.

Against the local backend and the test browser peer over loopback (sign-in through the real
callback server). The cameras are generated videos decoded by OpenCV and delivered at 30 fps each
(a read waits for the camera's next frame, as a device does). Reports the recorded rate against
the declared one on the episode's own clock (the frames' timestamps) and on the machine's clock,
the frames logged against the frames expected (duration x 30), the deadlines skipped (frames due
that were not taken because a pass came more than a frame late), the preview frame rate that
the browser received per track while recording, and the event loop's lag (overshoot of a 10 ms
sleep on the loop that runs the capture and the WebRTC link).

On an idle machine the recorded rate on the episode clock is the declared one within 1 % (one
camera over 20 s: --cameras 1 --seconds 20); a busy machine delays the passes of the capture's
event loop, and a pass more than a frame late skips deadlines by design.

Run: .venv/bin/python bench/bench_webcam.py [--seconds 30] [--cameras 3]
"""

import argparse
import asyncio
import importlib.util
import os
import pathlib
import statistics
import tempfile
import threading
import time
import urllib.request
import webbrowser

import aioice.ice

import quorlix.config
import quorlix.webcam as webcam
import quorlix.webrtc_streamer as ws
from servo_sim import write_synthetic_video
from tavemo_local.backend import LocalBackend
from tavemo_local.browser import ThreadedBrowserPeer

FPS = 30
ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_synthetic_camera():
    spec = importlib.util.spec_from_file_location(
        "synthetic_camera", ROOT / "tests" / "webcam" / "synthetic_camera.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def follow_sign_in(url, *args, **kwargs):
    """The operator's browser: follows the front end's redirect to the local callback server."""
    threading.Thread(target=lambda: urllib.request.urlopen(url, timeout=10).close(), daemon=True).start()
    return True


class MeasuredSession(webcam.TavemoSession):
    """The webcam session, noting when frames are logged and probing the loop's lag."""

    def __init__(self, *args, **kwargs):
        self.log_times = []
        self.stamps = []
        self.lags = []
        self._probe = None
        super().__init__(*args, **kwargs)

    def connect(self, timeout=15.0, blocking=True):
        self._probe = asyncio.get_running_loop().create_task(self._measure_lag())
        return super().connect(timeout, blocking)

    async def _measure_lag(self):
        while True:
            t = time.perf_counter()
            await asyncio.sleep(0.01)
            self.lags.append(time.perf_counter() - t - 0.01)

    def log_frame(self, observation, action, episode_end=False):
        if not episode_end:
            self.log_times.append(time.perf_counter())
            self.stamps.append(observation["timestamp"])
        return super().log_frame(observation, action, episode_end)

    def close(self, export=True, blocking=True):
        self._probe.cancel()
        return super().close(export, blocking)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--cameras", type=int, default=3, help="number of cameras (default: 3)")
    args = parser.parse_args()
    n_cameras = args.cameras
    # Everything stays on this machine: loopback candidates only, no STUN/TURN lookups.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    ws.STUN_HOST = ws.TURN_HOST = "x" * 64 + ".invalid"
    webbrowser.open = follow_sign_in

    synthetic = load_synthetic_camera()
    with tempfile.TemporaryDirectory() as tmp, LocalBackend() as backend:
        quorlix.config.TAVEMO_HTTP_SERVER = quorlix.config.PLESSA_URL = backend.http_url
        quorlix.config.TAVEMO_GRPC_SERVER = backend.flight_url
        quorlix.config.HF_LEROBOT_HOME = tmp
        videos = {i: write_synthetic_video(pathlib.Path(tmp) / f"cam{i}.avi", 640, 480, fps=FPS, seconds=2)
                  for i in range(n_cameras)}
        webcam.cv2 = synthetic.camera_module(videos, fps=FPS)
        sessions = []

        class Session(MeasuredSession):
            def __init__(self, *a, **kw):
                super().__init__(*a, **kw)
                sessions.append(self)

        webcam.TavemoSession = Session
        cameras = {f"cam_{i}": {"type": "opencv", "index_or_path": i, "width": 640, "height": 480, "fps": FPS}
                   for i in range(n_cameras)}
        browser = ThreadedBrowserPeer(backend.http_url, backend.user_name).start(60)
        figures = {}

        def operate():
            browser.wait_channel(60)
            msg = browser.wait_for_status("camera_selection", timeout=20)
            browser.send({"command": "select_cameras", "selected": msg["cameras"]})
            browser.wait_for_message(lambda m: m.get("episode") == 1, timeout=20)
            browser.wait_for_frames(5, tracks=n_cameras, timeout=20)
            browser.send({"command": "start"})
            browser.wait_for_status("recording", timeout=20)
            before = [t.frames_received for t in browser.tracks]
            t0 = time.perf_counter()
            time.sleep(args.seconds)
            figures["preview"] = [(t.frames_received - b) / (time.perf_counter() - t0)
                                  for t, b in zip(browser.tracks, before)]
            browser.send({"command": "end"})

        thread = threading.Thread(target=operate, daemon=True)
        thread.start()
        webcam.webcam_capture(cameras)
        thread.join(30)
        browser.close()
        data = backend.batches(kind="data")

    session = sessions[0]
    times = session.log_times
    span = times[-1] - times[0]
    rate = (len(times) - 1) / span if span > 0 else float("nan")
    expected = round(span * FPS) + 1
    gaps = sorted(b - a for a, b in zip(times, times[1:]))
    lags = sorted(session.lags)
    stamps = session.stamps
    clock_span = stamps[-1] - stamps[0]
    clock_rate = (len(stamps) - 1) / clock_span if clock_span > 0 else float("nan")
    # A pass more than a frame late takes one frame and skips the deadlines it missed.
    missed = round(clock_span * FPS) + 1 - len(stamps)
    print(f"cameras: {n_cameras} x 640x480 @ {FPS} fps, recording {span:.1f} s")
    print(f"recorded rate on the episode clock: {clock_rate:.3f} frames/s for {FPS} declared "
          f"({100 * (clock_rate / FPS - 1):+.2f} %); deadlines skipped: {missed}")
    print(f"recording rate on the machine's clock: {rate:.3f} frames/s (target {FPS})")
    print(f"frames logged: {len(times)} of {expected} expected ({100 * len(times) / expected:.1f} %); "
          f"uploaded data batches: {len(data)}")
    print(f"frame interval: median {statistics.median(gaps) * 1e3:.1f} ms, "
          f"p99 {gaps[int(0.99 * (len(gaps) - 1))] * 1e3:.1f} ms, max {max(gaps) * 1e3:.1f} ms")
    print("browser preview while recording: " + ", ".join(f"track {i}: {f:.1f} fps"
                                                           for i, f in enumerate(figures["preview"])))
    print(f"event-loop lag (10 ms sleep overshoot): median {statistics.median(lags) * 1e3:.2f} ms, "
          f"p99 {lags[int(0.99 * (len(lags) - 1))] * 1e3:.2f} ms, max {lags[-1] * 1e3:.2f} ms")
    print(f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
