"""The upload client against the local Flight server: pools, lock, throttle, waits, shutdown."""

import concurrent.futures
import re
import socket
import threading
import time
import types
from concurrent.futures import Future, ThreadPoolExecutor

import numpy as np
import pyarrow as pa
import pyarrow.flight as flight
import pytest

import quorlix.config as config
import quorlix.grpc_client as grpc_client
from quorlix.grpc_client import TavemoGrpcClient

CAM = "observation.images.cam_front"


def frame_obs(i=0):
    img = np.zeros((24, 32, 3), np.uint8)
    img[..., 1] = 10 * i
    return {CAM: img, "state": np.arange(3, dtype=np.float32) + i, "timestamp": i / 30}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def done_future(result=True):
    f = Future()
    f.set_result(result)
    return f


@pytest.mark.parametrize(
    "server_url, setting, location",
    [
        ("", "flight.example:50051", "grpc://flight.example:50051"),
        (None, "grpc://flight.example:1", "grpc://flight.example:1"),
        ("localhost:9000", "unused", "grpc://localhost:9000"),
        ("grpc://localhost:9000", "unused", "grpc://localhost:9000"),
        ("grpc+tls://localhost:9000", "unused", "grpc+tls://localhost:9000"),
        ("", "grpc+tls://flight.example:443", "grpc+tls://flight.example:443"),
        ("grpc+tcp://localhost:9000", "unused", "grpc://grpc+tcp://localhost:9000"),
    ],
)
def test_server_location(monkeypatch, server_url, setting, location):
    made = []
    monkeypatch.setattr(config, "TAVEMO_GRPC_SERVER", setting)
    monkeypatch.setattr(grpc_client, "flight", types.SimpleNamespace(FlightClient=lambda loc: made.append(loc) or "C"))
    client = TavemoGrpcClient(server_url)
    assert made == [location]
    assert client.client == "C"
    client.shutdown()


def test_constructor_state_and_module_surface(make_client):
    client = make_client("127.0.0.1:1")
    assert list(vars(client)) == [
        "client", "user_id", "repo_id", "MAX_PENDING_DATA_FUTURES", "PRUNE_PENDING_DATA_FUTURES_THRESHOLD",
        "_write_lock", "_send_data_executor", "_send_images_executor", "_pending_data_futures",
        "_pending_images_futures",
    ]
    assert isinstance(client.client, flight.FlightClient)
    assert (client.user_id, client.repo_id) == ("default", None)
    assert (client.MAX_PENDING_DATA_FUTURES, client.PRUNE_PENDING_DATA_FUTURES_THRESHOLD) == (20, 5)
    assert type(client._write_lock) is type(threading.Lock())
    for pool in (client._send_data_executor, client._send_images_executor):
        assert isinstance(pool, ThreadPoolExecutor) and pool._max_workers == 1
    assert client._pending_data_futures == [] and client._pending_images_futures == []
    assert grpc_client.__doc__ == "Arrow Flight client for sending robot data to the visualizer."
    assert TavemoGrpcClient.__doc__ == "Client for sending robot data via Apache Arrow Flight."
    assert TavemoGrpcClient.log_robot_data.__doc__ == "Send robot data to the visualizer server (non-blocking)."
    for name in ("threading", "time", "Future", "ThreadPoolExecutor", "Any", "Dict", "List", "Optional", "cv2",
                 "np", "pa", "flight", "requests", "calculate_blur_score", "calculate_exposure_score", "config"):
        assert hasattr(grpc_client, name), name
    assert grpc_client.config is config


def test_constructor_error_reaches_the_caller():
    with pytest.raises(pa.ArrowInvalid, match="Cannot parse URI"):
        TavemoGrpcClient("::not a location::")


def test_frames_reach_the_server(local_backend, make_client, capsys):
    client = make_client(local_backend.flight_url, user_id="alice")
    client.repo_id = "teleoperation"
    for i in range(3):
        client.log_robot_data(0, i, frame_obs(i), [0.5, 1.5], episode_end=i == 2, fps=30, robot_type="so101")
    client.wait_pending()
    assert client._pending_data_futures == [] and client._pending_images_futures == []
    data = local_backend.wait_for_batches(3, kind="data")
    images = local_backend.wait_for_batches(3, kind="images")
    assert [b.frame_idx for b in data] == [0, 1, 2] and [b.frame_idx for b in images] == [0, 1, 2]
    for kind, batches in (("data", data), ("images", images)):
        for b in batches:
            assert (b.user_id, b.repo_id, b.episode_idx) == ("alice", "teleoperation", 0)
            names = b.batch.schema.names
            # frame rate and robot type only with the episode's last frame
            assert ("fps" in names, "robot_type" in names) == (b.episode_end, b.episode_end)
            assert (CAM in names) == (kind == "images")
            assert (f"frame_scores:{CAM}:blur_score" in names) == (kind == "data")
        assert batches[2].batch.column("fps").to_pylist() == [30.0]
        assert batches[2].batch.column("robot_type").to_pylist() == ["so101"]
    out = capsys.readouterr().out.splitlines()
    assert out.count("[gRPC Client] Sending data for episode_end=True") == 1
    assert out.count("[gRPC Client] Sending images for episode_end=True") == 1
    assert len(out) == 2
    client.shutdown()
    counts = local_backend.upload_counts()
    assert (counts.started, counts.completed) == (6, 6)


@pytest.mark.parametrize("episode_end, passed", [(False, (None, None)), (True, (25, "koch"))])
def test_fps_and_robot_type_only_reach_the_workers_at_episode_end(make_client, episode_end, passed):
    client = make_client("127.0.0.1:1")
    seen = []
    client._send_data = lambda **kw: seen.append(("data", kw)) or True
    client._send_images = lambda **kw: seen.append(("images", kw)) or True
    obs, action = frame_obs(), [1.0]
    client.log_robot_data(1, 2, obs, action, episode_end=episode_end, fps=25, robot_type="koch")
    client.wait_pending()
    assert sorted(k for k, _ in seen) == ["data", "images"]
    for _, kw in seen:
        assert kw == {"episode_idx": 1, "frame_idx": 2, "observation": obs, "action": action,
                      "episode_end": episode_end, "fps": passed[0], "robot_type": passed[1]}
        assert kw["observation"] is obs and kw["action"] is action


def test_server_down_prints_one_line_per_worker_and_frame(make_client, capsys):
    client = make_client(f"127.0.0.1:{free_port()}")
    t = time.perf_counter()
    for i in range(2):
        client.log_robot_data(0, i, frame_obs(i), [1.0])
    assert time.perf_counter() - t < 0.5
    futures = client._pending_data_futures + client._pending_images_futures
    client.wait_pending()
    assert [f.result() for f in futures] == [False] * 4
    # The first failure of each worker is printed in full, its repeat counted (and said at shutdown
    # at the latest); the waits print nothing: the futures completed.
    out = capsys.readouterr().out.splitlines()
    assert [line.split(": ")[0] for line in out] == ["Error sending metadata", "Flight error"] or \
        [line.split(": ")[0] for line in out] == ["Flight error", "Error sending metadata"], out
    client.shutdown()
    assert sorted(capsys.readouterr().out.splitlines()) == [
        "[gRPC Client] 1 more upload(s) failed with Error sending metadata: FlightUnavailableError (as above)",
        "[gRPC Client] 1 more upload(s) failed with Flight error: FlightUnavailableError (as above)",
    ]


def test_rejected_observation_is_reported_by_both_workers(local_backend, make_client, capsys):
    client = make_client(local_backend.flight_url)
    client.log_robot_data(0, 0, {CAM: frame_obs()[CAM]}, [1.0])
    client.log_robot_data(0, 1, frame_obs(1), [1.0])  # the next frame still goes out
    client.wait_pending()
    out = capsys.readouterr().out.splitlines()
    errors = [line for line in out if not line.startswith("[gRPC Client] ")]
    assert sorted(errors) == ["Error sending data: observation must contain 'state' key",
                              "Error sending metadata: observation must contain 'state' key"]
    # The next frame's uploads go through: said after the failures (once per run of failures).
    again = [line for line in out if line.startswith("[gRPC Client] ")]
    assert again and all(re.fullmatch(r"\[gRPC Client\] Frames reach the backend again \(\d upload\(s\) failed "
                                      r"meanwhile\)", line) for line in again), out
    assert [b.frame_idx for b in local_backend.wait_for_batches(2)] == [1, 1]


def test_base_exceptions_are_not_swallowed_and_release_the_lock(make_client, capsys):
    client = make_client("127.0.0.1:1")

    def interrupt(*a, **kw):
        raise KeyboardInterrupt

    client._score_frame = interrupt
    client._observation_to_arrow = interrupt
    with pytest.raises(KeyboardInterrupt):
        client._send_data(0, 0, frame_obs(), [])
    with pytest.raises(KeyboardInterrupt):
        client._send_images(0, 0, frame_obs(), [])
    assert not client._write_lock.locked()
    assert capsys.readouterr().out == ""


def test_lock_is_held_for_the_whole_upload_and_during_the_error_line(make_client, capsys):
    client = make_client("127.0.0.1:1")
    states = []

    def fail(*a, **kw):
        states.append(client._write_lock.locked())
        raise RuntimeError("boom")

    client._score_frame = fail
    client._observation_to_arrow = fail
    assert client._send_data(0, 0, frame_obs(), []) is False
    assert client._send_images(0, 0, frame_obs(), []) is False
    assert states == [True, True] and not client._write_lock.locked()
    assert capsys.readouterr().out.splitlines() == ["Error sending metadata: boom", "Error sending data: boom"]


@pytest.mark.parametrize(
    "pending, limits, sleeps",
    [
        (20, None, 0),            # exactly 20 pending, finished or not: no throttle
        (21, None, 1),            # 21 all finished: prune, one sleep, go on
        (6, (5, 3), 1),           # the limits are read from the instance
        (5, (5, 3), 0),
    ],
)
def test_throttle_thresholds(local_backend, make_client, monkeypatch, pending, limits, sleeps):
    client = make_client(local_backend.flight_url)
    if limits:
        client.MAX_PENDING_DATA_FUTURES, client.PRUNE_PENDING_DATA_FUTURES_THRESHOLD = limits
    slept = []
    monkeypatch.setattr(grpc_client, "time", types.SimpleNamespace(sleep=slept.append))
    client._pending_data_futures = [done_future() for _ in range(pending)]
    assert client._send_images(0, 0, frame_obs(), []) is True
    assert slept == [0.1] * sleeps
    assert len(client._pending_data_futures) == (0 if sleeps else pending)


def test_throttle_waits_until_at_most_five_remain(local_backend, make_client, monkeypatch):
    client = make_client(local_backend.flight_url)
    futures = [Future() for _ in range(25)]
    slept = []

    def sleep(seconds):  # each pass lets four uploads finish, oldest first
        slept.append(seconds)
        for f in [f for f in futures if not f.done()][:4]:
            f.set_result(True)

    monkeypatch.setattr(grpc_client, "time", types.SimpleNamespace(sleep=sleep))
    client._pending_data_futures = list(futures)
    assert client._send_images(0, 0, frame_obs(), []) is True
    # each pass prunes, then sleeps: the list holds 25, 25, 21, 17, 13, 9, and after the sixth
    # pass's prune 5, which ends the wait
    assert slept == [0.1] * 6
    assert client._pending_data_futures == futures[20:]
    assert len(local_backend.wait_for_batches(1, kind="images")) == 1


def test_no_future_is_lost_while_the_throttle_prunes(local_backend, make_client, monkeypatch):
    client = make_client(local_backend.flight_url)
    pool = client._send_data_executor
    submitted = []

    class RecordingPool:
        def submit(self, fn, **kw):
            f = pool.submit(fn, **kw)
            submitted.append(f)
            return f

    client._send_data_executor = RecordingPool()
    gate = threading.Event()
    client._send_data = lambda **kw: gate.wait(10)  # data uploads stay pending until the gate opens
    # Every image upload throttles and prunes back to back while the caller appends. A race loses
    # futures in about half of such rounds when the list is not guarded.
    monkeypatch.setattr(grpc_client, "time", types.SimpleNamespace(sleep=lambda s: None))
    client.MAX_PENDING_DATA_FUTURES = 0
    obs = {"state": np.zeros(1)}
    try:
        for _ in range(8):
            gate.clear()
            submitted.clear()
            client.PRUNE_PENDING_DATA_FUTURES_THRESHOLD = 0
            for i in range(300):
                client.log_robot_data(0, i, obs, [])
            pending = {id(f) for f in client._pending_data_futures}
            assert [f for f in submitted if not f.done() and id(f) not in pending] == []
            client.PRUNE_PENDING_DATA_FUTURES_THRESHOLD = 10**9
            gate.set()
            client.wait_pending(timeout=10)
    finally:
        client.PRUNE_PENDING_DATA_FUTURES_THRESHOLD = 10**9
        gate.set()
        client._send_data_executor = pool


def test_waits(make_client, capsys):
    client = make_client("127.0.0.1:1")
    t = time.perf_counter()
    client.wait_pending()
    client.wait_pending_data()
    client.wait_pending_images()
    assert time.perf_counter() - t < 0.1

    timeouts = []

    class Recorder:
        def __init__(self, error=None):
            self.error = error

        def result(self, timeout=None):
            timeouts.append(timeout)
            if self.error:
                raise self.error

    # errors without a text say what happened: a wait that ran out, an upload cancelled by a
    # shutdown, any other by its kind
    data = [Recorder(TimeoutError()), Recorder(), Recorder(ValueError("bad")),
            Recorder(concurrent.futures.CancelledError()), Recorder(RuntimeError())]
    client._pending_data_futures = data
    client._pending_images_futures = [Recorder()]
    client.wait_pending(timeout=1.0)
    assert timeouts == [1.0] * 6
    assert capsys.readouterr().out.splitlines() == ["gRPC call failed: no result within 1.0 s",
                                                    "gRPC call failed: bad",
                                                    "gRPC call failed: cancelled",
                                                    "gRPC call failed: RuntimeError"]
    assert data == [] and client._pending_data_futures == [] and client._pending_images_futures == []


def test_stalled_server_times_out_and_shutdown_returns(local_backend, make_client, monkeypatch, capsys):
    monkeypatch.setattr(grpc_client, "_DO_PUT_TIMEOUT", 1.0)
    client = make_client(local_backend.flight_url)
    local_backend.stall_uploads()
    try:
        client.log_robot_data(0, 0, frame_obs(), [1.0])
        client.log_robot_data(0, 1, frame_obs(1), [1.0])
        t = time.perf_counter()
        client.wait_pending_data(timeout=0.2)  # per future: two time-outs, then the list is cleared
        assert 0.35 < time.perf_counter() - t < 1.4
        assert client._pending_data_futures == []
        assert capsys.readouterr().out.splitlines() == ["gRPC call failed: no result within 0.2 s"] * 2
        t = time.perf_counter()
        client.shutdown()  # every DoPut gives up after its call time-out
        assert time.perf_counter() - t < 8
    finally:
        local_backend.release_uploads()
    out = [line for line in capsys.readouterr().out.splitlines() if not line.startswith("[gRPC Client] Waiting ")]
    # Two uploads of each worker failed: the first printed in full, the second counted.
    assert sum(line.startswith("Error sending metadata: ") for line in out) == 1
    assert sum(line.startswith("Flight error: ") for line in out) == 1
    assert sorted(line for line in out if line.startswith("[gRPC Client] ")) == [
        "[gRPC Client] 1 more upload(s) failed with Error sending metadata: FlightTimedOutError (as above)",
        "[gRPC Client] 1 more upload(s) failed with Flight error: FlightTimedOutError (as above)",
    ], out
    assert all("deadline" in line.lower() or "timed out" in line.lower()
               for line in out if not line.startswith("[gRPC Client] ")), out


def test_shutdown_then_log_raises_and_close_is_inert(local_backend, make_client, capsys):
    client = make_client(local_backend.flight_url)
    client.close()
    client.log_robot_data(0, 0, frame_obs(), [1.0])
    client.shutdown()
    assert len(local_backend.batches()) == 2  # queued uploads ran before shutdown returned
    assert client._send_data_executor._shutdown and client._send_images_executor._shutdown
    with pytest.raises(RuntimeError):
        client.log_robot_data(0, 1, frame_obs(1), [1.0])
    assert client._pending_data_futures == [] and client._pending_images_futures == []
    assert client.close() is None
    client.wait_pending()
    assert capsys.readouterr().out == ""


def test_context_manager_leaves_the_pools_running(local_backend, make_client):
    client = make_client(local_backend.flight_url)
    with client as entered:
        assert entered is client
    with pytest.raises(ZeroDivisionError):
        with client:
            1 / 0
    assert client.__exit__(None, None, None) is None
    client.log_robot_data(0, 0, frame_obs(), [1.0])
    assert len(local_backend.wait_for_batches(2)) == 2


def test_log_robot_data_does_no_upload_work_on_the_caller_thread(local_backend, make_client):
    client = make_client(local_backend.flight_url)
    callers = []
    real = client._observation_to_arrow
    client._observation_to_arrow = lambda *a, **kw: callers.append(threading.get_ident()) or real(*a, **kw)
    client._score_frame = lambda obs: callers.append(threading.get_ident()) or {}
    client.log_robot_data(0, 0, frame_obs(), [1.0])
    client.wait_pending()
    assert len(callers) == 3 and threading.get_ident() not in callers


def test_caller_values_are_used_as_python_uses_them(local_backend, make_client, monkeypatch):
    client = make_client(local_backend.flight_url)
    client.MAX_PENDING_DATA_FUTURES = 20.0
    client.log_robot_data(0, 0, frame_obs(), [1.0])
    client.wait_pending(timeout=float("inf"))  # no limit
    client.wait_pending(timeout=1e300)
    assert len(local_backend.wait_for_batches(2)) == 2
    # float limits compare with the pending count as Python compares them: 1 > 0.5 starts the
    # throttle and keeps it going until the list is pruned to nothing
    slept = []
    monkeypatch.setattr(grpc_client, "time", types.SimpleNamespace(sleep=slept.append))
    client.MAX_PENDING_DATA_FUTURES = client.PRUNE_PENDING_DATA_FUTURES_THRESHOLD = 0.5
    client._pending_data_futures = [done_future()]
    assert client._send_images(0, 1, frame_obs(1), []) is True
    assert slept == [0.1] and client._pending_data_futures == []


def test_the_do_put_time_out_may_be_any_number(local_backend, make_client, monkeypatch, capsys):
    client = make_client(local_backend.flight_url)
    for value in (float("inf"), 1e300, None, 30):
        monkeypatch.setattr(grpc_client, "_DO_PUT_TIMEOUT", value)
        assert client._send_data(0, 0, frame_obs(), []) is True
    assert len(local_backend.wait_for_batches(4)) == 4
    monkeypatch.setattr(grpc_client, "_DO_PUT_TIMEOUT", "ten")
    assert client._send_data(0, 0, frame_obs(), []) is False
    assert capsys.readouterr().out.startswith("Error sending metadata: must be real number, not str")
