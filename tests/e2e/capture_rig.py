"""The robot computer of the browserless capture tests: simulated arms in processes of their own
(`SimulatedArm`), and `RobotComputer`, one run's arms, synthetic camera, saved setup and
`quorlix` process; with the steps every such test takes through the test browser peer (choosing
the camera, starting an episode). The `robot_computer` fixture (tests/e2e/conftest.py) makes them.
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
from servo_sim import write_synthetic_video
from servo_sim.usb import UsbAdapter, environment_value

QUORLIX = Path(sys.executable).parent / "quorlix"
SITE = Path(__file__).resolve().parents[1] / "cli" / "site"  # loopback only, ICE on 127.0.0.1
CAMERA = "observation.images.cam_front"


class SimulatedArm:
    """An SO-101 arm of the servo-bus simulator in a process of its own: its motors answer at
    real-time priority, whatever the threads of this process (the backend, the browser peer) do
    meanwhile; in this process they would wait for its GIL. Stopping it unplugs the arm."""

    TORQUE_ENABLE = (40, 1)  # Feetech register (address, size)

    def __init__(self, role: str) -> None:
        self.proc = subprocess.Popen([sys.executable, "-u", "-m", "servo_sim", f"--{role}", "feetech:6"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        lines = []
        for line in self.proc.stdout:
            lines.append(line)
            if line.strip() == "ready":
                break
        found = dict(line.split() for line in lines if line.startswith(f"{role} "))
        assert role in found, f"the simulator did not start: {lines}"
        self.device = found[role]

    def torque(self) -> dict[int, bool]:
        """Torque on or off by motor id, read through the port as a program would."""
        from lerobot.motors.feetech import FeetechMotorsBus

        bus = FeetechMotorsBus(self.device, {})
        bus._connect(handshake=False)
        try:
            bus.set_baudrate(1_000_000)
            return {i: bool(bus._read(*self.TORQUE_ENABLE, i)[0]) for i in range(1, 7)}
        finally:
            bus.port_handler.closePort()

    def stop(self) -> None:
        """Ends the simulator with SIGTERM; one that does not end within 30 s is killed, and that is
        an error of the simulator."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the simulated arm on {self.device} did not end within 30 s of SIGTERM")
        finally:
            self.proc.stdout.close()


class RobotComputer:
    """One run's robot computer: fresh simulated arms, a synthetic camera, a saved setup naming
    them (no camera chosen yet), and the `quorlix` process started on them."""

    def __init__(self, root: Path, backend, size=(160, 120)):
        root.mkdir(parents=True)
        self.root, self.backend = root, backend
        self.follower = SimulatedArm("follower")
        self.leader = SimulatedArm("leader")
        self.camera = write_synthetic_video(root / "camera.avi", *size, 30, 2.0)
        self.config_dir = root / "lerobot" / "quorlix"
        self.config_dir.mkdir(parents=True)
        arm = {"motor_type": "feetech", "motor_count": 6}
        setup = {
            "robot_type": "so101_follower", "teleop_type": "so101_leader",
            "leader": {"id": "leader", "serial_number": "SIM-LEADER", "last_port": self.leader.device, **arm},
            "follower": {"id": "follower", "serial_number": "SIM-FOLLOWER", "last_port": self.follower.device,
                         **arm},
            "cameras": {"front": {"type": "opencv", "index_or_path": str(self.camera), "width": size[0],
                                  "height": size[1], "fps": 30}},
            "selected_cameras": [],
        }
        (self.config_dir / "setup.json").write_text(json.dumps(setup, indent=2))
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("TAVEMO_", "PLESSA_", "HF_", "LEROBOT_SIM", "QUORLIX_"))}
        self.env.update(
            PYTHONPATH=os.pathsep.join([str(SITE), self.env.get("PYTHONPATH", "")]).rstrip(os.pathsep),
            QUORLIX_TEST_INDEX_URL="http://127.0.0.1:9/pypi/quorlix/json",  # refused at once
            LEROBOT_SIM_USB=environment_value([UsbAdapter(self.follower.device, 0x1A86, 0x55D3, "SIM-FOLLOWER"),
                                               UsbAdapter(self.leader.device, 0x1A86, 0x55D3, "SIM-LEADER")]),
            HF_HOME=str(root / "hf"),
            HF_LEROBOT_HOME=str(root / "lerobot"),
            HF_LEROBOT_CALIBRATION=str(root / "calibration"),
            COLUMNS="200",
            NO_COLOR="1",
            TERM="dumb",
            PYTHONUNBUFFERED="1",
            TAVEMO_HTTP_SERVER=backend.http_url,
            TAVEMO_GRPC_SERVER=backend.flight_url,
            PLESSA_URL=backend.http_url,
            BROWSER=f"{sys.executable} {SITE / 'open_url.py'} %s",
        )
        self.proc = None

    def start(self, *args, sign_in=True, read_only=False):
        """Starts `quorlix ARGS`; without `sign_in` the browser never signs in; with `read_only` the
        configuration directory cannot be written."""
        env = dict(self.env)
        if not sign_in:
            env["BROWSER"] = f"{sys.executable} -c pass"
        prefix = []
        if read_only:
            if os.geteuid() == 0:  # root writes anywhere: a read-only mount of the directory instead
                mount = f'mount --bind -o ro "{self.config_dir}" "{self.config_dir}" && exec "$0" "$@"'
                prefix = ["unshare", "-m", "sh", "-c", mount]
            else:
                self.config_dir.chmod(0o555)
        self.offers = len(self.backend.requests("/webrtc/offer", "POST"))
        self.log = open(self.root / "quorlix.log", "w+")
        self.proc = subprocess.Popen([*prefix, str(QUORLIX), *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, text=True)
        return self

    def output(self) -> str:
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def wait_for_output(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.output():
            assert self.proc.poll() is None, self.output()
            assert time.monotonic() < deadline, f"no {text!r} in:\n{self.output()}"
            time.sleep(0.05)

    def browser(self, browser_peer):
        """The operator's browser, once this run's session has posted its offer."""
        try:
            self.backend.wait_for_request("/webrtc/offer", "POST", count=self.offers + 1, timeout=60)
        except TimeoutError as exc:
            pytest.fail(f"{exc}; quorlix printed:\n{self.output()}")
        peer = browser_peer(self.backend.user_name, timeout=30)
        peer.wait_channel(30)
        return peer

    def finish(self, timeout=60):
        """Waits for the process; returns (status, seconds since `self.acted`, output)."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            pytest.fail(f"quorlix did not end:\n{self.output()}")
        took = time.monotonic() - self.acted
        out = self.output()
        self.log.close()
        if not self.config_dir.stat().st_mode & 0o200:
            self.config_dir.chmod(0o755)
        assert self.proc.returncode >= 0, f"killed by signal {-self.proc.returncode}:\n{out}"
        assert "Fatal Python error" not in out and "terminate called" not in out, out
        return self.proc.returncode, took, out

    def interrupt(self):
        self.acted = time.monotonic()
        self.proc.send_signal(signal.SIGINT)

    def unplug_follower(self):
        self.acted = time.monotonic()
        self.follower.stop()

    def stop_camera(self):
        """The camera's source fails: the video file is overwritten with zeros under the reader,
        which then delivers no frame."""
        self.acted = time.monotonic()
        with open(self.camera, "r+b") as video:
            video.write(bytes(self.camera.stat().st_size))

    def kill(self):
        """Ends whatever still runs: the `quorlix` process, then the arms."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        try:
            self.follower.stop()
        finally:
            self.leader.stop()


def torque_off(sim) -> bool:
    return not any(sim.torque().values())


def choose_camera(peer, timeout=30):
    """Once the page is asked for the camera choice, the synthetic camera is chosen."""
    peer.wait_for_status("camera_selection", timeout=timeout)
    peer.send({"command": "select_cameras", "selected": [CAMERA]})


def start_episode(peer, backend, episode=1, frames=5):
    """Starts the page's episode `episode` once the robot waits for it; returns when `frames`
    frames of it (the robot's upload episode `episode` - 1) reached the backend."""
    peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == episode, timeout=30)
    peer.send({"command": "start"})
    peer.wait_for_message(lambda m: m.get("status") == "recording" and m.get("episode") == episode, timeout=30)
    backend.wait_for_batches(frames, user_id=backend.user_name, kind="data", episode_idx=episode - 1, timeout=30)
