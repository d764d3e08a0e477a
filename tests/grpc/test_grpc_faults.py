"""The upload client against servers that fail on purpose, all on loopback: a Flight server that
goes away and comes back on the same port, one that accepts DoPut and never reads, one that reads
slowly, an HTTP server that trickles its reply, and a process interrupted with Ctrl-C."""

import logging
import signal
import socket
import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pyarrow.flight as flight
import pytest
from tavemo_local.flight import BatchStore, LocalFlightServer

import quorlix.grpc_client as grpc_client

CAM = "observation.images.cam_front"


def frame_obs(i):
    img = np.full((24, 32, 3), i % 256, np.uint8)
    return {CAM: img, "state": np.arange(3, dtype=np.float32) + i, "timestamp": i / 30}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_paced(client, frames, fps=30.0, during=None):
    """Logs frames at a fixed rate; during(i) runs before frame i."""
    start = time.monotonic()
    for i in frames:
        if during:
            during(i)
        delay = start + i / fps - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        client.log_robot_data(0, i, frame_obs(i), [0.5])


def received(store, kind):
    return [b.frame_idx for b in store.batches(kind=kind)]


class Restartable:
    """A local Flight server on a fixed port that can be stopped and started again; both lives
    store into one BatchStore."""

    def __init__(self):
        self.port = free_port()
        self.store = BatchStore()
        self.server = LocalFlightServer("127.0.0.1", self.port, self.store)

    @property
    def url(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        self.server.shutdown()
        self.server = None

    def start(self):
        self.server = LocalFlightServer("127.0.0.1", self.port, self.store)

    def close(self):
        if self.server is not None:
            self.server.shutdown()


@pytest.fixture
def restartable():
    server = Restartable()
    yield server
    server.close()


def test_no_frame_is_lost_across_a_two_second_outage(restartable, make_client, capsys, caplog):
    client = make_client(restartable.url)
    n = 150  # 5 s at 30 fps: the server is away from frame 30 to frame 90
    restarter = []

    def outage(i):
        if i == 30:
            restartable.stop()
            t = threading.Timer(2.0, restartable.start)
            t.start()
            restarter.append(t)

    with caplog.at_level(logging.WARNING, logger="quorlix.grpc_client"):
        log_paced(client, range(n), during=outage)
        restarter[0].join()
        client.wait_pending_data()  # as before an episode end: waits for the retries
        assert received(restartable.store, "data") == list(range(n))
        client.wait_pending()
    # every frame once, in order, both batches
    assert received(restartable.store, "images") == list(range(n))
    out = capsys.readouterr().out
    assert "Error" not in out and "gRPC call failed" not in out, out
    assert not caplog.records


def test_an_episode_end_waits_for_the_retries(restartable, make_client, capsys):
    client = make_client(restartable.url)
    client.log_robot_data(0, 0, frame_obs(0), [0.5])
    client.wait_pending()
    restartable.stop()
    for i in range(1, 6):
        client.log_robot_data(0, i, frame_obs(i), [0.5], episode_end=i == 5, fps=30)
    threading.Timer(1.0, restartable.start).start()
    t = time.monotonic()
    client.wait_pending_data(timeout=0.2)  # shorter than the outage: the retries are waited for
    assert 0.8 < time.monotonic() - t < 5
    assert received(restartable.store, "data") == list(range(6))
    client.wait_pending()
    assert received(restartable.store, "images") == list(range(6))
    out = capsys.readouterr().out.splitlines()
    assert sorted(out) == ["[gRPC Client] Sending data for episode_end=True",
                           "[gRPC Client] Sending images for episode_end=True"]


def test_an_outage_longer_than_the_window_loses_nothing_and_the_counts_say_what_is_pending(
        restartable, make_client, monkeypatch, capsys, caplog):
    monkeypatch.setattr(grpc_client, "_RETRY_WINDOW", 0.5)
    client = make_client(restartable.url)
    client.log_robot_data(0, 0, frame_obs(0), [0.5])
    client.wait_pending()
    assert client.delivery_counts(0) == {"frames": 1, "delivered": 1, "not_delivered": 0, "pending": 0}
    restartable.stop()
    with caplog.at_level(logging.WARNING, logger="quorlix.grpc_client"):
        t = time.monotonic()
        for i in range(1, 4):
            client.log_robot_data(0, i, frame_obs(i), [0.5])
        # an episode end waits one window for the retries, then goes on with the frames pending
        client.wait_pending_data(timeout=0.2)
        assert time.monotonic() - t < 3
        assert client.delivery_counts(0) == {"frames": 4, "delivered": 1, "not_delivered": 0, "pending": 3}
        time.sleep(1.0)  # well past the window: the uploads still retry
        restartable.start()
        client.log_robot_data(1, 0, frame_obs(4), [0.5])
        deadline = time.monotonic() + 10
        while client.delivery_counts()["pending"] and time.monotonic() < deadline:
            time.sleep(0.05)
    # every frame once, in order, both batches
    assert received(restartable.store, "data") == [0, 1, 2, 3, 0]
    assert received(restartable.store, "images") == [0, 1, 2, 3, 0]
    assert client.delivery_counts(0) == {"frames": 4, "delivered": 4, "not_delivered": 0, "pending": 0}
    assert client.delivery_counts(1) == {"frames": 1, "delivered": 1, "not_delivered": 0, "pending": 0}
    assert client.delivery_counts(7) == {"frames": 0, "delivered": 0, "not_delivered": 0, "pending": 0}
    out = capsys.readouterr().out.splitlines()
    assert out == ["gRPC call failed: no result within 0.2 s",
                   "[gRPC Client] 2 more uploads still pending after the wait"]
    assert not caplog.records
    client.shutdown()
    assert capsys.readouterr().out == ""


def test_a_server_never_reached_is_not_waited_for(make_client, capsys):
    # a wrong address costs no retry window: the client has never delivered to it
    client = make_client(f"127.0.0.1:{free_port()}")
    t = time.monotonic()
    client._send_data(0, 0, frame_obs(0), [])
    assert time.monotonic() - t < 1
    assert capsys.readouterr().out.startswith("Error sending metadata: ")


class NeverReads(flight.FlightServerBase):
    """Accepts every DoPut and never reads its stream (until the test ends)."""

    def __init__(self):
        super().__init__("grpc://127.0.0.1:0")
        self.released = threading.Event()
        self.calls = 0

    def do_put(self, context, descriptor, reader, writer):
        self.calls += 1
        while not self.released.wait(0.05) and not context.is_cancelled():
            pass

    def close(self):
        self.released.set()
        self.shutdown()


@pytest.fixture
def stalled():
    server = NeverReads()
    yield server
    server.close()


def test_a_stalled_server_costs_one_time_out_not_one_per_upload(stalled, make_client, monkeypatch, capsys):
    monkeypatch.setattr(grpc_client, "_DO_PUT_TIMEOUT", 1.5)
    client = make_client(f"127.0.0.1:{stalled.port}")
    log_paced(client, range(60))  # 2 s of frames, 120 uploads behind the first stalled one
    t = time.monotonic()
    client.shutdown()
    elapsed = time.monotonic() - t
    # before: 120 uploads of 1.5 s each, one after another
    assert elapsed < 1.5 + 2.5, elapsed
    out = capsys.readouterr().out.splitlines()
    waiting = [line for line in out if line.startswith("[gRPC Client] Waiting up to 10 s for ")]
    assert len(waiting) <= 1  # a shutdown that lasts says once that it waits
    out = [line for line in out if line not in waiting]
    # Every failed upload is told: the first of each kind in full, the others counted in one line.
    first = [line for line in out if not line.startswith("[gRPC Client]")]
    repeats = [re.fullmatch(r"\[gRPC Client\] (\d+) more upload\(s\) failed with (.*) \(as above\)", line)
               for line in out if line.startswith("[gRPC Client]")]
    assert all(repeats), out
    assert len(first) + sum(int(m[1]) for m in repeats) == 120, out
    assert len(first) == 2 and all("deadline" in line.lower() for line in first), out
    assert stalled.calls < 10  # the probes only


class SlowReader(LocalFlightServer):
    """Reads every DoPut after a pause: uploads go through, slower than frames come."""

    def do_put(self, context, descriptor, reader, writer):
        time.sleep(0.1)
        return super().do_put(context, descriptor, reader, writer)


def test_shutdown_is_bounded_whatever_the_backlog(make_client, monkeypatch, capsys):
    monkeypatch.setattr(grpc_client, "_SHUTDOWN_TIMEOUT", 1.0)
    server = SlowReader()
    try:
        client = make_client(f"127.0.0.1:{server.port}")
        n = 100  # 20 s of uploads at 0.1 s each
        for i in range(n):
            client.log_robot_data(0, i, frame_obs(i), [0.5])
        t = time.monotonic()
        client.shutdown()
        assert time.monotonic() - t < 1.0 + 0.5
        out = capsys.readouterr().out.splitlines()
        # the wait said in one line (what, how long at most, how to cut it), then the count
        assert len(out) == 2, out
        assert out[0].startswith("[gRPC Client] Waiting up to 1 s for ")
        assert out[0].endswith(" frame(s) still being uploaded (another Ctrl-C abandons the wait)")
        out = out[1:]
        not_delivered = int(out[0].split()[3])
        assert out[0] == f"[gRPC Client] Shutdown: {not_delivered} batches not delivered"
        assert len(server.store) + not_delivered == 2 * n and not_delivered > 100
        with pytest.raises(RuntimeError, match="after shutdown"):
            client.log_robot_data(0, n, frame_obs(n), [0.5])
    finally:
        server.shutdown()


@pytest.mark.parametrize("method, lines", [
    ("end_episode", ["[gRPC Client] Failed to end episode: no complete reply within 1.5 s; whether the backend ended "
                     "the episode is unknown (its state could not be read: no complete reply within 1.5 s)"]),
    ("reset_episode", ["[gRPC Client] Failed to reset episode: no complete reply within 1.5 s; asking again",
                       "[gRPC Client] Failed to reset episode: no complete reply within 1.5 s; whether the backend reset "
                       "the episode is unknown (its state could not be read: no complete reply within 1.5 s): 0 "
                       "frame(s) of the take are counted as not delivered"]),
])
def test_a_trickling_reply_is_bounded_by_the_whole_request_limit(make_client, monkeypatch, capsys, method, lines,
                                                                 trickling_http_server):
    # A reply that never completes leaves the request's outcome unknown: the request is settled with
    # the backend's state (a reset is asked once more first), each request bounded as a whole.
    assert grpc_client._HTTP_TIMEOUT == 10.0
    monkeypatch.setattr(grpc_client, "_HTTP_TIMEOUT", 1.5)
    server = trickling_http_server(0.3)  # each read gets a byte well within the limit
    client = make_client("127.0.0.1:1")
    requests = len(lines) + 1
    t = time.monotonic()
    assert getattr(client, method)(server.url) is False
    assert time.monotonic() - t < requests * 1.5 + 0.5
    assert capsys.readouterr().out.splitlines() == lines


CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import quorlix.grpc_client as grpc_client
    client = grpc_client.TavemoGrpcClient(sys.argv[1])
    img = np.zeros((24, 32, 3), np.uint8)
    for i in range(90):
        client.log_robot_data(0, i, {"observation.images.cam_front": img, "state": np.zeros(3)}, [0.5])
    print("ready", flush=True)
    client.wait_pending(timeout=600)
""")


def test_ctrl_c_ends_the_process_within_a_few_seconds(stalled):
    child = subprocess.Popen([sys.executable, "-c", CHILD, f"127.0.0.1:{stalled.port}"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        t = time.monotonic()
        out, err = child.communicate(timeout=30)
        elapsed = time.monotonic() - t
    finally:
        child.kill()
    assert "KeyboardInterrupt" in err
    # before: 180 uploads of 10 s each, one after another; now the backlog gets the exit's 2 s
    # and the upload in flight is cancelled
    assert elapsed < 2.0 + 1.5, elapsed
    assert "batches not delivered" in out


CHILD_ENDS = textwrap.dedent("""
    import sys
    import numpy as np
    import quorlix.grpc_client as grpc_client
    client = grpc_client.TavemoGrpcClient(sys.argv[1])
    img = np.zeros((24, 32, 3), np.uint8)
    for i in range(30):
        client.log_robot_data(0, i, {"observation.images.cam_front": img, "state": np.zeros(3)}, [0.5])
""")


def test_a_program_that_ends_without_shutdown_still_delivers_its_frames(local_backend):
    # the exit gives a healthy server's backlog its time
    subprocess.run([sys.executable, "-c", CHILD_ENDS, local_backend.flight_url], check=True, timeout=30)
    assert len(local_backend.wait_for_batches(60)) == 60
