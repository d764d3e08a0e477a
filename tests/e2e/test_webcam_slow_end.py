"""`quorlix webcam`'s episode end on a link slower than the recording: the end waits on the
episode's frame data within its limit while the browser's link goes on (the page told every
second what is pending), a wait that runs out leaves the episode open with the reason, and an
"end" from the browser or a stop signal during the wait ends the session within 2 s. The end is never asked while
the episode's frame data is still on its way, and the summary's not-delivered count is what the
server lacks.

The installed command with a pipe camera, the local backend whose Flight server takes 0.3 s per
upload, and the test browser peer, in a loopback-only namespace.
"""

from __future__ import annotations

import importlib.util
import re
import signal
import time
from pathlib import Path

import pytest

pytest.importorskip("quorlix.webcam", reason="the recording modules are not built")

from tavemo_local import LocalBackend  # noqa: E402


def _load(name):
    spec = importlib.util.spec_from_file_location(f"_webcam_slow_end_{name}", Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_retry = _load("test_refused_retry")
_webcam = _load("test_webcam_command")
Arrivals, summary_figures, complete_frames = _retry.Arrivals, _retry.summary_figures, _retry.complete_frames

END = "/sessions/episodes/end"
SLOW_PUT = 0.3  # seconds per upload: the link delivers about 3 frames a second of 30


@pytest.fixture
def local_backend(tmp_path):
    with LocalBackend(data_dir=tmp_path / "data") as backend:
        yield backend


@pytest.fixture
def webcam(tmp_path, local_backend):
    w = _webcam.Webcam(tmp_path, local_backend)
    yield w
    w.kill()


def idle(completed):
    return lambda m: m.get("status") == "idle" and m.get("completed") is completed


def told_every_second(arrivals, start, end):
    """The end's wait statuses between `start` (the command sent) and `end` (its outcome)."""
    times = arrivals.times("ending_episode", start, end)
    gaps = [b - a for a, b in zip([start] + times, times + [end])]
    # one a second, the first after half a second; margins for a busy machine
    assert len(times) >= int(end - start) - 1 and max(gaps) < 1.8, (end - start, gaps)
    return times


def with_a_backlog(webcam, local_backend, browser_peer):
    """The browser peer (its messages' arrivals watched) of a webcam run recording an episode
    whose uploads are backed up."""
    peer = _webcam.connect(browser_peer, webcam, local_backend)
    arrivals = Arrivals(peer)
    _webcam.start_recording(peer, local_backend, frames=8)
    local_backend.flight.put_delay = SLOW_PUT
    time.sleep(3.0)
    return peer, arrivals


def test_an_episode_end_on_a_slow_link_is_bounded_and_yields_to_end(webcam, local_backend, browser_peer):
    peer, arrivals = with_a_backlog(webcam, local_backend, browser_peer)

    # The wait runs out: the episode is not ended, and the page hears why at once.
    sent = time.monotonic()
    peer.send({"command": "end_episode"})
    t, refused = arrivals.wait(idle(False), after=sent, timeout=30)
    assert refused["episode"] == 1, refused
    assert re.fullmatch(r"\d+ upload\(s\) of the episode are still pending after 10 s", refused["reason"]), refused
    assert 9.5 <= t - sent < 14, t - sent  # bounded, as the session's limit says
    (first, *_) = told_every_second(arrivals, sent, t)
    status = next(m for at, m in arrivals.seen if at == first and m.get("status") == "ending_episode")
    assert status["pending"] > 0 and status["limit"] == 10.0, status

    # The end asked again waits again, telling the page; "end" from the browser cuts it short.
    asked = arrivals.wait(lambda m: m.get("status") == "ending_episode", after=t, timeout=10)[0]
    time.sleep(1.0)
    ended = time.monotonic()
    peer.send({"command": "end"})
    told_every_second(arrivals, asked, ended)
    at, final = arrivals.wait(lambda m: m.get("status") == "ended", after=ended, timeout=30)
    status = webcam.finish(timeout=90)
    arrivals.stop()
    out = webcam.output()
    print(f"webcam: 'end' during the episode end's wait: the page's 'ended' after {at - ended:.2f} s")
    assert at - ended < 2.0, (at - ended, out[-4000:])
    assert "Episode 1 was left open on the backend" in final["reason"], final
    assert status == 1, out[-4000:]
    assert local_backend.requests(END) == []  # never asked with the episode's frame data on its way
    episodes, frames, undelivered = summary_figures(out)
    assert episodes == 0 and undelivered == frames - complete_frames(local_backend, "operator") > 0, out[-4000:]


def test_a_stop_signal_during_the_wait_ends_the_session_at_once(webcam, local_backend, browser_peer):
    peer, arrivals = with_a_backlog(webcam, local_backend, browser_peer)
    sent = time.monotonic()
    peer.send({"command": "end_episode"})
    arrivals.wait(lambda m: m.get("status") == "ending_episode", after=sent, timeout=10)
    stopped = time.monotonic()
    webcam.proc.send_signal(signal.SIGTERM)
    at, final = arrivals.wait(lambda m: m.get("status") == "ended", after=stopped, timeout=30)
    status = webcam.finish(timeout=90)
    arrivals.stop()
    out = webcam.output()
    assert at - stopped < 2.0, (at - stopped, out[-4000:])
    assert final == {"status": "ended", "reason": "Stopped on the robot computer (SIGTERM)", "error": False}
    assert status == 143, out[-4000:]
    assert local_backend.requests(END) == []
    episodes, frames, undelivered = summary_figures(out)
    assert episodes == 0 and undelivered == frames - complete_frames(local_backend, "operator") > 0, out[-4000:]
