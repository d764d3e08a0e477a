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
import re
import time

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")
pytest.importorskip("quorlix.webcam", reason="the recording modules are not built")

from tavemo_local import LocalBackend  # noqa: E402

from tests.e2e.browser_steps import signed_in, text_of, wait_exit  # noqa: E402
from tests.e2e.capture_rig import choose_camera, start_episode  # noqa: E402
from tests.e2e.checks import (  # noqa: E402
    ENDING, SLOW_PUT, complete_frames, episodes_on_disk, frames_of, summary_figures, told_every_second, wait_nth)
from tests.e2e.webcam_rig import connect, start_recording  # noqa: E402
from tests.peer_arrivals import Arrivals  # noqa: E402

pytestmark = pytest.mark.datasets_on_disk

RESET = "POST /sessions/episodes/reset"


def retried(value):
    return lambda m: m.get("status") == "recording" and m.get("retried") is value


# ---------------------------------------------------------------------------------------------
# A reset refused once


def test_capture_a_refused_retry_leaves_the_take_going_and_a_retry_again_restarts_it(robot_computer, browser_peer,
                                                                                     local_backend):
    user = local_backend.user_name
    rc = robot_computer().start("capture")
    peer = rc.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend, 1, frames=8)
    local_backend.set_override(RESET, status=500, text="episode store busy", times=1)
    peer.send({"command": "retry_episode"})
    refused = peer.wait_for_message(retried(False), timeout=30)
    assert refused == {"status": "recording", "retried": False,
                       "reason": "the backend answered 500 Internal Server Error"}
    before = frames_of(local_backend, user, 0)
    local_backend.wait_for_batches(before + 8, user_id=user, kind="data", episode_idx=0, timeout=30)
    peer.send({"command": "end_episode"})
    assert wait_nth(peer, "idle", 1)["completed"] is True

    # the next episode's retry is reset: only its second take is kept
    start_episode(peer, local_backend, 2, frames=8)
    peer.send({"command": "retry_episode"})
    peer.wait_for_message(retried(True), timeout=30)
    first_take = frames_of(local_backend, user, 1)
    local_backend.wait_for_batches(first_take + 8, user_id=user, kind="data", episode_idx=1, timeout=30)
    peer.send({"command": "end_episode"})
    assert wait_nth(peer, "idle", 2)["completed"] is True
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
    peer = connect(browser_peer, w, local_backend)
    start_recording(peer, local_backend, frames=8)
    local_backend.set_override(RESET, status=500, text="episode store busy", times=1)
    peer.send({"command": "retry_episode"})
    refused = peer.wait_for_message(retried(False), timeout=30)
    assert refused == {"status": "recording", "episode": 1, "retried": False,
                       "reason": "the backend answered 500 Internal Server Error"}
    before = frames_of(local_backend, "operator", 0)
    local_backend.wait_for_batches(before + 8, user_id="operator", kind="data", episode_idx=0, timeout=30)
    peer.send({"command": "end_episode"})
    assert wait_nth(peer, "idle", 1)["completed"] is True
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
    (first, *_) = told_every_second(arrivals, "retrying_episode", sent, t)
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
    choose_camera(peer)
    start_episode(peer, local_backend, 1, frames=8)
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
    peer = connect(browser_peer, w, local_backend)
    arrivals = Arrivals(peer)
    start_recording(peer, local_backend, frames=8)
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

    with LocalBackend(data_dir=tmp_path / "data") as backend:
        r = rig(backend)
        capture = r.quorlix("capture")

        async def operate():
            async with Chromium() as browser:
                page, _ = await signed_in(browser, r.sign_in_file)
                await page.start_episode(1)
                await page.wait_recorded_frames(10)

                backend.set_override(RESET, status=500, text="episode store busy", times=1)
                await browser.click("#retry")
                await page.wait_status("t.phase === 'recording' && t.retryRefused !== null")
                refused = (await text_of(browser, "status"), await text_of(browser, "notice"),
                           await browser.evaluate("document.getElementById('retry').disabled"))
                await browser.screenshot(artefacts / "operator-page-retry-refused.png")

                backend.flight.put_delay = SLOW_PUT
                await asyncio.sleep(2.0)
                await browser.click("#retry")
                await page.wait_status("t.phase === 'retrying_episode' && t.retrying && t.retrying.waited >= 1")
                waiting = await text_of(browser, "status")
                await browser.screenshot(artefacts / "operator-page-retry-waiting.png")
                backend.flight.put_delay = 0.0
                await page.wait_status("t.phase === 'recording' && t.retried === true && t.retryRefused === null")
                await page.end_episode(1)
                await page.end_session()
                return refused, waiting

        refused, waiting = asyncio.run(operate())
        assert wait_exit(capture, 60, lambda: r.log("capture")) == 0, r.log("capture")

    status, notice, retry_disabled = refused
    assert status == "recording episode 1 (not retried)"
    assert notice == ("episode 1 was not retried: the backend answered 500 Internal Server Error; "
                      "its take goes on")
    assert retry_disabled is False  # the operator may retry again
    assert re.fullmatch(r"retrying episode 1: \d+ of \d+ frame\(s\) still on their way to the backend "
                        r"\(\d+ s of at most 10 s\)", waiting), waiting

