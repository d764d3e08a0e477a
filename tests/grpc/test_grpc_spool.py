"""Uploads behind a link slower than the recording: beyond the memory budget the queued uploads
move to a spool file and go out from there, in order; nothing is lost and the frames' memory is
let go of long before their uploads are sent."""

import gc
import logging
import os
import time
import weakref

import numpy as np
import pytest

import quorlix.grpc_client as grpc_client
from tavemo_local.flight import LocalFlightServer

CAMS = ["observation.images.cam_a", "observation.images.cam_b"]
SHAPE = (96, 128, 3)
FRAME_BYTES = len(CAMS) * SHAPE[0] * SHAPE[1] * SHAPE[2]


class SlowServer(LocalFlightServer):
    """Takes `delay` seconds for every DoPut."""

    delay = 0.02

    def do_put(self, context, descriptor, reader, writer):
        time.sleep(self.delay)
        super().do_put(context, descriptor, reader, writer)


@pytest.fixture
def slow_server():
    server = SlowServer()
    yield server
    server.shutdown()


def scene(i):
    y, x = np.mgrid[0:SHAPE[0], 0:SHAPE[1]]
    img = np.stack([(x + i) % 256, (y * 2 + i) % 256, (x + y) % 256], axis=-1).astype(np.uint8)
    return img


def spool_files():
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if "quorlix-upload-spool" in os.readlink(f"/proc/self/fd/{fd}"):
                found.append(fd)
        except FileNotFoundError:  # a descriptor closed meanwhile
            pass
    return found


def test_a_slow_link_spools_beyond_the_budget_and_loses_nothing(slow_server, make_client, monkeypatch, caplog):
    budget_frames = 4
    monkeypatch.setattr(grpc_client, "_SPOOL_MEMORY_BUDGET", budget_frames * FRAME_BYTES)
    client = make_client(f"127.0.0.1:{slow_server.port}")
    n = 120  # 240 DoPuts of 20 ms: about 5 s to send, logged within 2 s
    alive = []
    held = []
    with caplog.at_level(logging.WARNING):
        for i in range(n):
            obs = {c: scene(i + k) for k, c in enumerate(CAMS)}
            alive.extend(weakref.ref(obs[c]) for c in CAMS)
            client.log_robot_data(3, i, {**obs, "state": np.arange(4, dtype=np.float32) + i, "timestamp": i / 60},
                                  [0.5], episode_end=i == n - 1, fps=60)
            del obs
            time.sleep(1 / 60)
            if i % 20 == 19:
                gc.collect()
                held.append(sum(r() is not None for r in alive) // len(CAMS))
        counts = client.delivery_counts(3)
        assert counts["frames"] == n and counts["pending"] > 20, counts  # a backlog...
        # ...of which only about the budget stays in memory (the frames the workers are on and
        # the one the spooler is on come on top). The spooler is a thread of normal priority: on
        # a busy machine it may be a moment behind at one checkpoint or two, so the budget is
        # checked at most of them; a client that kept its frames until they were sent holds more
        # at every checkpoint (about 14, 27, 47, 67, 87, 107).
        assert sorted(held)[len(held) // 2] <= budget_frames + 4, held
        assert spool_files()  # the spool is an unlinked temporary file, open while in use
        deadline = time.monotonic() + 60
        while client.delivery_counts()["pending"] and time.monotonic() < deadline:
            time.sleep(0.05)
    assert client.delivery_counts(3) == {"frames": n, "delivered": n, "not_delivered": 0, "pending": 0}
    for kind in ("data", "images"):
        batches = slow_server.store.batches(kind=kind)
        assert [b.frame_idx for b in batches] == list(range(n))  # every frame once, in order
    # the spooled batches are the ones the client would have sent: scores, images, the end frame
    images = slow_server.store.batches(kind="images")
    data = slow_server.store.batches(kind="data")
    for i in (0, n // 2, n - 1):
        assert set(images[i].batch.schema.names) >= set(CAMS)
        assert {f"frame_scores:{c}:{s}" for c in CAMS for s in ("blur_score", "exposure_score")} <= \
            set(data[i].batch.schema.names)
    assert data[-1].episode_end and data[-1].batch.column("fps")[0].as_py() == 60.0
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    client.shutdown()
    assert not spool_files()


def test_shutdown_with_a_spooled_backlog_counts_it_as_not_delivered(slow_server, make_client, monkeypatch,
                                                                    capsys):
    monkeypatch.setattr(grpc_client, "_SPOOL_MEMORY_BUDGET", 2 * FRAME_BYTES)
    monkeypatch.setattr(grpc_client, "_SHUTDOWN_TIMEOUT", 0.5)
    slow_server.delay = 0.1
    client = make_client(f"127.0.0.1:{slow_server.port}")
    n = 60
    for i in range(n):
        client.log_robot_data(0, i, {**{c: scene(i) for c in CAMS}, "state": np.zeros(4, np.float32)}, [0.5])
        time.sleep(1 / 60)
    t = time.monotonic()
    client.shutdown()
    assert time.monotonic() - t < 5
    counts = client.delivery_counts()
    assert counts["pending"] == 0 and counts["not_delivered"] > 0
    assert counts["delivered"] + counts["not_delivered"] == n
    out = capsys.readouterr().out.splitlines()
    not_delivered = int(out[-1].split()[3])
    assert out[-1] == f"[gRPC Client] Shutdown: {not_delivered} batches not delivered"
    stored = len(slow_server.store.batches())
    assert stored + not_delivered == 2 * n
    assert not spool_files()
