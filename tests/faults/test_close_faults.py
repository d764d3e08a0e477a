"""Closing while the Flight server stalls (accepts DoPut and never reads): close() returns within
its bound without raising, and a Ctrl-C during such a close ends the program within seconds.
Both rely on the upload client's bounded shutdown."""

import signal
import threading
import time

import numpy as np
import pytest

import quorlix.config
import quorlix.grpc_client
from quorlix.session import TavemoSession

from .servers import StalledFlightServer
from .test_exit_faults import Child

CAM = "observation.images.cam_front"
# close(): the upload client's shutdown (10 s for the queued uploads, then an upload in flight ends
# within its 10 s call time-out), the peer close (2 s) and the loop thread's join (2 s).
CLOSE_BOUND = 25.0

pytestmark = pytest.mark.skipif(not hasattr(quorlix.grpc_client, "_SHUTDOWN_TIMEOUT"),
                                reason="needs the upload client's bounded shutdown")


@pytest.fixture
def stalled(monkeypatch):
    server = StalledFlightServer()
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", server.url)
    yield server
    server.stop()


def test_close_is_bounded_with_a_stalled_flight_server(local_backend, browser_peer, loopback_ice, stalled):
    browser_peer("stuck")
    session = TavemoSession(camera_names=[CAM], server_url=local_backend.http_url, user_id="stuck")
    assert session.connect(timeout=20) is True
    observation = {CAM: np.zeros((24, 32, 3), np.uint8), "state": np.zeros(6, np.float32), "timestamp": 0.0}
    for _ in range(30):  # one second of backlog at 30 fps
        session.log_frame(observation, [0.0] * 6)
    started = time.monotonic()
    session.close()
    took = time.monotonic() - started
    print(f"close() took {took:.1f} s with a stalled Flight server and 60 queued uploads")
    assert took < CLOSE_BOUND
    assert session._thread is None and session._streamer.peer_connection is None
    assert not [t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor") and t.is_alive()]


def test_ctrl_c_while_closing_with_a_stalled_flight_server(stalled):
    child = Child("stalled", stalled.url)
    child.wait_for_line("closing")
    time.sleep(1.0)  # inside close(), held by the upload client's shutdown
    interrupted = time.monotonic()
    child.proc.send_signal(signal.SIGINT)
    code, stderr = child.finish(timeout=60)
    took = time.monotonic() - interrupted
    print(f"exit {took:.1f} s after Ctrl-C during close() with a stalled Flight server")
    assert "KeyboardInterrupt" in stderr
    assert took < 15


def test_a_trickling_export_reply_is_bounded_as_a_whole(trickling_http_server, monkeypatch, caplog):
    """The export request's limit holds for the whole request, not for each read of the reply; the
    outcome of an export without a reply is asked of the backend's state, in a request bounded alike."""
    import logging

    import quorlix.session

    assert quorlix.session._EXPORT_TIMEOUT == 30.0
    monkeypatch.setattr(quorlix.session, "_EXPORT_TIMEOUT", 1.5)
    server = trickling_http_server(0.3)  # each read gets a byte well within the limit
    session = TavemoSession(camera_names=[CAM], server_url=server.url, user_id="slow")
    session._total_frame_count = 1  # as if a frame had been recorded: close() then exports
    caplog.set_level(logging.INFO)
    started = time.monotonic()
    session.close()
    assert time.monotonic() - started < 2 * 1.5 + 1.0
    assert ("Failed to export dataset: no complete reply within 1.5 s; whether the export started is unknown "
            "(its state could not be read: no complete reply within 1.5 s)") in caplog.messages
