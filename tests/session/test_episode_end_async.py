"""The coroutine form of an episode end (`_end_episode_async`), which webcam mode awaits on the
event loop that also carries the browser's link: the same wait on the episode's frame data as the
blocking end (the request only once the data is through, the page told every second, an "end"
from the browser cutting it short), with the loop running between its looks."""

import asyncio
import threading
import time

import numpy as np

import quorlix.config
from quorlix.session import TavemoSession

CAM = "observation.images.cam_front"
END = "/sessions/episodes/end"
ENDING = 'the session is ending ("end" from the browser) with '


def obs(i):
    return {CAM: np.full((24, 32, 3), i % 256, np.uint8), "state": np.zeros(6, np.float32), "timestamp": 0.01 * i}


def record(session, n):
    for i in range(n):
        session.log_frame(obs(i), [0.0], episode_end=(i == n - 1))


def test_the_coroutine_form_lets_the_event_loop_run(local_backend, monkeypatch, loopback_ice, browser_peer):
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", local_backend.flight_url)
    browser = browser_peer("uma")
    session = TavemoSession(camera_names=[CAM], server_url=local_backend.http_url, user_id="uma")
    gaps, arrivals = [], []

    async def ticker(stop):
        last = time.monotonic()
        while not stop.is_set():
            await asyncio.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    def watch(stop):
        while not stop.is_set():
            now = time.monotonic()
            arrivals.extend((now, m) for m in browser.messages[len(arrivals):])
            time.sleep(0.02)

    async def main():
        assert await session.connect(timeout=20, blocking=False) is True
        stop, watching = asyncio.Event(), threading.Event()
        tick = asyncio.create_task(ticker(stop))
        watcher = threading.Thread(target=watch, args=(watching,), daemon=True)
        watcher.start()
        try:
            # A link that delivers the episode's frame data in about 3 s: the end waits for it.
            local_backend.flight.put_delay = 0.1
            record(session, 30)
            started = time.monotonic()
            assert await session._end_episode_async() is True
            took = time.monotonic() - started
            assert session._episode_end_failure is None
            assert (session.episode_index, session.episode_frame_count) == (1, 0)
            (request,) = local_backend.requests(END)
            data = local_backend.batches(user_id="uma", kind="data")
            assert len(data) == 30 and max(b.received_at for b in data) < request.received_at
            await asyncio.sleep(0.3)
            times = [t for t, m in arrivals if isinstance(m, dict) and m.get("status") == "ending_episode"]
            # the first after half a second, then one a second; margins for a busy machine
            assert took > 2.0 and len(times) >= int(took) - 1, (took, times)
            assert max(b - a for a, b in zip([started] + times, times + [started + took])) < 1.8, times

            # An "end" from the browser reaches the session during the wait and cuts it short; it
            # stays queued for the recording loop, and nothing is asked.
            local_backend.flight.put_delay = 0.2
            record(session, 30)
            threading.Timer(0.5, lambda: browser.send({"command": "end"})).start()
            t = time.monotonic()
            assert await session._end_episode_async() is False
            assert time.monotonic() - t < 0.5 + 2.0
            assert session._episode_end_failure.startswith(ENDING)
            assert (session.episode_index, session.episode_frame_count) == (1, 30)
            assert len(local_backend.requests(END)) == 1
            assert await session.wait_for_command(timeout=1, blocking=False) == "end"
            assert session.delivery_counts(1)["pending"] > 0  # still queued, in order
        finally:
            stop.set()
            watching.set()
            await tick
            watcher.join()
            local_backend.flight.put_delay = 0.0
            await session.close(export=False, blocking=False)

    asyncio.run(main())
    assert max(gaps) < 0.5, max(gaps)  # never held by the wait
