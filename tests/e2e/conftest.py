"""End-to-end tests through a real browser (headless Chromium), each in a loopback-only network.

Every test here runs in a network namespace of its own that has only the loopback interface
(`unshare -n`), so neither the browser nor anything else in the test can reach another host,
and fixed ports (such as the sign-in callback's 8765) cannot clash with the rest of the machine.
The main pytest process runs each test item again in a child pytest inside such a namespace and
reports the child's outcome as its own. Tests are skipped where Chromium is missing or a
namespace cannot be made (not root).
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

INSIDE = "QUORLIX_E2E_NETNS"          # set in the child: this process runs in the namespace
REPORTS = "QUORLIX_E2E_REPORTS"       # the child writes its test reports here
ITEM_TIMEOUT = 600
ARTEFACTS = Path(__file__).resolve().parents[2] / "build" / "e2e-artefacts"


def _namespace_problem() -> str | None:
    from tavemo_local.chromium import CHROMIUM, available

    if not available():
        return f"Chromium is not installed at {CHROMIUM} (scripts/setup.sh installs it as root)"
    try:
        probe = subprocess.run(
            ["unshare", "-n", "sh", "-c", "ip link set lo up"], capture_output=True, text=True, timeout=30
        )
    except (OSError, subprocess.TimeoutExpired) as exc:
        return f"cannot make a loopback-only network namespace: {exc}"
    if probe.returncode != 0:
        return f"cannot make a loopback-only network namespace (needs root): {probe.stderr.strip()}"
    return None


_problem: list = []


def namespace_problem() -> str | None:
    if not _problem:
        _problem.append(_namespace_problem())
    return _problem[0]


def _in_e2e(item) -> bool:
    """Tests here, and tests elsewhere marked `loopback_netns` (whose conftest takes these hooks)."""
    if item.get_closest_marker("loopback_netns") is not None:
        return True
    return Path(item.path).resolve().is_relative_to(Path(__file__).resolve().parent)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if os.environ.get(INSIDE) or not _in_e2e(item):
        return None
    problem = namespace_problem()
    if problem is not None:
        item.add_marker(pytest.mark.skip(reason=problem))
        return None
    ihook = item.ihook
    ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    with tempfile.TemporaryDirectory(prefix="quorlix-e2e-") as tmp:
        reports_file = Path(tmp, "reports.jsonl")
        env = dict(os.environ, **{INSIDE: "1", REPORTS: str(reports_file)})
        command = [
            "unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
            sys.executable, "-m", "pytest", item.nodeid, "-q", "-p", "no:cacheprovider",
            "--rootdir", str(item.config.rootpath),
        ]
        if item.config.option.markexpr:  # the child selects what this run selected
            command += ["-m", item.config.option.markexpr]
        try:
            child = subprocess.run(
                command, cwd=item.config.rootpath, env=env, capture_output=True, text=True, timeout=ITEM_TIMEOUT
            )
            output = child.stdout + child.stderr
        except subprocess.TimeoutExpired as exc:
            output = f"the test did not end within {ITEM_TIMEOUT} s\n{exc.stdout or ''}{exc.stderr or ''}"
        reports = []
        if reports_file.exists():
            for line in reports_file.read_text().splitlines():
                report = item.config.hook.pytest_report_from_serializable(config=item.config, data=json.loads(line))
                if report.skipped and isinstance(report.longrepr, list):
                    report.longrepr = tuple(report.longrepr)  # (file, line, reason), as JSON gave it back
                reports.append(report)
    if not any(r.when == "call" or r.outcome != "passed" for r in reports):
        # The child never ran the test (it crashed or could not collect it): report its output.
        from _pytest.reports import TestReport

        reports = [
            TestReport(item.nodeid, item.location, {}, "failed", f"the test's child pytest failed:\n{output}", "call")
        ]
    for report in reports:
        ihook.pytest_runtest_logreport(report=report)
    ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


_config: list = []


def pytest_configure(config):
    _config[:] = [config]


def pytest_runtest_logreport(report):
    target = os.environ.get(REPORTS)
    if os.environ.get(INSIDE) and target and _config:
        data = _config[0].hook.pytest_report_to_serializable(config=_config[0], report=report)
        with open(target, "a", encoding="utf-8") as out:
            out.write(json.dumps(data) + "\n")


@pytest.fixture
def artefacts(request) -> Path:
    """A directory kept after the test (build/e2e-artefacts/<test name>) for screenshots."""
    path = ARTEFACTS / request.node.name
    path.mkdir(parents=True, exist_ok=True)
    return path


# -- the robot computer: simulated arms, a synthetic camera, `quorlix` commands ------------


class Rig:
    """Simulated arms on pseudo-terminals shown as USB adapters, a synthetic camera, a saved
    setup naming them, and `quorlix` commands run against a local backend."""

    def __init__(self, tmp_path: Path, backend) -> None:
        self.tmp = tmp_path
        self.backend = backend
        self.procs: list[subprocess.Popen] = []
        self.sign_in_file = tmp_path / "sign-in-url"
        self.logs: dict[str, Path] = {}

    def start_arms(self) -> None:
        log = self._log("sim")
        sim = self._spawn(
            [sys.executable, "-u", "-m", "servo_sim", "--follower", "feetech:6", "--leader", "feetech:6",
             "--camera", str(self.tmp / "camera.avi")],
            log,
        )
        deadline = time.monotonic() + 60
        while "ready" not in log.read_text().split():
            assert sim.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)
        found = dict(line.split(" ", 1) for line in log.read_text().splitlines() if " " in line)
        self.follower, self.leader, self.camera = found["follower"], found["leader"], found["camera"]
        home = self.tmp / "hf"
        setup = {
            "robot_type": "so101_follower",
            "teleop_type": "so101_leader",
            "leader": {"id": "e2e_leader", "serial_number": "E2E-LEADER", "last_port": self.leader,
                       "motor_type": "feetech", "motor_count": 6},
            "follower": {"id": "e2e_follower", "serial_number": "E2E-FOLLOWER", "last_port": self.follower,
                         "motor_type": "feetech", "motor_count": 6},
            "cameras": {"front": {"type": "opencv", "index_or_path": self.camera, "width": 640, "height": 480,
                                  "fps": 30}},
            "selected_cameras": [],
        }
        (home / "lerobot" / "quorlix").mkdir(parents=True)
        self.setup_file = home / "lerobot" / "quorlix" / "setup.json"
        self.setup_file.write_text(json.dumps(setup, indent=2))
        opener = self.tmp / "open-url"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.sign_in_file}"\n')
        opener.chmod(0o755)
        self.env = dict(
            os.environ,
            HF_HOME=str(home),
            HF_LEROBOT_HOME=str(home / "lerobot"),
            HF_LEROBOT_CALIBRATION=str(home / "calibration"),
            LEROBOT_SIM_USB=f"{self.follower}=1a86:55d3:E2E-FOLLOWER,{self.leader}=1a86:55d3:E2E-LEADER",
            TAVEMO_HTTP_SERVER=self.backend.http_url,
            TAVEMO_GRPC_SERVER=self.backend.flight_url,
            PLESSA_URL=self.backend.http_url,
            BROWSER=str(opener),  # the sign-in address is written down instead of opened
            PYTHONUNBUFFERED="1",
            COLUMNS="200",
        )

    def quorlix(self, *args: str) -> subprocess.Popen:
        """Start `quorlix ARGS` with 127.0.0.1 among its WebRTC addresses."""
        return self._spawn([sys.executable, "-m", "tavemo_local.loopback", "quorlix", *args], self._log(args[0]),
                           env=self.env)

    def _log(self, name: str) -> Path:
        self.logs[name] = self.tmp / f"{name}.log"
        return self.logs[name]

    def _spawn(self, command: list[str], log: Path, env=None) -> subprocess.Popen:
        with open(log, "wb") as out:
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
        self.procs.append(proc)
        return proc

    def log(self, name: str) -> str:
        return self.logs[name].read_text(errors="replace")

    def stop(self) -> None:
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
        for proc in reversed(self.procs):
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)


@pytest.fixture
def rig(tmp_path):
    """`rig(backend)`: a started `Rig` for the backend, stopped after the test."""
    made: list[Rig] = []

    def make(backend) -> Rig:
        r = Rig(tmp_path, backend)
        made.append(r)
        r.start_arms()
        return r

    yield make
    for r in made:
        r.stop()


# -- the backend, the robot computer and webcam mode of the tests with the test browser peer ------


@pytest.fixture
def local_backend(request, tmp_path):
    """The local backend on free loopback ports; in tests marked `datasets_on_disk` it also keeps
    what it receives as datasets on disk (in the test's `data` directory)."""
    from tavemo_local import LocalBackend

    data_dir = tmp_path / "data" if request.node.get_closest_marker("datasets_on_disk") else None
    with LocalBackend(data_dir=data_dir) as backend:
        yield backend


@pytest.fixture
def robot_computer(tmp_path, local_backend):
    """`robot_computer(size=...)`: a new `RobotComputer` (tests/e2e/capture_rig.py) on the test's
    backend, in a directory of its own; whatever of it still runs is ended after the test."""
    from tests.e2e.capture_rig import RobotComputer

    made = []

    def make(**kwargs):
        made.append(RobotComputer(tmp_path / f"run-{len(made)}", local_backend, **kwargs))
        return made[-1]

    yield make
    for rc in made:
        rc.kill()


@pytest.fixture
def webcam(tmp_path, local_backend):
    """`webcam(run=0, sign_in=..., hold_open=...)`: a started `Webcam` (tests/e2e/webcam_rig.py)
    on the test's backend, in the directory `webcam-<run>`; killed after the test."""
    from tests.e2e.webcam_rig import Webcam

    started = []

    def start(run: int = 0, **kwargs):
        folder = tmp_path / f"webcam-{run}"
        folder.mkdir()
        started.append(Webcam(folder, local_backend, **kwargs))
        return started[-1]

    yield start
    for w in started:
        w.kill()
