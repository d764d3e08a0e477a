"""Every way out of `quorlix capture` and `quorlix serve` ends the process cleanly: Ctrl-C, a device
that fails, a camera choice that cannot be saved, at the sign-in, during the camera choice and in
the middle of an episode. Real processes of the installed command against simulated arms shown as
USB adapters, a synthetic camera, the local backend and the test browser peer; each crash path is
run several times, since a crash at the interpreter's exit depends on where its threads stand.

Like every test here it runs in a network namespace of its own: the sign-in callback's fixed port
cannot clash with other processes of the machine.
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

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")
pytest.importorskip("quorlix.serve_runtime", reason="the recording modules are not built")

from servo_sim import write_synthetic_video  # noqa: E402
from servo_sim.usb import UsbAdapter, environment_value  # noqa: E402

QUORLIX = Path(sys.executable).parent / "quorlix"
SITE = Path(__file__).resolve().parents[1] / "cli" / "site"  # loopback only, ICE on 127.0.0.1
CAMERA = "observation.images.cam_front"
REPEAT = 3  # runs of each crash path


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

    PRESENT_POSITION = (56, 2)

    def _read_all(self, register: tuple[int, int]) -> dict[int, int]:
        """One register of every motor, read through the port as a program would."""
        from lerobot.motors.feetech import FeetechMotorsBus

        bus = FeetechMotorsBus(self.device, {})
        bus._connect(handshake=False)
        try:
            bus.set_baudrate(1_000_000)
            return {i: bus._read(*register, i)[0] for i in range(1, 7)}
        finally:
            bus.port_handler.closePort()

    def torque(self) -> dict[int, bool]:
        """Torque on or off by motor id."""
        return {i: bool(v) for i, v in self._read_all(self.TORQUE_ENABLE).items()}

    def positions(self) -> dict[int, int]:
        """Each motor's present position (raw steps) by motor id."""
        return self._read_all(self.PRESENT_POSITION)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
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


@pytest.fixture
def robot_computer(tmp_path, local_backend):
    made = []

    def make(**kwargs):
        made.append(RobotComputer(tmp_path / f"run-{len(made)}", local_backend, **kwargs))
        return made[-1]

    yield make
    for rc in made:
        if rc.proc is not None and rc.proc.poll() is None:
            rc.proc.kill()
            rc.proc.wait(10)
        rc.follower.stop()
        rc.leader.stop()


def ended(peer, timeout=20):
    return peer.wait_for_status("ended", timeout=timeout)


def torque_off(sim) -> bool:
    return not any(sim.torque().values())


@pytest.mark.parametrize("command, fault", [
    ("capture", "ctrl-c"),
    ("capture", "follower port vanishes"),
    ("capture", "choice cannot be saved"),
    ("serve", "ctrl-c"),
])
def test_leaving_the_camera_choice(robot_computer, browser_peer, command, fault):
    """The camera choice is pending in the browser when the program is interrupted, the follower's
    port vanishes, or the confirmed choice cannot be saved: the session is closed with the page
    told why, the devices are disconnected, and the process ends with 130 or 1, never a crash."""
    statuses, times = [], []
    for _ in range(REPEAT):
        rc = robot_computer()
        rc.start(command, read_only=fault == "choice cannot be saved")
        peer = rc.browser(browser_peer)
        peer.wait_for_status("camera_selection", timeout=20)
        time.sleep(0.3)  # previews run while the operator chooses
        if fault == "ctrl-c":
            rc.interrupt()
        elif fault == "follower port vanishes":
            rc.unplug_follower()
        else:
            rc.acted = time.monotonic()
            peer.send({"command": "select_cameras", "selected": [CAMERA]})
        final = ended(peer)
        status, took, out = rc.finish()
        statuses.append(status)
        times.append(took)
        assert "Traceback" not in out, out
        if fault == "ctrl-c":
            assert status == 130, out
            assert final == {"status": "ended", "reason": "Interrupted on the robot computer", "error": False}
            assert "Shutting down..." in out
        elif fault == "follower port vanishes":
            assert status == 1, out
            assert final["error"] is True
            (line,) = [line for line in out.splitlines() if "ended with an error: " in line]
            assert line == f"Capture ended with an error: {final['reason']}"
        else:  # the saved file's own line
            assert status == 1, out
            assert final["error"] is True
            assert f"Cannot write saved file {rc.config_dir / 'setup.json'}: Read-only file system" in out, out
        if fault == "follower port vanishes":  # BusError, or BusTimeoutError
            assert final["reason"].startswith(f'the follower arm "follower" on {rc.follower.device} failed: Bus')
        else:
            assert torque_off(rc.follower), "the follower was left connected"
        if fault == "choice cannot be saved":
            assert final["reason"].startswith("OSError: ") and "setup.json" in final["reason"]
    print(f"{command}, {fault}: exit statuses {statuses}, ended {', '.join(f'{t:.2f}' for t in times)} s "
          f"after the fault (load {os.getloadavg()[0]:.1f})")


def test_ctrl_c_while_serve_mode_waits_for_the_sign_in(robot_computer):
    """The devices are connected and a camera reader runs while the sign-in waits: Ctrl-C
    disconnects them ("Shutting down...") and ends with 130."""
    statuses = []
    for _ in range(2 * REPEAT):
        rc = robot_computer(size=(640, 480)).start("serve", "--leader", sign_in=False)
        rc.wait_for_output("/api/auth/tavemo-login")
        time.sleep(0.5)
        rc.interrupt()
        status, took, out = rc.finish()
        statuses.append(status)
        assert status == 130, out
        assert "Shutting down..." in out and "Traceback" not in out, out
        assert torque_off(rc.follower), "the follower was left connected"
    print(f"serve --leader, Ctrl-C at the sign-in: exit statuses {statuses}")


@pytest.mark.parametrize("command, fault", [
    ("capture", "camera stops"),
    ("capture", "follower port vanishes"),
    ("--debug capture", "follower port vanishes"),
    ("serve", "camera stops"),
])
def test_a_device_failing_mid_episode(robot_computer, browser_peer, local_backend, command, fault):
    """One episode is recorded and ended, the next is open when a device fails: "Session error"
    in one line naming the arm (its id and port) and the error, its traceback only with --debug,
    the open episode reported with its frames, the page told why the session ends, the ended
    episode exported, the devices disconnected once (a failed disconnect named the same way).
    `capture` then ends with status 1 and one line naming the error; serve mode offers the next
    session."""
    debug = command.startswith("--debug")
    rc = robot_computer().start(*command.split())
    peer = rc.browser(browser_peer)
    peer.wait_for_status("camera_selection", timeout=20)
    peer.send({"command": "select_cameras", "selected": [CAMERA]})
    user = local_backend.user_name
    for episode in (1, 2):
        peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == episode, timeout=30)
        peer.send({"command": "start"})
        peer.wait_for_message(lambda m: m.get("status") == "recording" and m.get("episode") == episode, timeout=20)
        local_backend.wait_for_batches(5, user_id=user, kind="data", episode_idx=episode - 1, timeout=30)
        if episode == 1:
            peer.send({"command": "end_episode"})
            peer.wait_for_status("idle", timeout=30)
    if fault == "camera stops":
        rc.stop_camera()
    else:
        rc.unplug_follower()
    final = ended(peer, timeout=30)
    arm = f'the follower arm "follower" on {rc.follower.device} failed: '
    assert final["error"] is True and final["reason"].startswith(
        arm + ("RuntimeError: " if fault == "camera stops" else "Bus"))  # BusError, or BusTimeoutError
    local_backend.wait_for_request("/sessions/end", "POST", timeout=30)  # the ended episode is exported

    if command == "serve":
        local_backend.wait_for_request("/webrtc/offer", "POST", count=rc.offers + 2, timeout=60)
        rc.interrupt()
    status, _, out = rc.finish()
    assert status == (130 if command == "serve" else 1), out
    (error,) = [line for line in out.splitlines() if line.startswith("ERROR") and "Session error" in line]
    assert error.endswith(f"Session error: {final['reason']}"), out
    open_frames = len(local_backend.batches(user_id=user, kind="data", episode_idx=1))
    report = f"WARNING: Episode 1 not ended: its {open_frames} frames were recorded before the session error"
    assert report in out.replace("WARNING [root]:", "WARNING:")
    if debug:  # the traceback with the session's error, and with the command's end
        assert "DEBUG [root]: Session error\nTraceback (most recent call last)" in out
        assert out.count("Traceback (most recent call last)") == 2, out
    else:
        assert "Traceback" not in out, out
    assert "Session summary: 1 episode(s), " in out
    if command != "serve":
        (line,) = [line for line in out.splitlines() if "ended with an error: " in line]
        assert line == f"Capture ended with an error: {final['reason']}"
    else:
        assert "Session ended. Waiting for next browser connection..." in out
    if fault == "follower port vanishes":
        assert out.count(f'Disconnecting the follower arm "follower" on {rc.follower.device} failed: Bus') == 1, out
    else:
        assert torque_off(rc.follower)
