"""The operator page in headless Chromium against a robot side made from `TavemoSession`.

The robot side here plays the recording loop with the landed session object: browser sign-in,
connect, camera choice, episodes with a retry, the end with the dataset export. The browser
goes through the sign-in redirect to the page and works it like a person; the test then reads
the dataset on disk, the video frames that the page decoded, and keeps a screenshot.
"""

from __future__ import annotations

import asyncio
import json
import threading
import time

import cv2
import numpy as np
import pytest

from tavemo_local import LocalBackend
from tavemo_local.chromium import Chromium
from tavemo_local.datasets import episode_file, read_table, verify_recording
from tavemo_local.operator import OperatorPage

CAMERAS = ["observation.images.cam_front", "observation.images.cam_wrist"]
COLOURS = [(40, 90, 160), (150, 80, 30)]
FPS = 30
WIDTH, HEIGHT = 320, 240


def camera_image(camera: int, n: int) -> np.ndarray:
    """A synthetic camera image: a colour per camera, a bar that moves with the frame number."""
    img = np.zeros((HEIGHT, WIDTH, 3), np.uint8)
    img[:, :] = COLOURS[camera]
    x = (n * 7) % WIDTH
    img[:, max(0, x - 12) : x + 12] = (240, 240, 240)
    img[HEIGHT // 2 - 4 : HEIGHT // 2 + 4, :] = (n % 256, 255 - n % 256, 128)
    return img


class SessionRobot(threading.Thread):
    """The robot side of one recording session on a `TavemoSession`, in its own thread.

    It keeps what it logged: `logged[episode index]` is the number of frames (closing frame
    included) of each ended episode, after any retry.
    """

    def __init__(self, server_url: str) -> None:
        super().__init__(name="session-robot", daemon=True)
        self.server_url = server_url
        self.logged: dict[int, int] = {}
        self.retries = 0
        self.selected: list = []
        self.statuses: list = []
        self.error: BaseException | None = None
        self.done = threading.Event()
        self._stop_previews = threading.Event()
        self._frame = 0

    def run(self) -> None:
        try:
            self.record()
        except BaseException as exc:  # reported by the test
            self.error = exc
        finally:
            self._stop_previews.set()
            self.done.set()

    def push_images(self, session) -> dict:
        self._frame += 1
        images = {name: camera_image(i, self._frame) for i, name in enumerate(CAMERAS)}
        for name, image in images.items():
            session.update_frame(name, image)
        return images

    def previews(self, session) -> None:
        while not self._stop_previews.wait(1 / FPS):
            self.push_images(session)

    def status(self, session, status, data=None) -> None:
        self.statuses.append((status, data))
        session.send_status(status, data)

    def wait_for(self, session, accepted: set) -> str:
        while True:
            cmd = session.wait_for_command(timeout=0.05)
            if cmd in accepted or cmd == "end":
                return cmd
            if not session.is_connected:
                return "end"

    def record(self) -> None:
        from quorlix.session import TavemoSession

        # No user id: the session signs the user in through the browser first.
        session = TavemoSession(
            camera_names=CAMERAS, repo_id="teleoperation", robot_type="test_arm", fps=FPS, server_url=self.server_url
        )
        previews = threading.Thread(target=self.previews, args=(session,), daemon=True)
        export = False
        try:
            previews.start()
            assert session.connect(timeout=60.0), "the browser did not connect"
            self.status(session, "camera_selection", {"cameras": CAMERAS, "selected": CAMERAS})
            if self.wait_for(session, {"select_cameras"}) == "end":
                return
            self.selected = list(session.get_camera_selection())
            episode = 0
            while True:
                self.status(session, "waiting", {"episode": episode + 1})
                if self.wait_for(session, {"start"}) == "end":
                    export = True
                    break
                episode += 1
                self.status(session, "recording", {"episode": episode})
                if self.record_episode(session) == "end":
                    export = True
                    break
                self.status(session, "idle", {"episode": episode, "completed": True})
        finally:
            self._stop_previews.set()
            previews.join(5)
            session.close(export=export)

    def record_episode(self, session) -> str:
        start = time.monotonic()
        frames = 0
        while True:
            cmd = session.wait_for_command(timeout=0.001)
            if cmd == "retry_episode":
                assert session.reset_episode()
                self.retries += 1
                frames, start = 0, time.monotonic()
                self.status(session, "recording", {"retried": True})
                continue
            last = cmd in ("end_episode", "end") or not session.is_connected
            images = self.push_images(session)
            observation = {name: images[name] for name in self.selected}
            observation["state"] = np.full(6, frames, np.float32)
            observation["timestamp"] = time.monotonic() - start
            session.log_frame(observation, [float(frames)] * 6, episode_end=last)
            frames += 1
            if last:
                index = session.episode_index
                assert session.end_episode()
                self.logged[index] = frames
                return "end" if cmd != "end_episode" else cmd
            time.sleep(1 / FPS)


def decode(jpeg: bytes):
    """The image of JPEG bytes (BGR), or None when they do not decode."""
    return cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)


def test_operator_page_records_two_episodes_with_a_retry(tmp_path, artefacts, monkeypatch):
    import webbrowser

    import quorlix.config

    opened: list[str] = []
    monkeypatch.setattr(webbrowser, "open", lambda url, *a, **k: opened.append(url) or True)
    with LocalBackend(user_name="ana", data_dir=tmp_path / "data") as backend:
        monkeypatch.setattr(quorlix.config, "PLESSA_URL", backend.http_url)
        monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", backend.flight_url)
        robot = SessionRobot(backend.http_url)
        robot.start()

        async def operate():
            async with Chromium() as browser:
                page = OperatorPage(browser)
                t0 = time.monotonic()
                while not opened:
                    assert time.monotonic() - t0 < 30 and not robot.done.is_set(), robot.error
                    await asyncio.sleep(0.05)
                # The robot's sign-in address: the backend redirects to the robot's callback,
                # whose page sends the browser on to the operator page.
                await page.open(opened[0])
                await page.wait_connected()
                state = await page.state()
                assert state["userId"] == "ana" and state["messages"][0] == {"type": "camera_names", "names": CAMERAS}
                assert state["videos"] == CAMERAS
                assert await page.choose_cameras() == CAMERAS

                await page.record_retried_episode(1, before=10, after=15)

                await page.start_episode(2)
                await page.wait_recorded_frames(20)
                stats = await page.video_stats()
                colours = await page.video_colours()
                await browser.screenshot(artefacts / "operator-page.png")
                await page.end_episode(2)
                await page.end_session()
                assert not [line for line in browser.console if line.startswith("page error")], browser.console
                return stats, colours, await page.state()

        stats, colours, state = asyncio.run(operate())
        assert robot.done.wait(60), "the robot side did not finish"
        assert robot.error is None, robot.error
        recordings = backend.recordings("ana")

    # Every camera's video was decoded in the page, at the size the robot sends, each under its
    # own name (told apart by the camera's colour).
    assert set(stats) == set(CAMERAS)
    for figures in stats.values():
        assert figures["framesDecoded"] >= 30 and (figures["width"], figures["height"]) == (WIDTH, HEIGHT)
    for camera, colour in zip(CAMERAS, COLOURS):
        assert np.abs(np.subtract(colours[camera], colour)).max() < 30, (camera, colours)
    assert [c["command"] for c in state["sent"]] == [
        "select_cameras", "start", "retry_episode", "end_episode", "start", "end_episode", "end"
    ]
    assert state["errors"] == []
    assert robot.selected == CAMERAS and robot.retries == 1

    # The dataset on disk: two episodes, every frame of both kinds, the summary.
    assert len(recordings) == 1
    directory = recordings[0]
    assert directory.parent.name == "teleoperation" and directory.parent.parent.name == "ana"
    summary = json.loads((directory / "summary.json").read_text())
    assert summary["exported"] is True and summary["fps"] == FPS and summary["robotType"] == "test_arm"
    assert [(e["episode"], e["frames"], e["imageFrames"], e["finished"]) for e in summary["episodes"]] == [
        (0, robot.logged[0], robot.logged[0], True),
        (1, robot.logged[1], robot.logged[1], True),
    ]
    assert summary["totalFrames"] == robot.logged[0] + robot.logged[1]
    assert verify_recording(directory, decode) == summary
    images = read_table(directory / episode_file(1, "images"))
    assert [c for c in CAMERAS if c in images.column_names] == CAMERAS
    assert decode(images.column(CAMERAS[1])[0].as_py()).shape == (HEIGHT, WIDTH, 3)
    data = read_table(directory / episode_file(1, "data"))
    assert data.column("state").to_pylist()[-1] == [float(robot.logged[1] - 1)] * 6
    assert all(f"frame_scores:{c}:blur_score" in data.column_names for c in CAMERAS)
    assert sorted(p.name for p in directory.iterdir()) == sorted(
        [episode_file(e, k) for e in (0, 1) for k in ("data", "images")] + ["summary.json"]
    )
