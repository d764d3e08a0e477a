"""A retry that the backend does not reset never restarts the take: `quorlix capture` and `quorlix
webcam` against the local backend whose episode-reset request answers 500 once (the take goes on,
the page hears "retried": false with the reason, a retry again restarts the take), and against a
Flight server slow enough that the retry's wait on the take's uploads runs out (bounded, the page
told every second what is pending) or is cut short by "end" from the browser, which then ends the
session within 2 s. The dataset on disk holds one take per episode, with timestamps that only go
forward, and the summary's not-delivered count is what the server lacks.

Real processes of the installed command against simulated arms (or a pipe camera), the local
backend keeping its datasets on disk and the test browser peer, in a loopback-only namespace.
"""

from __future__ import annotations

import asyncio
import importlib.util
import re
import subprocess
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")
pytest.importorskip("quorlix.webcam", reason="the recording modules are not built")

from tavemo_local import LocalBackend  # noqa: E402


def _load(name):
    spec = importlib.util.spec_from_file_location(f"_refused_retry_{name}", Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_exits = _load("test_recording_exits")
_ends = _load("test_refused_episode_end")
_webcam = _load("test_webcam_command")
RobotComputer, CAMERA = _exits.RobotComputer, _exits.CAMERA
episodes_on_disk, record_take = _ends.episodes_on_disk, _ends.record_take

RESET = "POST /sessions/episodes/reset"
ENDING = 'the session is ending ("end" from the browser) with '
SLOW_PUT = 0.3  # seconds per upload: the link delivers about 3 frames a second of 30


@pytest.fixture
def local_backend(tmp_path):
    """The local backend, keeping what it receives as datasets on disk."""
    with LocalBackend(data_dir=tmp_path / "data") as backend:
        yield backend


@pytest.fixture
def robot_computer(tmp_path, local_backend):
    made = []

    def make():
        made.append(RobotComputer(tmp_path / f"run-{len(made)}", local_backend))
        return made[-1]

    yield make
    for rc in made:
        if rc.proc is not None and rc.proc.poll() is None:
            rc.proc.kill()
            rc.proc.wait(10)
        rc.follower.stop()
        rc.leader.stop()


@pytest.fixture
def webcam(tmp_path, local_backend):
    started = []

    def start():
        folder = tmp_path / f"webcam-{len(started)}"
        folder.mkdir()
        started.append(_webcam.Webcam(folder, local_backend))
        return started[-1]

    yield start
    for w in started:
        w.kill()


class Arrivals:
    """When each message reached the browser peer (looked at every 20 ms)."""

    def __init__(self, peer):
        self.peer, self.seen, self._stop = peer, [], threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            now = time.monotonic()
            self.seen.extend((now, m) for m in self.peer.messages[len(self.seen):])
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def wait(self, predicate, after=0.0, timeout=60):
        """The first message after `after` (a monotonic time) that `predicate` takes, and its time."""
        deadline = time.monotonic() + timeout
        while True:
            for t, m in self.seen:
                if t >= after and isinstance(m, dict) and predicate(m):
                    return t, m
            assert time.monotonic() < deadline, f"no such message: {self.peer.messages}"
            time.sleep(0.02)

    def times(self, status, start, end):
        return [t for t, m in self.seen if isinstance(m, dict) and m.get("status") == status and start <= t <= end]


def retried(value):
    return lambda m: m.get("status") == "recording" and m.get("retried") is value


def told_every_second(arrivals, start, end):
    """The retry's wait statuses between `start` (the command sent) and `end` (its outcome)."""
    times = arrivals.times("retrying_episode", start, end)
    gaps = [b - a for a, b in zip([start] + times, times + [end])]
    # one a second, the first after half a second; margins for a busy machine
    assert len(times) >= int(end - start) - 1 and max(gaps) < 1.8, (end - start, gaps)
    return times


def frames_of(backend, user, episode):
    return len(backend.batches(user_id=user, kind="data", episode_idx=episode))


def complete_frames(backend, user):
    """Frames of which the server holds both the data and the images."""
    keys = {kind: {(b.episode_idx, b.frame_idx) for b in backend.batches(user_id=user, kind=kind)}
            for kind in ("data", "images")}
    return len(keys["data"] & keys["images"])


def summary_figures(out):
    (line,) = re.findall(r"Session summary: (\d+) episode\(s\), (\d+) frames recorded, (\d+) not delivered", out)
    return tuple(int(x) for x in line)


# ---------------------------------------------------------------------------------------------
# A reset refused once


def test_capture_a_refused_retry_leaves_the_take_going_and_a_retry_again_restarts_it(robot_computer, browser_peer,
                                                                                     local_backend):
    user = local_backend.user_name
    rc = robot_computer().start("capture")
    peer = rc.browser(browser_peer)
    peer.wait_for_status("camera_selection", timeout=30)
    peer.send({"command": "select_cameras", "selected": [CAMERA]})
    record_take(peer, local_backend, 1, 0)
    local_backend.set_override(RESET, status=500, text="episode store busy", times=1)
    peer.send({"command": "retry_episode"})
    refused = peer.wait_for_message(retried(False), timeout=30)
    assert refused == {"status": "recording", "retried": False,
                       "reason": "the backend answered 500 Internal Server Error"}
    before = frames_of(local_backend, user, 0)
    local_backend.wait_for_batches(before + 8, user_id=user, kind="data", episode_idx=0, timeout=30)
    peer.send({"command": "end_episode"})
    assert _ends.wait_idle(peer, 1)["completed"] is True

    # the next episode's retry is reset: only its second take is kept
    record_take(peer, local_backend, 2, 1)
    peer.send({"command": "retry_episode"})
    peer.wait_for_message(retried(True), timeout=30)
    first_take = frames_of(local_backend, user, 1)
    local_backend.wait_for_batches(first_take + 8, user_id=user, kind="data", episode_idx=1, timeout=30)
    peer.send({"command": "end_episode"})
    assert _ends.wait_idle(peer, 2)["completed"] is True
    rc.acted = time.monotonic()
    peer.send({"command": "end"})
    status, _, out = rc.finish()

    assert status == 0, out
    assert ("The retry did not happen (the backend answered 500 Internal Server Error): the take goes on; "
            "retry again, end the episode or end the session") in out
    assert "Episode reset. Recording restarted." in out
    episodes = episodes_on_disk(local_backend)  # timestamps only go forward in each
    assert [(e["episode"], e["finished"]) for e in episodes] == [(0, True), (1, True)]
    # the refused retry kept every frame of the take, the confirmed one dropped the first take
    assert episodes[0]["frames"] == frames_of(local_backend, user, 0) > before
    assert 8 <= episodes[1]["frames"] < frames_of(local_backend, user, 1)


def test_webcam_a_refused_retry_leaves_the_take_going(webcam, local_backend, browser_peer):
    w = webcam()
    peer = _webcam.connect(browser_peer, w, local_backend)
    _webcam.start_recording(peer, local_backend, frames=8)
    local_backend.set_override(RESET, status=500, text="episode store busy", times=1)
    peer.send({"command": "retry_episode"})
    refused = peer.wait_for_message(retried(False), timeout=30)
    assert refused == {"status": "recording", "episode": 1, "retried": False,
                       "reason": "the backend answered 500 Internal Server Error"}
    before = frames_of(local_backend, "operator", 0)
    local_backend.wait_for_batches(before + 8, user_id="operator", kind="data", episode_idx=0, timeout=30)
    peer.send({"command": "end_episode"})
    assert _ends.wait_idle(peer, 1)["completed"] is True
    peer.send({"command": "end"})
    status = w.finish(timeout=60)
    out = w.output()
    assert status == 0, out[-4000:]
    assert "The retry did not happen (the backend answered 500 Internal Server Error): the take goes on" in out
    assert "Episode reset." not in out
    (episode,) = episodes_on_disk(local_backend)
    assert episode["finished"] and episode["frames"] == frames_of(local_backend, "operator", 0) > before


# ---------------------------------------------------------------------------------------------
# A slow link


def retry_on_a_slow_link(peer, backend, user, arrivals):
    """With a backlog of the take's uploads: a retry whose wait runs out, then a retry that "end"
    cuts short. Returns the seconds from "end" to the page's "ended"."""
    backend.flight.put_delay = SLOW_PUT
    time.sleep(3.0)  # a backlog builds up
    sent = time.monotonic()
    peer.send({"command": "retry_episode"})
    t, refused = arrivals.wait(retried(False), after=sent, timeout=30)
    assert re.fullmatch(r"\d+ upload\(s\) of the take are still pending after 10 s", refused["reason"]), refused
    assert 9.5 <= t - sent < 14, t - sent  # bounded, as the session's limit says
    (first, *_) = told_every_second(arrivals, sent, t)
    status = next(m for at, m in arrivals.seen if at == first and m.get("status") == "retrying_episode")
    assert status["pending"] > 0 and status["limit"] == 10.0, status

    sent = time.monotonic()
    peer.send({"command": "retry_episode"})
    arrivals.wait(lambda m: m.get("status") == "retrying_episode", after=sent, timeout=10)
    time.sleep(1.0)
    ended = time.monotonic()
    peer.send({"command": "end"})
    t, cut = arrivals.wait(retried(False), after=ended, timeout=30)
    assert cut["reason"].startswith(ENDING), cut
    t, final = arrivals.wait(lambda m: m.get("status") == "ended", after=ended, timeout=30)
    assert backend.requests("/sessions/episodes/reset") == []  # never asked with the take's uploads pending
    return t - ended, final


def test_capture_a_retry_on_a_slow_link_is_bounded_and_yields_to_end(robot_computer, browser_peer, local_backend):
    user = local_backend.user_name
    rc = robot_computer().start("capture")
    peer = rc.browser(browser_peer)
    arrivals = Arrivals(peer)
    peer.wait_for_status("camera_selection", timeout=30)
    peer.send({"command": "select_cameras", "selected": [CAMERA]})
    record_take(peer, local_backend, 1, 0)
    took, final = retry_on_a_slow_link(peer, local_backend, user, arrivals)
    rc.acted = time.monotonic()
    status, _, out = rc.finish(timeout=90)
    arrivals.stop()
    print(f"capture: 'end' during the retry's wait: the page's 'ended' after {took:.2f} s")
    assert took < 2.0, (took, out)
    # the take's end could not be asked in time: the episode is left open, and the command says so
    assert "Episode 1 was left open on the backend" in final["reason"], final
    assert status == 1, out
    episodes, frames, undelivered = summary_figures(out)
    assert episodes == 0 and undelivered == frames - complete_frames(local_backend, user) > 0, out


def test_webcam_a_retry_on_a_slow_link_is_bounded_and_yields_to_end(webcam, local_backend, browser_peer):
    w = webcam()
    peer = _webcam.connect(browser_peer, w, local_backend)
    arrivals = Arrivals(peer)
    _webcam.start_recording(peer, local_backend, frames=8)
    took, final = retry_on_a_slow_link(peer, local_backend, "operator", arrivals)
    status = w.finish(timeout=90)
    arrivals.stop()
    out = w.output()
    print(f"webcam: 'end' during the retry's wait: the page's 'ended' after {took:.2f} s")
    assert took < 2.0, (took, out[-4000:])
    assert "Episode 1 was left open on the backend" in final["reason"], final
    assert status == 1, out[-4000:]
    episodes, frames, undelivered = summary_figures(out)
    assert episodes == 0 and undelivered == frames - complete_frames(local_backend, "operator") > 0, out[-4000:]


# ---------------------------------------------------------------------------------------------
# The operator page


def test_the_operator_page_shows_a_refused_retry_and_a_retry_waiting_on_uploads(tmp_path, rig, artefacts):
    from tavemo_local.chromium import Chromium
    from tavemo_local.operator import OperatorPage, wait_for_line

    with LocalBackend(data_dir=tmp_path / "data") as backend:
        r = rig(backend)
        capture = r.quorlix("capture")

        async def text(browser, element):
            return await browser.evaluate(f"document.getElementById({element!r}).textContent")

        async def operate():
            async with Chromium() as browser:
                page = OperatorPage(browser, timeout=60)
                await page.open(await wait_for_line(r.sign_in_file, 60))
                await page.wait_connected()
                await page.choose_cameras()
                await page.start_episode(1)
                await page.wait_recorded_frames(10)

                backend.set_override(RESET, status=500, text="episode store busy", times=1)
                await browser.click("#retry")
                await page.wait_status("t.phase === 'recording' && t.retryRefused !== null")
                refused = (await text(browser, "status"), await text(browser, "notice"),
                           await browser.evaluate("document.getElementById('retry').disabled"))
                await browser.screenshot(artefacts / "operator-page-retry-refused.png")

                backend.flight.put_delay = SLOW_PUT
                await asyncio.sleep(2.0)
                await browser.click("#retry")
                await page.wait_status("t.phase === 'retrying_episode' && t.retrying && t.retrying.waited >= 1")
                waiting = await text(browser, "status")
                await browser.screenshot(artefacts / "operator-page-retry-waiting.png")
                backend.flight.put_delay = 0.0
                await page.wait_status("t.phase === 'recording' && t.retried === true && t.retryRefused === null")
                await page.end_episode(1)
                await page.end_session()
                return refused, waiting

        refused, waiting = asyncio.run(operate())
        try:
            assert capture.wait(60) == 0, r.log("capture")
        except subprocess.TimeoutExpired:
            capture.kill()
            pytest.fail(f"quorlix capture did not end:\n{r.log('capture')}")

    status, notice, retry_disabled = refused
    assert status == "recording episode 1 (not retried)"
    assert notice == ("episode 1 was not retried: the backend answered 500 Internal Server Error; "
                      "its take goes on")
    assert retry_disabled is False  # the operator may retry again
    assert re.fullmatch(r"retrying episode 1: \d+ of \d+ frame\(s\) still on their way to the backend "
                        r"\(\d+ s of at most 10 s\)", waiting), waiting

