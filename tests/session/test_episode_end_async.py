"""The coroutine form of an episode end (`_end_episode_async`), which webcam mode awaits on the
event loop that also carries the browser's link: the same wait on the episode's frame data as the
blocking end (the request only once the data is through, the page told every second, an "end"
from the browser cutting it short), with the loop running between its looks."""

import asyncio
import threading
import time

from quorlix.session import TavemoSession

from tests.peer_arrivals import Arrivals
from tests.session.slow_link import CAM, ENDING, record, ticker, told_every_second

END = "/sessions/episodes/end"


def test_the_coroutine_form_lets_the_event_loop_run(backend, browser_peer):
    browser = browser_peer("uma")
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="uma")
    gaps = []

    async def main():
        assert await session.connect(timeout=20, blocking=False) is True
        stop = asyncio.Event()
        tick = asyncio.create_task(ticker(stop, gaps))
        arrivals = Arrivals(browser)
        try:
            # A link that delivers the episode's frame data in about 3 s: the end waits for it.
            backend.flight.put_delay = 0.1
            record(session, 30, end=True)
            started = time.monotonic()
            assert await session._end_episode_async() is True
            took = time.monotonic() - started
            assert session._episode_end_failure is None
            assert (session.episode_index, session.episode_frame_count) == (1, 0)
            (request,) = backend.requests(END)
            data = backend.batches(user_id="uma", kind="data")
            assert len(data) == 30 and max(b.received_at for b in data) < request.received_at
            await asyncio.sleep(0.3)
            assert took > 2.0, took
            told_every_second(arrivals, "ending_episode", started, took)

            # An "end" from the browser reaches the session during the wait and cuts it short; it
            # stays queued for the recording loop, and nothing is asked.
            backend.flight.put_delay = 0.2
            record(session, 30, end=True)
            threading.Timer(0.5, lambda: browser.send({"command": "end"})).start()
            t = time.monotonic()
            assert await session._end_episode_async() is False
            assert time.monotonic() - t < 0.5 + 2.0
            assert session._episode_end_failure.startswith(ENDING)
            assert (session.episode_index, session.episode_frame_count) == (1, 30)
            assert len(backend.requests(END)) == 1
            assert await session.wait_for_command(timeout=1, blocking=False) == "end"
            assert session.delivery_counts(1)["pending"] > 0  # still queued, in order
        finally:
            stop.set()
            arrivals.stop()
            await tick
            backend.flight.put_delay = 0.0
            await session.close(export=False, blocking=False)

    asyncio.run(main())
    assert max(gaps) < 0.5, max(gaps)  # never held by the wait
