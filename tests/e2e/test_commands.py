"""`quorlix capture` and `quorlix serve` end to end: simulated arms and a synthetic camera, the
local backend keeping the datasets on disk, and headless Chromium as the operator."""

from __future__ import annotations

import asyncio
import re
import signal
import time

import cv2
import numpy as np
import pytest

from tavemo_local import LocalBackend
from tavemo_local.chromium import Chromium
from tavemo_local.datasets import episode_file, read_table, verify_recording
from tavemo_local.operator import OperatorPage, wait_for_line

from tests.e2e.browser_steps import signed_in, wait_exit

pytest.importorskip("quorlix.cli", reason="the command line is not built")

CAMERA = "observation.images.cam_front"


def decode(jpeg: bytes):
    return cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)


def ended_episodes(log: str) -> list[int]:
    """Frame counts of the episodes the robot side ended, from its log lines."""
    return [int(n) for n in re.findall(r"Episode \d+ ended with (\d+) frames", log)]


def test_capture_records_two_episodes_with_a_retry_and_exports(tmp_path, rig, artefacts):
    with LocalBackend(data_dir=tmp_path / "data") as backend:
        r = rig(backend)
        capture = r.quorlix("capture")

        async def operate():
            async with Chromium() as browser:
                page = OperatorPage(browser, timeout=60)
                await page.open(await wait_for_line(r.sign_in_file, 60))  # the sign-in redirect
                await page.wait_connected()
                assert (await page.state())["videos"] == [CAMERA]
                assert await page.choose_cameras() == [CAMERA]

                await page.record_retried_episode(1, before=10, after=15)

                await page.start_episode(2)
                await page.wait_recorded_frames(30)
                stats = await page.video_stats()
                await browser.screenshot(artefacts / "operator-page.png")
                await page.end_episode(2)
                await page.end_session()
                return stats, await page.state()

        try:
            stats, state = asyncio.run(operate())
        except TimeoutError as exc:  # the page waited in vain: what the robot side printed says why
            raise AssertionError(f"{exc}\ncapture printed:\n{r.log('capture')}") from exc
        assert wait_exit(capture, 60, r.log("capture")) == 0, r.log("capture")
        recordings = backend.recordings("operator")
    log = r.log("capture")

    assert stats[CAMERA]["framesDecoded"] >= 30 and (stats[CAMERA]["width"], stats[CAMERA]["height"]) == (640, 480)
    assert [c["command"] for c in state["sent"]] == [
        "select_cameras", "start", "retry_episode", "end_episode", "start", "end_episode", "end"
    ]
    assert "Cameras selected: ['observation.images.cam_front']" in log
    assert re.search(r"Episode 0 reset, \d+ frames cleared", log)

    [directory] = recordings
    summary = verify_recording(directory, decode)
    assert summary["exported"] and summary["robotType"] == "so_follower" and summary["fps"] == 30
    # The episodes on disk are the ones the robot ended, frame for frame, with images of both kinds.
    frames = ended_episodes(log)
    assert [(e["episode"], e["frames"], e["imageFrames"]) for e in summary["episodes"]] == [
        (0, frames[0], frames[0]), (1, frames[1], frames[1])
    ]
    images = read_table(directory / episode_file(1, "images"))
    assert decode(images.column(CAMERA)[0].as_py()).shape == (480, 640, 3)


def test_serve_in_keyboard_mode_records_two_sessions_from_two_page_loads(tmp_path, rig, artefacts):
    with LocalBackend(data_dir=tmp_path / "data") as backend:
        r = rig(backend)
        serve = r.quorlix("serve")

        async def operate():
            async with Chromium() as browser:
                # First page load: through the sign-in, which serve mode asks for once.
                page, _ = await signed_in(browser, r.sign_in_file)
                await page.record_episode(1, seconds=1.0)
                await page.end_session()
                await page.wait_status("t.sessionEnded === true")
                # Second page load, the user named in the address: the next session, whose
                # camera choice serve mode kept.
                await page.open(f"{backend.http_url}/tavemo?userId=operator")
                await page.wait_connected()
                await page.record_episode(1, seconds=1.0)
                await browser.screenshot(artefacts / "operator-page-second-session.png")
                await page.end_session()
                return await page.state()

        state = asyncio.run(operate())
        deadline = time.monotonic() + 30
        while len(backend.recordings("operator")) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        serve.send_signal(signal.SIGINT)  # Ctrl-C ends serve mode, with the status of an interrupted program
        assert wait_exit(serve, 30, r.log("serve")) == 130, r.log("serve")
        recordings = backend.recordings("operator")
    log = r.log("serve")

    assert log.count("Authenticated as: operator") == 1
    statuses = [m["status"] for m in state["messages"] if "status" in m]
    assert statuses[:3] == ["waiting", "waiting", "recording"]  # no camera choice again
    assert len(recordings) == 2
    frames = ended_episodes(log)
    for directory, count in zip(recordings, frames):
        summary = verify_recording(directory, decode)
        assert summary["exported"] and [e["frames"] for e in summary["episodes"]] == [count]
