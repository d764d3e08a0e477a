"""The page's last status reaches it on a busy or lossy link: the session's close waits (a few
seconds at most) until the browser has acknowledged the control channel's last messages before it
closes the peer connection, which would abort the association and drop them. A test browser peer
that takes nothing for 3 s after a burst of statuses, or that loses the packet carrying "ended",
gets "ended" every time, with the session used from blocking code (capture and serve modes) and
from a coroutine on the caller's event loop (webcam mode)."""

import asyncio
import time

import pytest

from quorlix.session import TavemoSession

from tests.session.slow_link import CAM

RUNS = 10
ENDED = {"reason": "Session ended by the operator", "error": False}


def set_fault(browser, fault):
    """The link's fault, set just before the last statuses: the browser takes nothing for 3 s, or
    the packet carrying "ended" is lost."""
    if fault == "deaf":
        browser.deafen(3.0)
    else:
        browser.lose_message('"status": "ended"')


def burst(session, fault):
    """The statuses that precede the last one: a burst of them, or the one of an ended episode."""
    if fault == "deaf":
        for i in range(40):
            session.send_status("ending_episode", {"episode": 0, "frames": i, "pending": 40 - i, "waited": 0})
    else:
        session.send_status("idle", {"episode": 1, "completed": True})


def blocking_run(backend, browser, user, fault):
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id=user)
    try:
        assert session.connect(timeout=20) is True
        browser.wait_for_status("waiting", timeout=20)
        set_fault(browser, fault)
        burst(session, fault)
        session.send_status("ended", ENDED)
    finally:
        started = time.monotonic()
        session.close(export=False)
        took = time.monotonic() - started
    return took


def coroutine_run(backend, browser, user, fault):
    async def main():
        session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id=user)
        try:
            assert await session.connect(timeout=20, blocking=False) is True
            await asyncio.to_thread(browser.wait_for_status, "waiting", timeout=20)
            await asyncio.to_thread(set_fault, browser, fault)
            burst(session, fault)  # on the loop that carries the link, as webcam mode sends
            session.send_status("ended", ENDED)
        finally:
            started = time.monotonic()
            await session.close(export=False, blocking=False)
            return time.monotonic() - started

    return asyncio.run(main())


@pytest.mark.parametrize("fault", ["deaf", "lost"], ids=["no-acks-for-3s", "ended-packet-lost"])
@pytest.mark.parametrize("run", [blocking_run, coroutine_run], ids=["blocking", "coroutine"])
def test_the_last_status_arrives_on_a_faulty_link(backend, browser_peer, run, fault):
    arrived, closes = 0, []
    for n in range(RUNS):
        user = f"last-{n}"
        browser = browser_peer(user)
        closes.append(run(backend, browser, user, fault))
        try:
            browser.wait_for_status("ended", timeout=10)
            arrived += 1
        except TimeoutError:
            pass
        finally:
            assert browser.peer.dropped_chunks > 0  # the fault did hit the link
            browser.close()
    assert arrived == RUNS, (arrived, closes)
    # The close waited for the acknowledgement, a few seconds at most.
    assert max(closes) < 5.0 + 3.0, closes
