"""An episode end on a link slower than the recording: the end is asked only once the episode's
frame data is through, the wait is bounded as a whole, the page hears every second what is
pending, and an "end" from the browser or an interrupt cuts the wait short. A refused or cut end
leaves the counters as they were and says why in `_episode_end_failure`."""

import _thread
import threading
import time

import pytest

import quorlix.session as session_module
from quorlix.session import TavemoSession

from tests.session.slow_link import CAM, USER, record


def statuses(browser, name):
    return [m for m in browser.messages if isinstance(m, dict) and m.get("status") == name]


def test_the_end_waits_for_the_frame_data_and_tells_the_page_every_second(backend, connected):
    session, browser = connected
    backend.flight.put_delay = 0.1  # 40 frames: 4 s of frame data uploads
    record(session, 40, end=True)
    t = time.monotonic()
    assert session.end_episode() is True
    took = time.monotonic() - t
    assert session._episode_end_failure is None
    # the end request came after every frame of the episode's data
    end_at = backend.requests("/sessions/episodes/end")[0].received_at
    data = backend.batches(user_id=USER, kind="data")
    assert len(data) == 40 and max(b.received_at for b in data) < end_at
    seen = statuses(browser, "ending_episode")
    # at least one status per second of the wait (the first after half a second)
    assert len(seen) >= int(took) - 1, (took, seen)
    assert {"episode", "frames", "delivered", "not_delivered", "pending", "waited", "limit"} <= set(seen[0])
    assert seen[0]["episode"] == 0 and seen[0]["frames"] == 40 and seen[0]["limit"] == 10.0
    assert session.episode_index == 1


def test_a_wait_past_its_limit_asks_nothing_and_a_later_call_ends_the_episode(backend, connected, monkeypatch):
    session, browser = connected
    monkeypatch.setattr(session_module, "_EPISODE_END_WAIT", 1.0)
    backend.flight.put_delay = 0.15  # 20 frames: 3 s of frame data
    record(session, 20, end=True)
    t = time.monotonic()
    assert session.end_episode() is False
    assert 1.0 <= time.monotonic() - t < 2.5
    assert session._episode_end_failure.endswith(" upload(s) of the episode are still pending after 1 s")
    assert backend.requests("/sessions/episodes/end") == []  # never asked before the data was through
    assert (session.episode_index, session.episode_frame_count) == (0, 20)
    backend.flight.put_delay = 0.0
    monkeypatch.setattr(session_module, "_EPISODE_END_WAIT", 10.0)
    assert session.end_episode() is True
    assert session._episode_end_failure is None
    assert len(backend.batches(user_id=USER, kind="data")) == 20
    assert (session.episode_index, session.episode_frame_count) == (1, 0)


def test_end_from_the_browser_cuts_the_wait_and_stays_queued(backend, connected):
    session, browser = connected
    backend.flight.put_delay = 0.2  # 30 frames: 6 s of frame data
    record(session, 30, end=True)
    threading.Timer(0.5, lambda: browser.send({"command": "end"})).start()
    t = time.monotonic()
    assert session.end_episode() is False
    assert time.monotonic() - t < 0.5 + 2.0
    assert session._episode_end_failure.startswith('the session is ending ("end" from the browser) with ')
    assert session.wait_for_command(timeout=1) == "end"  # the recording loop's next poll sees it
    assert session.delivery_counts(0)["pending"] > 0  # still queued, in order


def test_an_interrupt_cuts_the_wait(backend, connected):
    session, browser = connected
    backend.flight.put_delay = 0.2
    record(session, 30, end=True)
    threading.Timer(0.5, _thread.interrupt_main).start()
    t = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        session.end_episode()
    assert time.monotonic() - t < 0.5 + 1.0
    assert (session.episode_index, session.episode_frame_count) == (0, 30)


@pytest.mark.parametrize("override, failure", [
    (dict(status=500), "the backend answered 500 Internal Server Error"),
    (dict(status=404), "the backend answered 404 Not Found"),
    # A reply of no use leaves the outcome unknown: the backend's state (the frames still in its
    # open episode) shows the end was not made.
    (dict(text="[1]", content_type="application/json"),
     "the reply is not a JSON object: [1]; the episode is still open on the backend"),
])
def test_a_refused_end_says_why_and_asking_again_ends_it(backend, capsys, override, failure):
    backend.set_override("POST /sessions/episodes/end", **override)
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="erin")
    try:
        record(session, 3, end=True)
        assert session.end_episode() is False
        assert session._episode_end_failure == failure
        assert "[gRPC Client] Failed to end episode: " in capsys.readouterr().out
        assert (session.episode_index, session.episode_frame_count) == (0, 3)
        backend.clear_override()
        assert session.end_episode() is True  # asked again, no frame logged in between
        assert session._episode_end_failure is None
        assert len(backend.requests("/sessions/episodes/end")) == 2
        assert len(backend.batches(user_id="erin", kind="data")) == 3
    finally:
        session.close(export=False)


@pytest.mark.parametrize("override, failure", [
    (None, None),
    (dict(status=503), "the backend answered 503 Service Unavailable"),
    (dict(text="null", content_type="application/json"),
     "the reply is not a JSON object: None; the backend's state shows the recording not exported"),
])
def test_the_export_failure_is_kept_after_close(backend, override, failure):
    if override:
        backend.set_override("POST /sessions/end", **override)
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="fay")
    record(session, 2, end=True)
    session.close(export=True)
    assert session._export_failure == failure


def test_no_export_asked_leaves_no_failure(backend):
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="gus")
    record(session, 2, end=True)
    session.close(export=False)
    assert session._export_failure is None


def test_a_spool_that_cannot_be_written_is_told_to_the_page(backend, connected, monkeypatch, tmp_path):
    import quorlix.grpc_client as grpc_client

    session, browser = connected
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path / "gone"))
    monkeypatch.setattr(grpc_client, "_SPOOL_MEMORY_BUDGET", 0)
    backend.flight.put_delay = 0.05
    record(session, 30, end=True)
    message = browser.wait_for_status("upload_warning", timeout=10)["message"]
    assert message.startswith(f"[gRPC Client] Cannot spool uploads in {tmp_path / 'gone'}: cannot make the spool file")
    assert message.endswith("are given up and counted as not delivered")
    backend.flight.put_delay = 0.0
    session.end_episode()
    counts = session.delivery_counts(0)
    assert counts["not_delivered"] > 0 and counts["delivered"] + counts["not_delivered"] == 30
    assert len(statuses(browser, "upload_warning")) == 1  # told once
