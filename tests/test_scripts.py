"""The README's commands when the set-up fails: `scripts/test.sh` and `scripts/demo.sh` stop there
with the set-up's error and status and run nothing after it, and the set-up's package installs
wait, bounded and saying so, while another program holds the package manager's lock.

The scripts run from a copy of the checkout's `scripts/` beside a `setup.sh` made to fail, and
Pythons in `.venv` and `.venv-lerobot` that only note that they were run."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"
LOCKED = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4347 (apt-get)"


@pytest.fixture
def checkout(tmp_path):
    """A copy of the scripts whose set-up fails with apt's lock error (status 100), for the lanes
    named in FAIL_LANES ("default", "real-lerobot"), and whose Pythons write to `ran`."""
    shutil.copytree(SCRIPTS, tmp_path / "scripts")
    (tmp_path / "scripts" / "setup.sh").write_text(
        "#!/usr/bin/env bash\n"
        'lane=${1:---default}; lane=${lane#--}\n'
        'echo "==> setting up $lane"\n'
        'case " $FAIL_LANES " in *" $lane "*) echo "' + LOCKED + '" >&2; exit 100 ;; esac\n')
    ran = tmp_path / "ran"
    for venv in (".venv", ".venv-lerobot"):
        python = tmp_path / venv / "bin" / "python"
        python.parent.mkdir(parents=True)
        python.write_text(f'#!/bin/sh\necho "{venv} $*" >> "{ran}"\n')
        python.chmod(0o755)
    for script in (tmp_path / "scripts").iterdir():
        script.chmod(0o755)
    return tmp_path


def run(checkout: Path, *args: str, fail: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLIX_DEMO")}
    env["FAIL_LANES"] = fail
    return subprocess.run([str(checkout / "scripts" / args[0]), *args[1:]], env=env, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


def ran(checkout: Path) -> list[str]:
    path = checkout / "ran"
    return path.read_text().splitlines() if path.exists() else []


@pytest.mark.parametrize("args, fail, expected_runs", [
    (["test.sh"], "default", []),                                    # both lanes: stops before the first
    (["test.sh", "tests/cli", "-q"], "default", []),                 # the first lane with pytest arguments
    (["test.sh", "--real-lerobot", "-q"], "real-lerobot", []),       # the second lane alone
    (["test.sh"], "real-lerobot", [".venv -m pytest"]),              # both: the first lane ran, the second not
])
def test_test_sh_stops_at_a_failed_set_up(checkout, args, fail, expected_runs):
    out = run(checkout, *args, fail=fail)
    assert out.returncode == 100, out.stdout + out.stderr
    assert LOCKED in out.stderr
    setup = "scripts/setup.sh --real-lerobot" if fail == "real-lerobot" else "scripts/setup.sh"
    assert f"error: the set-up failed ({setup}: status 100); nothing after it was run" in out.stderr
    assert ran(checkout) == expected_runs


def test_test_sh_runs_the_tests_after_a_set_up_that_worked(checkout):
    out = run(checkout, "test.sh", "tests/cli", "-q", fail="")
    assert out.returncode == 0, out.stdout + out.stderr
    assert ran(checkout) == [".venv -m pytest tests/cli -q"]


def test_demo_sh_stops_at_a_failed_set_up(checkout):
    out = run(checkout, "demo.sh", "--headless", fail="default")
    assert out.returncode == 100, out.stdout + out.stderr
    assert LOCKED in out.stderr
    assert "error: the set-up failed (scripts/setup.sh: status 100); nothing was started" in out.stderr
    assert ran(checkout) == [] and "starting" not in out.stdout


@pytest.fixture
def apt_get(tmp_path):
    """An apt-get on PATH that reports apt's lock error for its first `locked` runs."""

    def make(locked: int) -> dict:
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir(exist_ok=True)
        count = tmp_path / "apt-runs"
        script = bin_dir / "apt-get"
        script.write_text(
            "#!/bin/sh\n"
            f'n=$(cat "{count}" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "{count}"\n'
            f'if [ "$n" -le {locked} ]; then echo "{LOCKED}" >&2; exit 100; fi\n'
            'echo "apt-get $*"\n')
        script.chmod(0o755)
        return dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", APT_LOCK_STEP="0.1")

    return make


def test_package_installs_wait_for_the_package_manager_s_lock(apt_get):
    out = subprocess.run([str(SCRIPTS / "apt-get.sh"), "update", "-q"], env=apt_get(locked=2), capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "apt-get update -q\n"
    waits = [line for line in out.stderr.splitlines() if line.startswith("==> waiting for the package manager's lock")]
    assert len(waits) == 2 and "held by process 4347 (apt-get)" in waits[0], out.stderr
    assert LOCKED not in out.stderr


def test_a_lock_held_past_the_bound_ends_with_apt_s_error(apt_get):
    env = dict(apt_get(locked=1000), APT_LOCK_WAIT="1")
    out = subprocess.run([str(SCRIPTS / "apt-get.sh"), "install", "-y", "xvfb"], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 100
    assert LOCKED in out.stderr and "error: the package manager's lock was still held after" in out.stderr
    assert out.stdout == ""
