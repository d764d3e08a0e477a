"""An arm that dies mid-episode, with the published LeRobot: the servo-bus simulator's process (both
arms) is killed during an episode. LeRobot's SO follower disconnects its bus first and never reaches
its cameras when the bus raises on the dead port; their reading threads, left running into the
interpreter's end, used to abort the process there (about half of the runs). Every run must end
with status 1 and one line naming the arm, its port and that the port stopped answering or
vanished; serve mode tries to connect the arms again, then ends the same way, without offering a
session on the dead arms. And Ctrl-C at LeRobot's calibration prompt ends the prompt's line and
says that the calibration was interrupted.
"""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from servo_sim.usb import UsbAdapter, environment_value

sys.path.insert(0, os.path.dirname(__file__))
from rig import Rig, calibration  # noqa: E402

pytestmark = pytest.mark.real_lerobot
CAMERA = "observation.images.cam_front"
RUNS = 5  # runs of the killed simulator for `capture` (each about 15 s)
SIGNALLED = {-signal.SIGABRT, -signal.SIGSEGV, -signal.SIGBUS, 134, 139}
PORT = "stopped answering or vanished (is the arm unplugged, or without power?)"


class SimulatorProcess:
    """A follower and a leader SO-101 of the servo-bus simulator in a process of their own, which
    the test kills as an arm dies."""

    def __init__(self, tmp: Path) -> None:
        self.proc = subprocess.Popen([sys.executable, "-u", "-m", "servo_sim", "--follower", "feetech:6", "--leader",
                                      "feetech:6", "--camera", str(tmp / "camera.avi")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        found = {}
        for line in self.proc.stdout:
            if line.strip() == "ready":
                break
            key, _, value = line.partition(" ")
            found[key] = value.strip()
        assert {"follower", "leader", "camera"} <= found.keys(), f"the simulator did not start: {found}"
        self.follower, self.leader, self.camera = found["follower"], found["leader"], found["camera"]

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        self.proc.stdout.close()


def robot_computer(tmp: Path, backend, sim: SimulatorProcess) -> dict:
    """The saved setup and calibrations of the simulated arms, and the environment of `quorlix`."""
    r = Rig(tmp)
    setup = {"robot_type": "so101_follower", "teleop_type": "so101_leader",
             "leader": {"id": "leader_arm", "serial_number": "SIM-LEADER", "last_port": sim.leader,
                        "motor_type": "feetech", "motor_count": 6},
             "follower": {"id": "follower_arm", "serial_number": "SIM-FOLLOWER", "last_port": sim.follower,
                          "motor_type": "feetech", "motor_count": 6},
             "cameras": {"front": {"type": "opencv", "index_or_path": sim.camera, "width": 640, "height": 480,
                                   "fps": 30}},
             "selected_cameras": []}
    (r.home / "lerobot" / "quorlix").mkdir(parents=True)
    (r.home / "lerobot" / "quorlix" / "setup.json").write_text(json.dumps(setup, indent=2))
    r.calibrate("follower", "follower_arm")
    r.calibrate("leader", "leader_arm")
    adapters = [UsbAdapter(sim.follower, 0x1A86, 0x55D3, "SIM-FOLLOWER"),
                UsbAdapter(sim.leader, 0x1A86, 0x55D3, "SIM-LEADER")]
    return r.env(backend, LEROBOT_SIM_USB=environment_value(adapters))


def start_episode(backend, browser_peer, offers: int):
    backend.wait_for_request("/webrtc/offer", "POST", count=offers + 1, timeout=180)
    peer = browser_peer(backend.user_name)
    peer.wait_channel(60)
    peer.wait_for_status("camera_selection", timeout=60)
    peer.send({"command": "select_cameras", "selected": [CAMERA]})
    peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == 1, timeout=60)
    peer.send({"command": "start"})
    peer.wait_for_message(lambda m: m.get("status") == "recording", timeout=30)
    return peer


def run(command: list[str], env: dict, log: Path) -> subprocess.Popen:
    with open(log, "wb") as out:
        return subprocess.Popen([str(Path(sys.executable).parent / "quorlix"), *command], env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def ended(proc: subprocess.Popen, log: Path, timeout: float = 90) -> tuple[int, str]:
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
        pytest.fail(f"quorlix did not end within {timeout} s:\n{log.read_text(errors='replace')}")
    return proc.returncode, log.read_text(errors="replace")


def the_arm_line(out: str, prefix: str) -> str:
    """The one line that starts with `prefix` and names an arm whose port stopped answering."""
    (line,) = [line for line in out.splitlines() if line.startswith(prefix)]
    for role, arm in (("leader", "leader_arm"), ("follower", "follower_arm")):
        if f'the {role} arm "{arm}" on ' in line:
            port = line.split(f'the {role} arm "{arm}" on ', 1)[1].split(" ", 1)[0]
            assert f"failed: its port {port} {PORT}: " in line, line
            return role
    raise AssertionError(f"no arm named in: {line}")


@pytest.mark.loopback_netns  # the sign-in's callback port (8765) is fixed
def test_capture_ends_by_its_status_when_the_arms_die_mid_episode(tmp_path, local_backend, browser_peer):
    statuses, failed = [], []
    for n in range(RUNS):
        sim = SimulatorProcess(tmp_path / f"sim-{n}")
        try:
            env = robot_computer(tmp_path / f"run-{n}", local_backend, sim)
            log = tmp_path / f"capture-{n}.log"
            offers = len(local_backend.requests("/webrtc/offer", "POST"))
            proc = run(["capture"], env, log)
            peer = start_episode(local_backend, browser_peer, offers)
            time.sleep(random.uniform(2.0, 5.0))
            sim.kill()
            status, out = ended(proc, log)
            peer.close()
        finally:
            sim.kill()
        statuses.append(status)
        assert status not in SIGNALLED and status >= 0, f"run {n} ended by a signal ({status}):\n{out}"
        assert "FATAL" not in out and "terminate called" not in out and "Traceback" not in out, out
        assert status == 1, out
        failed.append(the_arm_line(out, "Capture ended with an error: "))
        assert "Session summary: " in out, out
    print(f"\n{RUNS} runs, the simulator killed 2-5 s into episode 1: exit statuses {statuses}, the arm named "
          f"{failed} (load {os.getloadavg()[0]:.1f})")


@pytest.mark.loopback_netns
def test_serve_does_not_offer_sessions_on_dead_arms(tmp_path, local_backend, browser_peer):
    sim = SimulatorProcess(tmp_path / "sim")
    try:
        env = robot_computer(tmp_path / "run", local_backend, sim)
        log = tmp_path / "serve.log"
        proc = run(["serve", "--leader"], env, log)
        peer = start_episode(local_backend, browser_peer, 0)
        time.sleep(2.0)
        sim.kill()
        status, out = ended(proc, log)
        peer.close()
    finally:
        sim.kill()
    assert status == 1, out
    assert "FATAL" not in out and "terminate called" not in out and "Traceback" not in out, out
    (error,) = [line for line in out.splitlines() if "Session error: " in line]
    the_arm_line(error.split("Session error: ", 1)[1], "the ")
    attempts = [line for line in out.splitlines() if "Reconnecting the devices, attempt " in line]
    assert len(attempts) == 3, out
    (last,) = [line for line in out.splitlines() if line.endswith("then start quorlix serve again.")]
    assert last.startswith("Could not connect the leader arm \"leader_arm\" on "), last
    assert len(local_backend.requests("/webrtc/offer", "POST")) == 1, "a session was offered on the dead arms"
    print(f"\nserve --leader, the arms killed: {len(attempts)} reconnection attempts, then: {last}")


def test_ctrl_c_at_lerobot_s_calibration_prompt_is_told(tmp_path):
    """LeRobot asks on the terminal whether to use the arm's calibration file, which does not match
    the motors; Ctrl-C there ends the prompt's line, says that the calibration was interrupted, and
    ends the command with 130."""
    r = Rig(tmp_path)
    follower = r.arm("follower")
    r.arm("leader")
    r.calibrate("leader", "leader_arm")
    path = r.calibrate("follower", "follower_arm", range_max=4000)  # not what the motors hold
    r.save_setup(cameras=False)
    try:
        log = tmp_path / "capture.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen([str(Path(sys.executable).parent / "quorlix"), "capture"], env=r.env(),
                                    stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while "Press ENTER to use provided calibration file" not in log.read_text(errors="replace"):
            assert proc.poll() is None and time.monotonic() < deadline, log.read_text(errors="replace")
            time.sleep(0.1)
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        status, text = ended(proc, log, 60)
        proc.stdin.close()
    finally:
        r.stop()
    assert status == 130, text
    assert "Traceback" not in text, text
    line = (f'Calibration of the follower arm "follower_arm" on {follower.device} was interrupted: its calibration '
            "file was not written; start again to calibrate it")
    assert line in text, text
    # The prompt's line was ended: nothing of ours follows the question on it.
    (prompt,) = [t for t in text.splitlines() if "Press ENTER to use provided calibration file" in t]
    assert prompt.rstrip().endswith("and press ENTER to run calibration:"), prompt
    assert json.loads(path.read_text()) == calibration(range_max=4000)  # the file is as it was
