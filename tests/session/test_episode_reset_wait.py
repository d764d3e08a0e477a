"""A retry (reset_episode) on a link slower than the recording: the reset is asked only once every
upload of the take (frame data and images) reached the backend, the wait is bounded as a whole,
the page hears every second what is pending, an "end" from the browser or an interrupt cuts the
wait short, and the coroutine form lets the event loop (the browser's link) run meanwhile. A
reset not done leaves the counters and the take as they were and says why in
`_episode_reset_failure`."""

import _thread
import asyncio
import threading
import time

import pytest

import quorlix.session as session_module
from quorlix.session import TavemoSession

from tests.peer_arrivals import Arrivals
from tests.session.slow_link import CAM, ENDING, USER, obs, record, ticker, told_every_second

RESET = "/sessions/episodes/reset"


def test_the_reset_waits_for_every_upload_of_the_take_and_tells_the_page_every_second(backend, connected):
    session, browser = connected
    backend.flight.put_delay = 0.1  # 30 frames: 3 s of frame data, as much of images
    record(session, 30)
    arrivals = Arrivals(browser)
    started = time.monotonic()
    assert session.reset_episode() is True
    took = time.monotonic() - started
    time.sleep(0.3)
    arrivals.stop()
    assert session._episode_reset_failure is None
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (0, 0, 30)
    # the reset came after every frame of the take, data and images alike
    reset_at = backend.requests(RESET)[0].received_at
    for kind in ("data", "images"):
        batches = backend.batches(user_id=USER, kind=kind)
        assert len(batches) == 30 and max(b.received_at for b in batches) < reset_at, kind
    assert took > 2.0
    told_every_second(arrivals, "retrying_episode", started, took)
    first = arrivals.statuses("retrying_episode")[0]
    assert {"episode", "frames", "delivered", "not_delivered", "pending", "waited", "limit"} <= set(first)
    assert first["episode"] == 0 and first["frames"] == 30 and first["limit"] == 10.0
    # the discarded take no longer counts in the episode's figures
    assert session.delivery_counts(0)["frames"] == 0


def test_a_wait_past_its_limit_asks_nothing_and_the_take_goes_on(backend, connected, monkeypatch):
    session, browser = connected
    monkeypatch.setattr(session_module, "_EPISODE_RESET_WAIT", 1.0)
    backend.flight.put_delay = 0.15  # 20 frames: 3 s of frame data
    record(session, 20)
    t = time.monotonic()
    assert session.reset_episode() is False
    assert 1.0 <= time.monotonic() - t < 2.5
    assert session._episode_reset_failure.endswith(" upload(s) of the take are still pending after 1 s")
    assert backend.requests(RESET) == []  # never asked before the take was through
    assert (session.episode_index, session.episode_frame_count) == (0, 20)
    record(session, 2, first=20)  # the take goes on, numbered on
    backend.flight.put_delay = 0.0
    monkeypatch.setattr(session_module, "_EPISODE_RESET_WAIT", 10.0)
    assert session.reset_episode() is True
    assert session._episode_reset_failure is None
    frames = sorted(b.frame_idx for b in backend.batches(user_id=USER, kind="data"))
    assert frames == list(range(22))  # every frame once, in order, before the reset
    assert (session.episode_index, session.episode_frame_count) == (0, 0)


def test_end_from_the_browser_cuts_the_wait_and_the_closing_end_is_short(backend, connected):
    session, browser = connected
    backend.flight.put_delay = 0.2  # 30 frames: 6 s of frame data
    record(session, 30)
    threading.Timer(0.5, lambda: browser.send({"command": "end"})).start()
    t = time.monotonic()
    assert session.reset_episode() is False
    assert time.monotonic() - t < 0.5 + 2.0
    assert session._episode_reset_failure.startswith(ENDING)
    assert session._episode_reset_failure.endswith(" upload(s) of the take still pending")
    assert backend.requests(RESET) == []
    assert session.wait_for_command(timeout=1) == "end"  # left for the recording loop
    assert session.delivery_counts(0)["pending"] > 0  # still queued, in order
    # the session is ending: the closing episode's end gives the uploads a second, not ten
    session.log_frame(obs(30), [0.0], episode_end=True)
    t = time.monotonic()
    assert session.end_episode() is False
    assert time.monotonic() - t < 1.5
    assert session._episode_end_failure.startswith(ENDING)


def test_an_interrupt_cuts_the_wait(backend, connected):
    session, browser = connected
    backend.flight.put_delay = 0.2
    record(session, 30)
    threading.Timer(0.5, _thread.interrupt_main).start()
    t = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        session.reset_episode()
    assert time.monotonic() - t < 0.5 + 1.0
    assert (session.episode_index, session.episode_frame_count) == (0, 30)
    assert backend.requests(RESET) == []


@pytest.mark.parametrize("override, failure", [
    (dict(status=500, text="episode store busy", times=1), "the backend answered 500 Internal Server Error"),
    # A reply of no use leaves the outcome unknown: the reset is asked again (the same request), and
    # when that reply is of no use either, the backend's state (the take's frames still there) tells.
    (dict(text="[1]", content_type="application/json", times=2),
     "the reply is not a JSON object: [1]; the take is still there on the backend"),
])
def test_a_refused_reset_says_why_and_a_later_one_clears_it(backend, capsys, override, failure):
    backend.set_override("POST " + RESET, **override)
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="sid")
    try:
        record(session, 3)
        assert session.reset_episode() is False
        assert session._episode_reset_failure == failure
        assert "[gRPC Client] Failed to reset episode: " in capsys.readouterr().out
        assert (session.episode_index, session.episode_frame_count) == (0, 3)
        assert session.reset_episode() is True
        assert session._episode_reset_failure is None
        assert (session.episode_index, session.episode_frame_count) == (0, 0)
    finally:
        session.close(export=False)


def test_the_coroutine_form_lets_the_event_loop_run(backend, browser_peer):
    """Webcam mode runs the session on its own event loop, which also carries the browser's link:
    the wait hands the loop back between its looks, so the page hears from it and an "end" from
    the browser arrives and cuts the wait short."""
    browser = browser_peer("tess")
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="tess")
    gaps = []

    async def main():
        assert await session.connect(timeout=20, blocking=False) is True
        stop = asyncio.Event()
        tick = asyncio.create_task(ticker(stop, gaps))
        try:
            backend.flight.put_delay = 0.1
            record(session, 20)
            arrivals = Arrivals(browser)
            started = time.monotonic()
            assert await session._reset_episode_async() is True
            took = time.monotonic() - started
            await asyncio.sleep(0.3)
            arrivals.stop()
            assert len(backend.requests(RESET)) == 1 and session.episode_frame_count == 0
            told_every_second(arrivals, "retrying_episode", started, took)

            backend.flight.put_delay = 0.2
            record(session, 30)
            threading.Timer(0.5, lambda: browser.send({"command": "end"})).start()
            t = time.monotonic()
            assert await session._reset_episode_async() is False
            assert time.monotonic() - t < 0.5 + 2.0
            assert session._episode_reset_failure.startswith(ENDING)
            assert len(backend.requests(RESET)) == 1 and session.episode_frame_count == 30
            assert await session.wait_for_command(timeout=1, blocking=False) == "end"
        finally:
            stop.set()
            await tick
            backend.flight.put_delay = 0.0
            await session.close(export=False, blocking=False)

    asyncio.run(main())
    assert max(gaps) < 0.5, max(gaps)  # never held by the wait
