"""The upload client's native work: grayscale and JPEG against OpenCV, batches equal to those that
pyarrow builds from the same values, which uploads take the native route, and the same printed
lines for failures on both routes."""

import threading
import types

import cv2
import numpy as np
import pyarrow as pa
import pyarrow.flight as flight
import pytest

import quorlix.grpc_client as grpc_client
from quorlix.grpc_client import TavemoGrpcClient

CAM = "observation.images.cam_front"
MARK = "observation.images."


@pytest.fixture
def client(make_client):
    return make_client("127.0.0.1:1", user_id="alice")


def smooth_image(shape, seed=0):
    """Camera-like content: blurred noise on a gradient (JPEG keeps it close)."""
    rng = np.random.default_rng(seed)
    noise = rng.integers(0, 256, shape, dtype=np.uint8)
    img = cv2.GaussianBlur(noise, (0, 0), 2.0).astype(np.float32)
    img += np.linspace(0, 60, shape[1], dtype=np.float32)[None, :, None]
    return np.clip(img, 0, 255).astype(np.uint8)


def layouts(img):
    """The same kind of image in the memory layouts a camera pipeline can hand over."""
    return {
        "contiguous": img,
        "rows reversed": img[::-1],
        "every other column": img[:, ::2],
        "channels reversed": img[..., ::-1],
        "column-major": np.asfortranarray(img),
        "padded rows": np.pad(img, ((0, 0), (0, 5), (0, 0)))[:, : img.shape[1]],
    }


@pytest.mark.parametrize("shape", [(1, 1, 3), (7, 13, 3), (48, 64, 3), (480, 640, 3)])
def test_grayscale_equals_opencv(client, monkeypatch, shape):
    img = np.random.default_rng(shape[0]).integers(0, 256, shape, dtype=np.uint8)
    grays = []
    monkeypatch.setattr(grpc_client, "calculate_blur_score", lambda g: grays.append(g.copy()) or 0.0)
    images = {MARK + name: view for name, view in layouts(img).items()}
    client._score_frame({**images, "state": np.zeros(1)})
    assert len(grays) == len(images)
    for (key, view), gray in zip(images.items(), grays):
        assert gray.dtype == np.uint8
        np.testing.assert_array_equal(gray, cv2.cvtColor(view, cv2.COLOR_RGB2GRAY), err_msg=key)


def decode(data):
    return cv2.cvtColor(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


def opencv_jpeg(img):
    ok, buf = cv2.imencode(".jpg", cv2.cvtColor(img, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, 95])
    assert ok
    return buf.tobytes()


@pytest.mark.parametrize("shape", [(1, 1, 3), (7, 13, 3), (480, 640, 3)])
def test_jpeg_decodes_like_opencvs_and_to_the_image(client, shape):
    images = {MARK + name: view for name, view in layouts(smooth_image(shape)).items()}
    batch = client._observation_to_arrow("images", 0, 0, {**images, "state": np.zeros(1)}, [])
    for key, view in images.items():
        data = batch.column(key)[0].as_py()
        assert data[:2] == b"\xff\xd8", key
        mine, theirs = decode(data), decode(opencv_jpeg(view))
        assert mine.shape == view.shape, key
        # the same encoder settings as OpenCV's at quality 95
        assert np.abs(mine.astype(int) - theirs).max() <= 1, key
        assert np.abs(mine.astype(int) - view).mean() < 3, key


@pytest.mark.parametrize("colour", [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 200, 0)])
def test_jpeg_keeps_true_colours(client, colour):
    img = np.empty((16, 24, 3), np.uint8)
    img[...] = colour
    batch = client._observation_to_arrow("images", 0, 0, {CAM: img, "state": np.zeros(1)}, [])
    decoded = decode(batch.column(CAM)[0].as_py())
    assert np.abs(decoded.astype(int) - img).max() <= 3


def pyarrow_batch(client, batch_type, episode_idx, frame_idx, observation, action, episode_end=False,
                  fps=None, robot_type=None, frame_scores=None, include_images=True):
    """The batch as pyarrow builds it from the same values, one column at a time."""
    cols = {
        "batch_type": pa.array([batch_type], type=pa.string()),
        "episode_idx": pa.array([episode_idx], type=pa.int64()),
        "frame_idx": pa.array([frame_idx], type=pa.int64()),
    }
    if "timestamp" in observation:
        cols["timestamp"] = pa.array([observation["timestamp"]], type=pa.float64())
    if isinstance(action, list) and len(action) > 0:
        cols["action"] = pa.array([action])
    cols["episode_end"] = pa.array([episode_end], type=pa.bool_())
    cols["user_id"] = pa.array([client.user_id], type=pa.string())
    cols["repo_id"] = pa.array([client.repo_id], type=pa.string())
    if fps is not None:
        cols["fps"] = pa.array([fps], type=pa.float64())
    if robot_type is not None:
        cols["robot_type"] = pa.array([robot_type], type=pa.string())
    for key, scores in (frame_scores or {}).items():
        for name, value in scores.items():
            cols[f"frame_scores:{key}:{name}"] = pa.array([value], type=pa.float64())
    if include_images:
        for key, value in observation.items():
            if MARK in key and isinstance(value, np.ndarray):
                cols[key] = pa.array([opencv_jpeg(value)], type=pa.binary())
    cols["state"] = pa.array([observation["state"].tolist()])
    return pa.RecordBatch.from_arrays(list(cols.values()), names=list(cols.keys()))


def assert_same_batch(make_mine, make_expected):
    """Both builders give equal batches, or both raise the same error."""
    try:
        expected = make_expected()
    except Exception as e:
        with pytest.raises(type(e)) as info:
            make_mine()
        assert str(info.value) == str(e)
        return
    mine = make_mine()
    assert mine.schema == expected.schema
    assert mine.schema.metadata is None
    for name in expected.schema.names:
        if expected.schema.field(name).type == pa.binary():
            a, b = decode(mine.column(name)[0].as_py()), decode(expected.column(name)[0].as_py())
            assert np.abs(a.astype(int) - b).max() <= 1, name
        else:
            assert mine.column(name).equals(expected.column(name)), name


STATE = np.array([0.1, -2.5, 3.25], dtype=np.float32)


@pytest.mark.parametrize(
    "state, action, extra",
    [
        (STATE, [0.5, 1.5], {}),
        (np.array([1, 2, 3], np.int32), [1, 2, 3], {}),
        (np.array([1, 2], np.uint8), [1, 2.5], {}),                        # mixed action: inferred
        (np.array([1.0, 2.0, 3.0])[::2], [np.float64(0.5)], {}),           # strided state
        (np.array([[1.0, 2.0]], np.float32), [True, False], {}),           # 2-D state, bool action
        (np.array([2**63 + 1], np.uint64), [2**40], {}),
        (np.array([1.5], dtype=">f8"), [], {}),                            # big-endian
        (np.array(4.0), [], {}),                                           # 0-d: a scalar column
        (np.zeros(0, np.float32), [], {}),                                 # empty: list of null
        (np.array([True, False]), [], {}),
        (STATE, [1.0], {"timestamp": 3}),
        (STATE, [1.0], {"timestamp": np.float64(0.25)}),
        (STATE, [1.0], {"timestamp": np.int64(7)}),
        (STATE, [1.0], {"timestamp": None}),
    ],
)
def test_batch_values_equal_pyarrows(client, state, action, extra):
    obs = {CAM: smooth_image((24, 32, 3)), "state": state, **extra}
    scores = {CAM: {"blur_score": 12.5, "exposure_score": np.float64(0.75)}}
    for kind, kwargs in (("data", {"frame_scores": scores, "include_images": False}), ("images", {})):
        assert_same_batch(lambda: client._observation_to_arrow(kind, 0, 1, obs, action, **kwargs),
                          lambda: pyarrow_batch(client, kind, 0, 1, obs, action, **kwargs))


@pytest.mark.parametrize(
    "user_id, repo_id, episode_idx, episode_end, fps, robot_type",
    [
        ("alice", None, 0, False, None, None),
        ("ålice ✓", "repo/ü", np.int64(3), True, 30, "so101"),
        ("", "", 2**40, np.bool_(True), np.float32(29.97), ""),
        ("bob", "r", 1, True, 2**60, None),
    ],
)
def test_frame_values_equal_pyarrows(client, user_id, repo_id, episode_idx, episode_end, fps, robot_type):
    client.user_id, client.repo_id = user_id, repo_id
    obs = {"state": STATE, "timestamp": 1.5}
    args = ("data", episode_idx, 5, obs, [1.0])
    kwargs = dict(episode_end=episode_end, fps=fps, robot_type=robot_type, frame_scores={}, include_images=False)
    assert_same_batch(lambda: client._observation_to_arrow(*args, **kwargs),
                      lambda: pyarrow_batch(client, *args, **kwargs))


class RecordingFlight(types.ModuleType):
    """pyarrow.flight as the module sees it, noting which names the uploads look up."""

    def __init__(self):
        super().__init__("flight")
        self.looked_up = []

    def __getattr__(self, name):
        self.looked_up.append(name)
        return getattr(flight, name)


class ClientProxy:
    """Stands in for `client`: passes every DoPut on to the real FlightClient."""

    def __init__(self, real):
        self.real = real
        self.puts = 0

    def do_put(self, *args, **kwargs):
        self.puts += 1
        return self.real.do_put(*args, **kwargs)


def frame_obs(i=0):
    return {CAM: smooth_image((24, 32, 3), seed=i), "state": STATE + i, "timestamp": i / 30}


@pytest.mark.parametrize("replace", [None, "client", "_score_frame", "_observation_to_arrow"])
def test_uploads_take_the_python_route_only_when_something_is_replaced(local_backend, make_client, monkeypatch,
                                                                       replace):
    recording = RecordingFlight()
    monkeypatch.setattr(grpc_client, "flight", recording)
    client = make_client(local_backend.flight_url, user_id="route")
    recording.looked_up.clear()
    calls = []
    if replace == "client":
        client.client = ClientProxy(client.client)
    elif replace is not None:
        real = getattr(client, replace)
        setattr(client, replace, lambda *a, **kw: calls.append(1) or real(*a, **kw))
    client.log_robot_data(0, 0, frame_obs(), [1.0])
    client.wait_pending()
    assert len(local_backend.wait_for_batches(2, user_id="route")) == 2
    python_puts = recording.looked_up.count("FlightDescriptor")
    # the data upload goes the Python way when either of its methods is replaced, the image
    # upload only when its one method (or the client) is
    expected = {None: 0, "client": 2, "_score_frame": 1, "_observation_to_arrow": 2}[replace]
    assert python_puts == expected
    if replace == "client":
        assert client.client.puts == 2
    elif replace is not None:
        assert len(calls) == (1 if replace == "_score_frame" else 2)


def test_both_routes_deliver_equal_batches(local_backend, make_client):
    native = make_client(local_backend.flight_url, user_id="native")
    python = make_client(local_backend.flight_url, user_id="python")
    python.client = ClientProxy(python.client)
    for c in (native, python):
        c.repo_id = "repo"
        for i in range(3):
            c.log_robot_data(1, i, frame_obs(i), [0.5, 1.5], episode_end=i == 2, fps=30, robot_type="so101")
        c.wait_pending()
    assert python.client.puts == 6
    got = {}
    for user in ("native", "python"):
        batches = local_backend.wait_for_batches(6, user_id=user)
        got[user] = sorted(((b.batch_type, b.frame_idx), b.batch) for b in batches)
    for (key_n, batch_n), (key_p, batch_p) in zip(got["native"], got["python"]):
        assert key_n == key_p
        assert batch_n.drop_columns(["user_id"]).equals(batch_p.drop_columns(["user_id"])), key_n


class FailingServer(flight.FlightServerBase):
    def __init__(self, error):
        super().__init__("grpc://127.0.0.1:0")
        self.error = error

    def do_put(self, context, descriptor, reader, writer):
        raise type(self.error)(*self.error.args)  # a new one each time: the traceback goes to the client


@pytest.mark.parametrize(
    "error, image_prefix",
    [
        (None, "Flight error: "),  # no server at all
        (flight.FlightServerError("upload refused"), "Flight error: "),
        (flight.FlightUnauthorizedError("not yours"), "Flight error: "),
        (flight.FlightUnavailableError("busy"), "Flight error: "),
        (flight.FlightInternalError("broken"), "Flight error: "),
        # a plain exception of the server's handler reaches the client as an Arrow error
        (ValueError("bad value"), "Error sending data: "),
        (pa.ArrowInvalid("bad batch"), "Error sending data: "),
    ],
)
def test_failures_print_the_same_lines_on_both_routes(make_client, capsys, error, image_prefix):
    server = None
    if error is None:
        import socket

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            location = f"127.0.0.1:{s.getsockname()[1]}"
    else:
        server = FailingServer(error)
        location = f"127.0.0.1:{server.port}"
    try:
        printed = {}
        for route in ("native", "python"):
            c = make_client(location)
            if route == "python":
                c.client = ClientProxy(c.client)
            printed[route] = []
            for send in (c._send_data, c._send_images):
                assert send(0, 0, frame_obs(), [1.0]) is False
                printed[route].append(capsys.readouterr().out)
        assert printed["native"] == printed["python"]
        data_out, image_out = printed["native"]
        assert data_out.startswith("Error sending metadata: ")
        assert image_out.startswith(image_prefix)
    finally:
        if server is not None:
            server.shutdown()


def test_native_uploads_release_the_gil(local_backend, make_client):
    # While an image upload runs, another Python thread keeps running: count its steps during a
    # stalled DoPut, which holds the worker in the native section.
    client = make_client(local_backend.flight_url)
    client._send_data = lambda **kw: True
    local_backend.stall_uploads()
    steps = 0
    stop = threading.Event()

    def spin():
        nonlocal steps
        while not stop.is_set():
            steps += 1

    try:
        client.log_robot_data(0, 0, frame_obs(), [1.0])
        t = threading.Thread(target=spin)
        t.start()
        stop.wait(0.3)
        before = steps
        stop.wait(0.3)
        assert steps > before + 1000
    finally:
        stop.set()
        t.join(5)
        local_backend.release_uploads()
        client.wait_pending(timeout=10)


def test_uploads_survive_clients_made_and_dropped_during_their_python_calls(local_backend, make_client):
    # Reading `client` during an upload makes and drops other clients, which adds and removes
    # entries of the module's client registry while the upload is using its own entry.
    made = []

    class Churning(TavemoGrpcClient):
        def __getattribute__(self, name):
            if name == "client" and len(made) < 400:
                made.extend(TavemoGrpcClient("127.0.0.1:1") for _ in range(40))
                del made[: len(made) // 2]
            return super().__getattribute__(name)

    client = Churning(local_backend.flight_url, user_id="churn")
    try:
        for i in range(3):
            assert client._send_data(0, i, frame_obs(i), [1.0]) is True
            assert client._send_images(0, i, frame_obs(i), [1.0]) is True
        assert len(local_backend.wait_for_batches(6, user_id="churn")) == 6
    finally:
        for c in [client, *made]:
            c._send_data_executor.shutdown(wait=True)
            c._send_images_executor.shutdown(wait=True)


def test_grayscale_equals_opencv_at_every_row_length_around_the_vector_width(client, monkeypatch):
    # 32 and 16 pixels at a time with a scalar tail: every split of a row among the three
    grays = []
    monkeypatch.setattr(grpc_client, "calculate_blur_score", lambda g: grays.append(g.copy()) or 0.0)
    rng = np.random.default_rng(7)
    images = {f"{MARK}w{w}": rng.integers(0, 256, (3, w, 3), dtype=np.uint8) for w in range(14, 104)}
    client._score_frame({**images, "state": np.zeros(1)})
    for (key, img), gray in zip(images.items(), grays):
        np.testing.assert_array_equal(gray, cv2.cvtColor(img, cv2.COLOR_RGB2GRAY), err_msg=key)


def test_an_unsupported_pyarrow_is_named_at_import():
    # The module uses interfaces of the Arrow release it was built against: another release line
    # is refused at import, naming both.
    import subprocess
    import sys

    import pyarrow
    built = ".".join(pyarrow.__version__.split(".")[:2])
    script = ("import pyarrow; pyarrow.__version__ = '99.1.0'\n"
              "try:\n    import quorlix.grpc_client\nexcept ImportError as e:\n"
              "    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60).stdout
    assert out.strip() == (f"ImportError quorlix.grpc_client supports pyarrow {built}.x (it was built against it); "
                           "the installed pyarrow is 99.1.0")
