"""`quorlix webcam` worked through the operator page in headless Chromium, in a small window: the
page shows what the robot tells it (the delivery figures of an ended episode, why the session
ended, the export and where the dataset went), says so when the robot is gone instead of showing
its last status, and does not flood its log once the backend is gone; the status stays in view
however the page is scrolled.

The camera is a named pipe that the real OpenCV reads (tests/webcam/fifo_camera.py), shown to the
`quorlix` process by tests/webcam/site."""

from __future__ import annotations

import asyncio
import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tavemo_local import LocalBackend
from tavemo_local.chromium import Chromium
from tavemo_local.operator import OperatorPage

from tests.e2e.browser_steps import signed_in
from tests.e2e.webcam_rig import webcam_environment
from tests.webcam.fifo_camera import FifoCamera

pytest.importorskip("quorlix.webcam", reason="the recording modules are not built")

TESTS = Path(__file__).resolve().parents[1]
QUORLIX = Path(sys.executable).parent / "quorlix"
KEY = "observation.images.cam_front"
SMALL = (420, 620)  # a small window: the page's narrow layout, most of it below the fold


class WebcamRobot:
    """`quorlix webcam` with a pipe camera; the sign-in address it asks to open is written down."""

    def __init__(self, tmp: Path, backend) -> None:
        self.camera = FifoCamera(tmp / "camera")
        self.sign_in_file = tmp / "sign-in-url"
        self.fault = tmp / "camera-fault"
        self.log = tmp / "webcam.log"
        opener = tmp / "open-url"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.sign_in_file}"\n')
        opener.chmod(0o755)
        env = webcam_environment(tmp, backend, self.camera, self.fault, str(opener))
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen([str(QUORLIX), "webcam"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def wait(self, timeout: float = 60) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"quorlix webcam did not end:\n{self.output()[-3000:]}")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.camera.close()


@pytest.fixture
def robot(tmp_path):
    made: list[WebcamRobot] = []

    def start(backend) -> WebcamRobot:
        made.append(WebcamRobot(tmp_path, backend))
        return made[-1]

    yield start
    for r in made:
        r.stop()


async def status_bar_in_view(browser) -> dict:
    """Scrolls to the end of the page; returns where the status bar is and what it says."""
    return await browser.evaluate(
        "(() => { window.scrollTo(0, document.documentElement.scrollHeight);"
        " const r = document.getElementById('status-bar').getBoundingClientRect();"
        " return {scrolled: window.scrollY, top: r.top, bottom: r.bottom, height: window.innerHeight,"
        " status: document.getElementById('status').textContent,"
        " notice: document.getElementById('notice').hidden ? '' : document.getElementById('notice').textContent,"
        " problem: document.getElementById('status-bar').classList.contains('problem')}; })()"
    )


async def open_and_record(browser, robot_, seconds=1.0) -> OperatorPage:
    page, chosen = await signed_in(browser, robot_.sign_in_file)
    assert chosen == [KEY]
    await page.record_episode(1, seconds=seconds)
    return page


def test_the_page_shows_the_delivery_the_end_and_the_export_in_a_small_window(tmp_path, robot, artefacts):
    with LocalBackend(data_dir=tmp_path / "data") as backend:
        r = robot(backend)

        async def operate():
            async with Chromium(width=SMALL[0], height=SMALL[1]) as browser:
                page = await open_and_record(browser, r)
                idle = await page.wait_status("t.messages.find(m => m.status === 'idle')")
                delivery = await browser.evaluate("document.getElementById('delivery').textContent")
                await page.start_episode(2)
                await page.wait_recorded_frames(10)
                recording = await status_bar_in_view(browser)
                await browser.screenshot(artefacts / "webcam-page-small-recording.png")
                await page.end_session()
                await page.wait_status("t.ended && t.link === 'disconnected'"
                                       " && t.progress && t.progress.lastExport && t.progress.exports > 0")
                ended = await status_bar_in_view(browser)
                export = await browser.evaluate("document.getElementById('export').textContent")
                await browser.screenshot(artefacts / "webcam-page-small-ended.png")
                return idle, delivery, recording, ended, export, await page.state()

        idle, delivery, recording, ended, export, state = asyncio.run(operate())
        assert r.wait() == 0, r.output()[-3000:]
        [dataset] = backend.recordings("operator")

    # The status stays in view with the page scrolled to its end.
    for bar in (recording, ended):
        assert bar["scrolled"] > 0 and bar["top"] == 0 and bar["bottom"] <= bar["height"], bar
    assert recording["status"] == "recording episode 2" and not recording["problem"]
    # Why the session ended, and where the export went.
    assert ended["status"] == "session ended: Session ended by the operator; press Connect (or reload) for the next one"
    assert ended["notice"] == f"exported: {dataset}" and not ended["problem"]
    assert export.startswith("webcam_capture: 2 episode(s), ") and export.endswith(f" frames → {dataset}")
    # The delivery figures of the ended episode, when the robot sends them.
    if "frames" in idle:
        assert delivery.startswith(f"episode 1: {idle['frames']} frame(s), {idle['delivered']} delivered")
    else:
        assert delivery == "–"
    assert state["errors"] == []


def test_the_page_shows_an_error_on_the_robot(tmp_path, robot, artefacts):
    with LocalBackend(data_dir=tmp_path / "data") as backend:
        r = robot(backend)

        async def operate():
            async with Chromium(width=SMALL[0], height=SMALL[1]) as browser:
                page = await open_and_record(browser, r)
                await page.start_episode(2)
                await page.wait_recorded_frames(5)
                r.fault.write_text("camera unplugged")
                await page.wait_status("t.ended && t.progress && t.progress.exports > 0")
                bar = await status_bar_in_view(browser)
                await browser.screenshot(artefacts / "webcam-page-error.png")
                return bar, await page.state()

        bar, state = asyncio.run(operate())
        assert r.wait() == 1
        [dataset] = backend.recordings("operator")
    assert bar["status"].startswith("session ended: RuntimeError: camera unplugged")
    assert bar["notice"] == "error on the robot: RuntimeError: camera unplugged" and bar["problem"]
    assert state["errors"] == ["robot: session ended with an error: RuntimeError: camera unplugged"]
    # The episode the robot ended is in the export; the one it left open is kept as unfinished.
    summary = json.loads((dataset / "summary.json").read_text())
    assert [(e["episode"], e["finished"]) for e in summary["episodes"]] == [(0, True), (1, False)]


def test_the_page_notices_the_robot_and_the_backend_going(tmp_path, robot, artefacts):
    backend = LocalBackend(data_dir=tmp_path / "data").start()
    try:
        r = robot(backend)

        async def operate():
            async with Chromium(width=SMALL[0], height=SMALL[1]) as browser:
                page = await open_and_record(browser, r)
                await page.start_episode(2)
                await page.wait_recorded_frames(5)
                # The robot computer dies in the middle of the episode: no word from it.
                r.proc.send_signal(signal.SIGKILL)
                t0 = time.monotonic()
                await page.wait_status("t.link !== 'connected' || t.silentFor >= 8000", timeout=40)
                noticed = time.monotonic() - t0
                gone = await status_bar_in_view(browser)
                await browser.screenshot(artefacts / "webcam-page-robot-gone.png")
                # Then the backend goes: the page says so once and polls less and less often.
                errors = len((await page.state())["errors"])
                backend.stop()
                await asyncio.sleep(20)
                down = await status_bar_in_view(browser)
                after = (await page.state())["errors"][errors:]
                log_lines = await browser.evaluate("document.getElementById('messages').children.length")
                await browser.screenshot(artefacts / "webcam-page-backend-gone.png")
                return noticed, gone, down, after, log_lines

        noticed, gone, down, after, log_lines = asyncio.run(operate())
    finally:
        backend.stop()
    print(f"the page noticed the robot gone after {noticed:.1f} s; errors logged in 20 s without the backend: {after}")
    assert gone["status"].startswith(("robot disconnected", "robot not answering")), gone
    assert gone["status"].endswith("(last status: recording episode 2)") and gone["problem"], gone
    assert down["notice"].startswith("backend unreachable") and down["problem"], down
    assert len(after) == 1 and after[0].startswith("backend: "), after
    assert log_lines < 60
