"""`Webcam`: one `quorlix webcam` process with a pipe camera (tests/webcam/fifo_camera.py, shown to
the process by tests/webcam/site) and its own log, and the steps every test of it takes through the
test browser peer (connecting, choosing the camera and recording). The `webcam` fixture
(tests/e2e/conftest.py) makes them.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tests.webcam.fifo_camera import FifoCamera

QUORLIX = Path(sys.executable).parent / "quorlix"
TESTS = Path(__file__).resolve().parents[1]
SITE = TESTS / "webcam" / "site"
OPEN_URL = TESTS / "cli" / "site" / "open_url.py"

KEY = "observation.images.cam_front"
CRASHES = {-signal.SIGSEGV, -signal.SIGABRT, -signal.SIGBUS, -signal.SIGILL, 134, 139}


def webcam_environment(tmp: Path, backend, camera: FifoCamera, fault: Path, browser: str, **more: str) -> dict:
    """The environment of a `quorlix webcam` run: this test's camera (and its fault switch), the
    local backend, the given sign-in browser, no settings of the machine's own, the update check
    refused at once; `more` adds to it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVEMO_", "PLESSA_", "HF_", "QUORLIX_"))}
    env.update(
        PYTHONPATH=os.pathsep.join([str(SITE), env.get("PYTHONPATH", "")]).rstrip(os.pathsep),
        QUORLIX_TEST_INDEX_URL="http://127.0.0.1:9/pypi/quorlix/json",  # refused at once
        QUORLIX_TEST_CAMERAS=json.dumps({"0": str(camera.base)}),
        QUORLIX_TEST_CAMERA_FAULT=str(fault),
        HF_HOME=str(tmp / "hf"),
        HF_LEROBOT_HOME=str(tmp / "lerobot"),
        TAVEMO_HTTP_SERVER=backend.http_url,
        TAVEMO_GRPC_SERVER=backend.flight_url,
        PLESSA_URL=backend.http_url,
        BROWSER=browser,
        COLUMNS="200",
        PYTHONUNBUFFERED="1",
        **more,
    )
    return env


class Webcam:
    """One `quorlix webcam` process with its own log; `extra_env` adds to its environment (or
    replaces what the rig sets, such as TAVEMO_HTTP_SERVER)."""

    def __init__(self, tmp: Path, backend, sign_in: bool = True, hold_open: bool = False,
                 extra_env: dict | None = None) -> None:
        self.tmp = tmp
        self.camera = camera = FifoCamera(tmp / "camera")
        if hold_open:
            camera.hold_from = 1  # probing opens the camera; webcam mode's opening hangs
        self.log_path = tmp / "webcam.log"
        self.camera_log = tmp / "camera.log"
        self.fault = tmp / "camera-fault"
        env = webcam_environment(tmp, backend, camera, self.fault,
                                 # the sign-in page is followed as a browser would (or left alone)
                                 f"{sys.executable} {OPEN_URL} %s" if sign_in else "true %s",
                                 QUORLIX_TEST_CAMERA_LOG=str(self.camera_log), NO_COLOR="1", TERM="dumb")
        env.update(extra_env or {})
        self._log = open(self.log_path, "w+")
        self.proc = subprocess.Popen([str(QUORLIX), "webcam"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT, text=True)

    def output(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_for_output(self, text: str, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while text not in self.output():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.kill()
                pytest.fail(f"quorlix webcam did not print {text!r}:\n{self.output()[-4000:]}")
            time.sleep(0.05)

    def interrupt(self) -> float:
        """Ctrl-C; returns the seconds until the process ended."""
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        self.finish(timeout=30)
        return time.monotonic() - sent

    def finish(self, timeout: float = 60) -> int:
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"quorlix webcam did not end within {timeout} s:\n{self.output()[-4000:]}")
        self._log.close()
        out = self.output()
        assert self.proc.returncode not in CRASHES, out[-4000:]
        assert "Traceback" not in out and "Fatal Python error" not in out, out[-4000:]
        return self.proc.returncode

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.camera.close()

    def camera_events(self) -> list[str]:
        return self.camera_log.read_text().split("\n")[:-1] if self.camera_log.exists() else []


def connect(browser_peer, w: Webcam, local_backend):
    offers = len(local_backend.requests("/webrtc/offer", "POST"))
    w.wait_for_output("Connecting to browser...")
    local_backend.wait_for_request("/webrtc/offer", "POST", count=offers + 1, timeout=60)
    peer = browser_peer("operator", timeout=60)
    peer.wait_channel(60)
    peer.wait_for_status("camera_selection", timeout=30)
    return peer


def wait_recorded(backend, frames, episode=None):
    """Wait until `frames` more frames (of that upload episode) reach the backend."""
    before = len(backend.batches(user_id="operator", kind="data", episode_idx=episode))
    backend.wait_for_batches(before + frames, user_id="operator", kind="data", episode_idx=episode, timeout=30)


def start_recording(peer, backend, frames=3):
    peer.send({"command": "select_cameras", "selected": [KEY]})
    peer.wait_for_status("waiting", after=2, timeout=30)
    peer.send({"command": "start"})
    peer.wait_for_status("recording", timeout=30)
    wait_recorded(backend, frames)
