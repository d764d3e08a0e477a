"""The README's main command, `scripts/demo.sh --headless`: one short recording by itself, the
dataset's place and summary printed, every process it started gone when it ends (Ctrl-C too)."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time
import uuid
from pathlib import Path

import cv2
import numpy as np
import pytest

from tavemo_local.datasets import verify_recording

pytest.importorskip("quorlix.cli", reason="the command line is not built")

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.sh"


def demo_env(tmp_path: Path, mark: str) -> dict:
    # Set up already, and already in a loopback-only namespace (see conftest.py).
    return dict(os.environ, DEMO_DIR=str(tmp_path / "demo"), QUORLIX_DEMO_READY="1", QUORLIX_DEMO_NETNS="1",
                QUORLIX_DEMO_TEST_MARK=mark)


def processes_with(mark: str) -> list[str]:
    """Command lines of the live processes whose environment carries the mark."""
    found = []
    for environ in Path("/proc").glob("[0-9]*/environ"):
        try:
            if f"QUORLIX_DEMO_TEST_MARK={mark}".encode() in environ.read_bytes().split(b"\0"):
                found.append((environ.parent / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass  # ended meanwhile, or not ours to read
    return found


def wait_gone(mark: str, timeout: float = 10.0) -> list[str]:
    deadline = time.monotonic() + timeout
    while (left := processes_with(mark)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left


def test_demo_headless_records_one_episode_and_prints_the_dataset(tmp_path):
    mark = uuid.uuid4().hex
    run = subprocess.run([str(DEMO), "--headless", "--seconds", "2"], env=demo_env(tmp_path, mark),
                         capture_output=True, text=True, timeout=300)
    out = run.stdout
    assert run.returncode == 0, out + run.stderr
    assert "==> Operator page: http://127.0.0.1:8080/tavemo" in out
    dataset = Path(re.search(r"==> Dataset: (.+)", out).group(1))
    summary = verify_recording(dataset, lambda j: cv2.imdecode(np.frombuffer(j, np.uint8), cv2.IMREAD_COLOR))
    assert summary["exported"] and summary["totalEpisodes"] == 1 and summary["totalFrames"] >= 30
    assert f"1 episode(s), {summary['totalFrames']} frames in the summary, {summary['totalFrames']} on disk" in out
    assert (tmp_path / "demo" / "operator-page.png").stat().st_size > 10_000
    assert wait_gone(mark) == []


def test_demo_ends_every_process_it_started_on_ctrl_c(tmp_path):
    mark = uuid.uuid4().hex
    demo = subprocess.Popen([str(DEMO), "--headless", "--seconds", "120"], env=demo_env(tmp_path, mark),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        lines = []
        deadline = time.monotonic() + 120
        while not any("recording episode 1" in line for line in lines):
            line = demo.stdout.readline()
            assert line and time.monotonic() < deadline, "".join(lines)
            lines.append(line)
        time.sleep(1.5)  # frames of the open episode reach the backend
        assert processes_with(mark)
        os.killpg(demo.pid, signal.SIGINT)  # Ctrl-C in the terminal reaches the whole group
        rest, _ = demo.communicate(timeout=60)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait(10)
    assert demo.returncode == 130, "".join(lines) + rest
    assert wait_gone(mark) == []
    # The backend was stopped in the middle of the episode: what arrived is on disk, unfinished.
    [summary_file] = (tmp_path / "demo" / "data").glob("*/*/*/summary.json")
    summary = verify_recording(summary_file.parent)
    assert summary["exported"] is False and summary["episodes"][0]["finished"] is False
    assert summary["episodes"][0]["frames"] > 0
