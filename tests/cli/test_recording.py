"""`quorlix capture` and `quorlix serve` from start to recorded session: real processes on the
real discovery, recording and session modules, simulated arms presented as USB adapters, the
local backend, and the test browser peer playing the operator's browser."""

from __future__ import annotations

import json
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from .conftest import QUORLIX, SITE

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")
pytest.importorskip("quorlix.serve_runtime", reason="the recording modules are not built")


@pytest.fixture
def start_cli(cli_env, local_backend, tmp_path):
    """Starts `quorlix ARGS` against the local backend; the sign-in is answered by the test
    browser (BROWSER), which follows the backend's sign-in page back to the robot's callback."""
    procs = []

    def start(*args, env, answers=""):
        full_env = {
            **cli_env,
            **env,
            "TAVEMO_HTTP_SERVER": local_backend.http_url,
            "TAVEMO_GRPC_SERVER": local_backend.flight_url,
            "PLESSA_URL": local_backend.http_url,
            "BROWSER": f"{sys.executable} {SITE / 'open_url.py'} %s",
        }
        log = open(tmp_path / f"quorlix-{len(procs)}.log", "w+")
        proc = subprocess.Popen(
            [str(QUORLIX), *args], env=full_env, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, text=True
        )
        proc.stdin.write(answers)
        proc.stdin.close()
        proc.log = log
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        proc.log.close()


def output(proc) -> str:
    proc.log.flush()
    proc.log.seek(0)
    return proc.log.read()


def finish(proc, timeout=60) -> str:
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
        pytest.fail(f"quorlix did not end:\n{output(proc)}")
    return output(proc)


def record_one_episode(browser_peer, backend, proc, frames=5):
    """The operator's part of one session: once the robot's offer is posted, the browser answers
    it, starts an episode, lets frames arrive, ends the episode and then the session."""
    offers = len(backend.requests("/webrtc/offer", "POST"))
    try:
        backend.wait_for_request("/webrtc/offer", "POST", count=offers + 1, timeout=120)
        _record_one_episode(browser_peer(backend.user_name), backend, frames)
    except TimeoutError as exc:
        pytest.fail(f"{exc}; quorlix printed:\n{output(proc)}")


def _record_one_episode(peer, backend, frames):
    peer.wait_connected(60)
    peer.wait_channel(20)
    waiting = peer.wait_for_status("waiting", timeout=20)
    assert waiting.get("episode", 1) == 1
    mark = len(peer.messages)
    peer.send({"command": "start"})
    peer.wait_for_status("recording", after=mark, timeout=20)
    backend.wait_for_batches(frames, kind="data", timeout=30)
    mark = len(peer.messages)
    peer.send({"command": "end_episode"})
    peer.wait_for_status("idle", after=mark, timeout=30)
    peer.send({"command": "end"})


def test_capture_discovers_saves_records_and_then_starts_without_question(
    start_cli, arms, local_backend, browser_peer, cli_env
):
    env = arms("follower", "leader")
    user = local_backend.user_name
    setup_path = pathlib.Path(cli_env["HF_LEROBOT_HOME"]) / "quorlix" / "setup.json"

    # First run: discovery tells the leader by its motion and asks the two ids.
    proc = start_cli("capture", env=env, answers="my_leader\nmy_follower\n")
    record_one_episode(browser_peer, local_backend, proc)
    out = finish(proc)
    assert proc.returncode == 0, out
    assert f"Detected leader: {arms.devices['leader']}" in out
    assert "Setup saved! Next time just run: quorlix capture" in out
    setup = json.loads(setup_path.read_text())
    assert (setup["leader"]["id"], setup["leader"]["serial_number"]) == ("my_leader", "SIM-LEADER")
    assert (setup["follower"]["id"], setup["follower"]["last_port"]) == ("my_follower", arms.devices["follower"])
    local_backend.wait_for_request("/sessions/end", "POST")
    assert local_backend.batches(user, kind="data")

    # Second run: the saved setup, no scan and no question (stdin is closed and empty).
    proc = start_cli("capture", env=env)
    record_one_episode(browser_peer, local_backend, proc)
    out = finish(proc)
    assert proc.returncode == 0, out
    follower, leader = arms.devices["follower"], arms.devices["leader"]
    assert f"Using saved setup: robot={follower}, teleop={leader}" in out
    assert "Scanning" not in out and "ID (e.g.," not in out
    local_backend.wait_for_request("/sessions/end", "POST", count=2)


def test_serve_in_keyboard_mode_records_a_session(start_cli, arms, local_backend, browser_peer, cli_env):
    env = arms("follower")
    user = local_backend.user_name
    proc = start_cli("serve", env=env, answers="my_follower\n")
    record_one_episode(browser_peer, local_backend, proc)
    local_backend.wait_for_request("/sessions/end", "POST", timeout=30)
    # Serve mode offers the next session until it is interrupted: Ctrl-C while it waits for it.
    local_backend.wait_for_request("/webrtc/offer", "POST", count=2, timeout=30)
    proc.send_signal(signal.SIGINT)
    out = finish(proc)
    assert proc.returncode == 130, out  # the status of an interrupted program
    assert "Shutting down..." in out
    assert "Robot ID (e.g., 'my_follower')" in out
    assert local_backend.batches(user, kind="data")
    assert not (pathlib.Path(cli_env["HF_LEROBOT_HOME"]) / "quorlix" / "setup.json").exists()
