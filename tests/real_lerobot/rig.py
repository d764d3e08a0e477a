"""A robot computer for the real-LeRobot tests: simulated arms (in this process, so that the test
can watch their buses), a generated video as the camera, a saved setup naming them, LeRobot
calibration files that match the new motors, and `quorlix` commands started against a local
backend with this lane's start-up (tests/real_lerobot/site)."""

from __future__ import annotations

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

from servo_sim import ServoBusSimulator, write_synthetic_video
from servo_sim.usb import UsbAdapter, environment_value

HERE = pathlib.Path(__file__).resolve().parent
SITE = HERE / "site"
CLI_SITE = HERE.parent / "cli" / "site"
QUORLIX = pathlib.Path(sys.executable).parent / "quorlix"
JOINTS = ("shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper")
TYPES = {"feetech": ("so101_follower", "so101_leader"), "dynamixel": ("koch_follower", "koch_leader")}


def calibration(offsets=None, range_max=4095) -> dict:
    """A LeRobot calibration of an arm of new motors (limits 0 and 4095, no homing offset)."""
    offsets = offsets or {}
    return {joint: {"id": i, "drive_mode": 0, "homing_offset": offsets.get(joint, 0), "range_min": 0,
                    "range_max": range_max} for i, joint in enumerate(JOINTS, start=1)}


class Rig:
    def __init__(self, tmp_path: pathlib.Path, protocol: str = "feetech") -> None:
        self.tmp = tmp_path
        self.protocol = protocol
        self.home = tmp_path / "hf"
        self.calibration_root = tmp_path / "calibration"
        self.sims: dict[str, ServoBusSimulator] = {}
        self.procs: list[subprocess.Popen] = []
        self.logs: dict[str, pathlib.Path] = {}
        self.sign_in_file = tmp_path / "sign-in-url"
        self.camera = None

    # --- hardware ---

    def arm(self, role: str, ids=range(1, 7), **options) -> ServoBusSimulator:
        sim = ServoBusSimulator(self.protocol, ids, role=role, **options).start()
        self.sims[role] = sim
        return sim

    def make_camera(self, width=640, height=480, fps=30) -> str:
        self.camera = str(write_synthetic_video(self.tmp / "camera.avi", width, height, fps, seconds=2.0))
        return self.camera

    def calibrate(self, role: str, device_id: str, **options) -> pathlib.Path:
        kind = "robots" if role == "follower" else "teleoperators"
        path = self.calibration_root / "quorlix" / kind / f"{device_id}.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(calibration(**options), indent=4))
        return path

    def save_setup(self, *, cameras: bool = True) -> None:
        """The saved setup of these arms (and the camera), as discovery would have written it."""
        robot_type, teleop_type = TYPES[self.protocol]
        role = lambda name, serial: {"id": f"{name}_arm", "serial_number": serial,  # noqa: E731
                                     "last_port": self.sims[name].device, "motor_type": self.protocol,
                                     "motor_count": len(self.sims[name].motors)}
        setup = {
            "robot_type": robot_type,
            "teleop_type": teleop_type,
            "leader": role("leader", "SIM-LEADER"),
            "follower": role("follower", "SIM-FOLLOWER"),
            "cameras": {"front": {"type": "opencv", "index_or_path": self.camera, "width": 640, "height": 480,
                                  "fps": 30}} if cameras and self.camera else None,
            "selected_cameras": [],
        }
        path = self.home / "lerobot" / "quorlix" / "setup.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(setup, indent=2))

    # --- processes ---

    def env(self, backend=None, follow_sign_in: bool = True, **extra) -> dict:
        """Environment of a `quorlix` process. Its web browser (BROWSER) writes the sign-in address
        to `sign_in_file` and, with `follow_sign_in`, follows it as a browser would (the local
        backend signs the default user in); a test that drives Chromium opens it there instead."""
        adapters = [UsbAdapter(sim.device, 0x1A86, 0x55D3, f"SIM-{role.upper()}") for role, sim in self.sims.items()]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVEMO_", "PLESSA_", "HF_", "LEROBOT_SIM"))}
        opener = self.tmp / "open-url"
        follow = f'exec {sys.executable} {CLI_SITE / "open_url.py"} "$1"\n' if follow_sign_in else ""
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.sign_in_file}"\n{follow}')
        opener.chmod(0o755)
        env.update(
            PYTHONPATH=str(SITE),
            HF_HOME=str(self.home),
            HF_LEROBOT_HOME=str(self.home / "lerobot"),
            HF_LEROBOT_CALIBRATION=str(self.calibration_root),
            LEROBOT_SIM_USB=environment_value(adapters),
            BROWSER=str(opener),
            PYTHONUNBUFFERED="1",
            COLUMNS="200",
            NO_COLOR="1",
            TERM="dumb",
        )
        if backend is not None:
            env.update(TAVEMO_HTTP_SERVER=backend.http_url, TAVEMO_GRPC_SERVER=backend.flight_url,
                       PLESSA_URL=backend.http_url)
        env.update(extra)
        return env

    def quorlix(self, *args: str, env: dict, name: str | None = None) -> subprocess.Popen:
        name = name or args[0]
        self.logs[name] = self.tmp / f"{name}.log"
        with open(self.logs[name], "wb") as out:
            proc = subprocess.Popen([str(QUORLIX), *args], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=env)
        self.procs.append(proc)
        return proc

    def run(self, *args: str, env: dict, timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run([str(QUORLIX), *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=env, timeout=timeout)

    def log(self, name: str) -> str:
        return self.logs[name].read_text(errors="replace")

    def wait_exit(self, proc: subprocess.Popen, timeout: float, name: str) -> int:
        deadline = time.monotonic() + timeout
        while proc.poll() is None:
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait(10)
                raise AssertionError(f"quorlix {name} did not end within {timeout} s:\n{self.log(name)}")
            time.sleep(0.1)
        return proc.returncode

    def stop(self) -> None:
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
        for proc in self.procs:
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        for sim in self.sims.values():
            sim.stop()


def ended_episodes(log: str) -> list[int]:
    return [int(n) for n in re.findall(r"Episode \d+ ended with (\d+) frames", log)]


def step_rate(sim: ServoBusSimulator, since: float, until: float) -> tuple[float, int]:
    """Goal-position writes per second the follower received between two monotonic readings:
    the control loop's step rate (one SYNC_WRITE per step)."""
    times = [t for t in list(sim.sync_write_times) if since <= t <= until]
    if len(times) < 2:
        return 0.0, len(times)
    return (len(times) - 1) / (times[-1] - times[0]), len(times)
