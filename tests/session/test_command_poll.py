"""The blocking command poll: results, order and time-outs as the coroutine form, and a poll the
caller has given up (time-out, Ctrl-C) takes no command from the queue."""

import _thread
import asyncio
import threading
import time

import pytest

import quorlix.config
from quorlix.session import TavemoSession

CAM = "observation.images.cam_front"


@pytest.fixture
def session(local_backend, monkeypatch, loopback_ice):
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", local_backend.flight_url)
    s = TavemoSession(camera_names=[CAM], server_url=local_backend.http_url, user_id="poll-user")
    assert s.wait_for_command(timeout=0.01) is None  # starts the loop thread
    yield s
    s.close(export=False)


def on_loop(session, fn, *args):
    """Runs fn(*args) on the session's loop thread and waits for it."""
    done = threading.Event()

    def run():
        try:
            fn(*args)
        finally:
            done.set()

    session._loop.call_soon_threadsafe(run)
    assert done.wait(5)


def put(session, *commands):
    for command in commands:
        on_loop(session, session._streamer._command_queue.put_nowait, command)


def coroutine_form(session, timeout):
    future = asyncio.run_coroutine_threadsafe(session._wait_for_command_async(timeout), session._loop)
    return future.result(5)


ARROW = {"command": "arrow", "key": "ArrowUp"}


@pytest.mark.parametrize("queued, timeout, expected", [
    (["start", ARROW, "end"], 0.01, ["start", ARROW, "end", None]),
    (["select_cameras"], 1, ["select_cameras", None]),  # an int time-out
    (["start"], 0, [None, None]),  # no time at all: the queue is not looked at
])
@pytest.mark.parametrize("form", ["blocking", "coroutine"])
def test_results_and_order_match_the_coroutine_form(session, queued, timeout, expected, form):
    put(session, *queued)
    poll = (lambda: session.wait_for_command(timeout=timeout)) if form == "blocking" else \
        (lambda: coroutine_form(session, timeout))
    got = [poll() for _ in expected]
    assert got == expected
    left = []
    while (command := session.wait_for_command(timeout=0.01)) is not None:
        left.append(command)
    assert left == queued[len([c for c in expected if c is not None]):]


def test_a_command_arriving_during_the_wait_is_returned_at_once(session):
    session._loop.call_soon_threadsafe(session._loop.call_later, 0.2, session._streamer._command_queue.put_nowait,
                                       "late")
    started = time.monotonic()
    assert session.wait_for_command(timeout=30) == "late"
    assert time.monotonic() - started < 5


def test_custom_waits_and_their_errors_reach_the_caller(session, monkeypatch):
    async def stepping(timeout=None):
        await asyncio.sleep(0)  # a bare yield
        await asyncio.sleep(0.01)  # a future
        return "stepped"

    async def failing(timeout=None):
        await asyncio.sleep(0)
        raise ValueError("no command today")

    monkeypatch.setattr(session._streamer, "wait_for_command", stepping, raising=False)
    assert session.wait_for_command(timeout=2) == "stepped"
    monkeypatch.setattr(session._streamer, "wait_for_command", failing, raising=False)
    with pytest.raises(ValueError, match="no command today"):
        session.wait_for_command(timeout=2)


def test_a_late_loop_still_returns_a_queued_command(session):
    # The loop thread takes the poll up after its time-out has passed: only what is already
    # queued counts, and it is returned rather than None.
    session._loop.call_soon_threadsafe(session._streamer._command_queue.put_nowait, "queued")
    session._loop.call_soon_threadsafe(time.sleep, 0.3)
    assert session.wait_for_command(timeout=0.01) == "queued"
    session._loop.call_soon_threadsafe(time.sleep, 0.3)
    started = time.monotonic()
    assert session.wait_for_command(timeout=0.01) is None
    assert time.monotonic() - started >= 0.25  # the loop thread answered


def test_an_abandoned_poll_takes_no_command(session):
    session._loop.call_soon_threadsafe(time.sleep, 1.5)  # the loop thread is busy
    with pytest.raises(TimeoutError):
        session.wait_for_command(timeout=0.01)
    # Queued behind the abandoned poll: the next poll gets it.
    session._loop.call_soon_threadsafe(session._streamer._command_queue.put_nowait, "kept")
    assert session.wait_for_command(timeout=5) == "kept"


def test_ctrl_c_ends_a_long_poll_and_leaves_the_queue_alone(session):
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        session.wait_for_command(timeout=60)
    assert time.monotonic() - started < 5
    put(session, "after")
    assert session.wait_for_command(timeout=5) == "after"
    assert session._streamer._command_queue.empty()
