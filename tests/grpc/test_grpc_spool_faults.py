"""The spool under faults: a temporary directory that cannot take the spool file is reported once
(to the log and to the notice callback) and the memory stays bounded, what cannot be held being
counted as not delivered; a wrong budget setting is refused with one clear line; the file shrinks
back when what it holds was given up, and no child process inherits it."""

import json
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
import time
import weakref

import numpy as np
import pytest

import quorlix.grpc_client as grpc_client
from tavemo_local.flight import LocalFlightServer

CAMS = ["observation.images.cam_a", "observation.images.cam_b"]
SHAPE = (96, 128, 3)
FRAME_BYTES = len(CAMS) * SHAPE[0] * SHAPE[1] * SHAPE[2]


@pytest.fixture
def slow_server():
    server = LocalFlightServer()
    server.put_delay = 0.02
    yield server
    server.shutdown()


def frame(i):
    return {**{c: np.full(SHAPE, (i + k) % 256, np.uint8) for k, c in enumerate(CAMS)},
            "state": np.zeros(4, np.float32)}


def complete_frames(server):
    data = {b.frame_idx for b in server.store.batches(kind="data")}
    return len(data & {b.frame_idx for b in server.store.batches(kind="images")})


def spool_fds():
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if "quorlix-upload-spool" in os.readlink(f"/proc/self/fd/{fd}"):
                found.append(int(fd))
        except FileNotFoundError:
            pass
    return found


def test_a_spool_that_cannot_be_made_is_told_once_and_memory_stays_within_the_budget(
        slow_server, make_client, monkeypatch, caplog, tmp_path):
    missing = tmp_path / "gone"
    monkeypatch.setattr("tempfile.tempdir", str(missing))
    monkeypatch.setattr(grpc_client, "_SPOOL_MEMORY_BUDGET", 4 * FRAME_BYTES)
    client = make_client(f"127.0.0.1:{slow_server.port}")
    notices = []
    client._set_upload_notice(notices.append)
    n, alive, held = 120, [], []
    with caplog.at_level(logging.WARNING, logger="quorlix.grpc_client"):
        for i in range(n):
            obs = frame(i)
            alive.append(weakref.ref(obs[CAMS[0]]))
            client.log_robot_data(0, i, obs, [0.5])
            del obs
            time.sleep(1 / 60)
            if i % 20 == 19:
                held.append(sum(r() is not None for r in alive))
        deadline = time.monotonic() + 60
        while client.delivery_counts()["pending"] and time.monotonic() < deadline:
            time.sleep(0.05)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1, warnings
    assert warnings[0] == (f"[gRPC Client] Cannot spool uploads in {missing}: cannot make the spool file: "
                           f"No such file or directory; the uploads beyond the memory budget "
                           f"({4 * FRAME_BYTES} bytes) are given up and counted as not delivered")
    assert notices == warnings
    # the frames held in memory stay about the budget (the uploads in flight and those queued
    # since the spooler's last look come on top) at most checkpoints: on a busy machine the
    # spooler's thread may start or look late at one and catch up after. Without a bound the
    # backlog grows by about a dozen frames from one checkpoint to the next.
    assert sorted(held)[len(held) // 2] <= 4 + 6 and max(held) <= 30, held
    counts = client.delivery_counts(0)
    assert counts["pending"] == 0 and counts["not_delivered"] > 0
    assert counts["delivered"] == complete_frames(slow_server)  # what the server lacks is counted
    assert counts["delivered"] + counts["not_delivered"] == n


@pytest.mark.parametrize("value", [1e6, -1, "64"])
def test_a_wrong_budget_is_refused_with_one_clear_line(slow_server, make_client, monkeypatch, caplog, value):
    monkeypatch.setattr(grpc_client, "_SPOOL_MEMORY_BUDGET", value)
    slow_server.put_delay = 0.05
    client = make_client(f"127.0.0.1:{slow_server.port}")
    with caplog.at_level(logging.WARNING):
        for i in range(30):  # a queue long enough for the spooler to look at the budget
            client.log_robot_data(0, i, frame(i), [0.5])
        time.sleep(1.0)  # 50 looks of the spooler
        client.shutdown()
    lines = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert lines == [f"quorlix.grpc_client._SPOOL_MEMORY_BUDGET must be a whole number of bytes (an int, 0 or "
                     f"more) or None, not {value!r} ({type(value).__name__}): the default budget of "
                     f"{64 << 20} bytes applies"], lines
    assert complete_frames(slow_server) == 30


def test_the_spool_file_shrinks_back_when_its_uploads_are_given_up_and_is_not_inherited(
        slow_server, make_client, monkeypatch):
    monkeypatch.setattr(grpc_client, "_SPOOL_MEMORY_BUDGET", 2 * FRAME_BYTES)
    slow_server.put_delay = 0.1
    client = make_client(f"127.0.0.1:{slow_server.port}")
    for i in range(40):
        client.log_robot_data(0, i, frame(i), [0.5])
    deadline = time.monotonic() + 10
    while not (spool_fds() and os.fstat(spool_fds()[0]).st_size > 0) and time.monotonic() < deadline:
        time.sleep(0.02)
    (fd,) = spool_fds()
    assert os.fstat(fd).st_size > 0
    # a child process does not inherit the spool file (even one that keeps inheritable descriptors)
    listing = subprocess.run(["ls", "-l", "/proc/self/fd"], capture_output=True, text=True, close_fds=False).stdout
    assert "quorlix-upload-spool" not in listing
    # the queued uploads are given up (their futures cancelled): the file is emptied, the client
    # lives on
    for f in client._pending_data_futures + client._pending_images_futures:
        f.cancel()
    while client.delivery_counts()["pending"] and time.monotonic() < deadline + 10:
        time.sleep(0.02)
    assert client.delivery_counts()["pending"] == 0
    # once the workers have passed the given-up uploads (a frame counts as not delivered as soon as
    # one of its two uploads is given up), the file holds nothing any more
    while os.fstat(fd).st_size and time.monotonic() < deadline + 20:
        time.sleep(0.02)
    assert os.fstat(fd).st_size == 0


def test_an_upload_cancelled_by_shutdown_is_counted_once_and_not_as_an_outage(slow_server, make_client,
                                                                              monkeypatch, capsys, caplog):
    slow_server.put_delay = 0.5  # the server is up, only slow
    monkeypatch.setattr(grpc_client, "_SHUTDOWN_TIMEOUT", 0.3)
    client = make_client(f"127.0.0.1:{slow_server.port}")
    for i in range(10):
        client.log_robot_data(0, i, frame(i), [0.5])
    with caplog.at_level(logging.WARNING, logger="quorlix.grpc_client"):
        client.shutdown()
    assert not [r for r in caplog.records if "dropped while the Flight server" in r.getMessage()]
    out = capsys.readouterr().out.splitlines()
    not_delivered = int(out[-1].split()[3])
    assert out[-1] == f"[gRPC Client] Shutdown: {not_delivered} batches not delivered"
    time.sleep(0.6)  # the call in flight when shutdown cancelled it has ended on the server too
    assert len(slow_server.store) + not_delivered == 20


def test_a_reset_take_leaves_the_episode_figures(local_backend, make_client):
    client = make_client(local_backend.flight_url, user_id="retry-user")
    for i in range(5):
        client.log_robot_data(0, i, frame(i), [0.5])
    client.wait_pending()
    assert client.reset_episode(http_server_url=local_backend.http_url) is True
    for i in range(3):
        client.log_robot_data(0, i, frame(i), [0.5])
    client.wait_pending()
    assert client.delivery_counts(0) == {"frames": 3, "delivered": 3, "not_delivered": 0, "pending": 0}
    assert client.delivery_counts()["frames"] == 8  # the client's totals keep every frame


FULL_DISK_CHILD = textwrap.dedent("""
    import json, resource, signal, sys, time
    import numpy as np
    import quorlix.grpc_client as grpc_client
    # a spool directory that takes 1 MiB: every write beyond fails as on a full disk
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    grpc_client._SPOOL_MEMORY_BUDGET = int(sys.argv[2])
    grpc_client._SHUTDOWN_TIMEOUT = 2.0
    client = grpc_client.TavemoGrpcClient(sys.argv[1])
    rng = np.random.default_rng(0)
    noise = [rng.integers(0, 256, (480, 640, 3), dtype=np.uint8) for _ in range(4)]
    cams = [f"observation.images.cam_{k}" for k in range(3)]
    start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for i in range(150):  # 5 s of three 640x480 cameras at 30 fps: about 400 MiB of frames
        client.log_robot_data(0, i, {**{c: noise[(i + k) % 4].copy() for k, c in enumerate(cams)},
                                     "state": np.zeros(6, np.float32)}, [0.5])
        time.sleep(1 / 30)
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start) * 1024
    client.shutdown()
    print(json.dumps({"grown": grown, "counts": client.delivery_counts()}), flush=True)
""")


def test_a_full_spool_disk_keeps_memory_bounded_and_counts_what_it_gives_up(slow_server):
    slow_server.put_delay = 0.05
    budget = 16 << 20
    proc = subprocess.run([sys.executable, "-c", FULL_DISK_CHILD, f"127.0.0.1:{slow_server.port}", str(budget)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.splitlines()[-1])
    print(f"peak RSS grew by {result['grown'] / 2**20:.0f} MiB with a {budget >> 20} MiB budget")
    assert proc.stderr.count("Cannot spool uploads in ") == 1, proc.stderr[-3000:]
    assert ": cannot write the spool file: File too large; " in proc.stderr
    # the queued frames stay within the budget; the margin is the uploads being built and sent,
    # the frames queued between two looks of the spooler, and the allocators' slack (the address
    # sanitizer keeps freed memory in quarantine: its figure is not the program's)
    if "ASAN_OPTIONS" not in os.environ:
        assert result["grown"] < budget + (96 << 20)
    counts = result["counts"]
    assert counts["frames"] == 150 and counts["pending"] == 0 and counts["not_delivered"] > 0
    assert counts["delivered"] == complete_frames(slow_server)
