"""Record batches of the upload client: columns, types, order and values, scores and JPEG images."""

import cv2
import numpy as np
import pyarrow as pa
import pytest
from morvath.scores import calculate_blur_score, calculate_exposure_score

import quorlix.grpc_client as grpc_client
from quorlix.grpc_client import TavemoGrpcClient

CAM = "observation.images.cam_front"
COMMON_HEAD = ["batch_type", "episode_idx", "frame_idx"]
COMMON_MID = ["episode_end", "user_id", "repo_id"]


@pytest.fixture
def client():
    # The constructor makes no Flight call: no server is needed to build batches.
    c = TavemoGrpcClient("127.0.0.1:1", user_id="alice")
    yield c
    c.shutdown()


def scene(h=48, w=64, seed=0):
    """A smooth RGB image with distinct channels (JPEG keeps it close)."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([x * 255 // (w - 1), y * 255 // (h - 1), np.full_like(x, 60)], axis=-1)
    return img.astype(np.uint8)


def observation(images=(CAM,), timestamp=True, state=None):
    obs = {key: scene() for key in images}
    obs["state"] = np.array([0.1, -2.5, 3.25], dtype=np.float32) if state is None else state
    if timestamp:
        obs["timestamp"] = 1.5
    return obs


def score_cols(key):
    return [f"frame_scores:{key}:blur_score", f"frame_scores:{key}:exposure_score"]


@pytest.mark.parametrize(
    "timestamp, action, fps, robot_type, kind, expected_middle",
    [
        # data batch: scores of the camera image, never the image
        (True, [0.1, 0.2], None, None, "data", ["timestamp", "action", *COMMON_MID, *score_cols(CAM)]),
        (False, [0.1, 0.2], None, None, "data", ["action", *COMMON_MID, *score_cols(CAM)]),
        (True, [], None, None, "data", ["timestamp", *COMMON_MID, *score_cols(CAM)]),
        (True, (0.1, 0.2), None, None, "data", ["timestamp", *COMMON_MID, *score_cols(CAM)]),
        (True, np.array([0.1, 0.2]), None, None, "data", ["timestamp", *COMMON_MID, *score_cols(CAM)]),
        (True, [1], 30, "so101", "data",
         ["timestamp", "action", *COMMON_MID, "fps", "robot_type", *score_cols(CAM)]),
        (True, [1], 0.0, None, "data", ["timestamp", "action", *COMMON_MID, "fps", *score_cols(CAM)]),
        (True, [1], None, "koch", "data", ["timestamp", "action", *COMMON_MID, "robot_type", *score_cols(CAM)]),
        # images batch: the image column, never scores
        (True, [0.1], None, None, "images", ["timestamp", "action", *COMMON_MID, CAM]),
        (False, [], 30, "so101", "images", [*COMMON_MID, "fps", "robot_type", CAM]),
    ],
)
def test_column_sets_and_order(client, timestamp, action, fps, robot_type, kind, expected_middle):
    obs = observation(timestamp=timestamp)
    scores = client._score_frame(obs) if kind == "data" else None
    batch = client._observation_to_arrow(
        kind, 0, 1, observation=obs, action=action, fps=fps, robot_type=robot_type,
        frame_scores=scores, include_images=kind == "images",
    )
    assert isinstance(batch, pa.RecordBatch)
    assert batch.num_rows == 1
    assert batch.schema.names == [*COMMON_HEAD, *expected_middle, "state"]
    assert batch.schema.metadata is None
    assert all(field.nullable for field in batch.schema)


def test_types_and_values_of_a_full_batch(client):
    client.repo_id = "my_repo"
    obs = observation()
    scores = {CAM: {"blur_score": 12.5, "exposure_score": 0.75}}
    batch = client._observation_to_arrow(
        "data", 3, 7, obs, [1.0, 2.0, 3.5], episode_end=True, fps=30, robot_type="so101",
        frame_scores=scores, include_images=False,
    )
    assert batch.schema == pa.schema([
        ("batch_type", pa.string()), ("episode_idx", pa.int64()), ("frame_idx", pa.int64()),
        ("timestamp", pa.float64()), ("action", pa.list_(pa.float64())), ("episode_end", pa.bool_()),
        ("user_id", pa.string()), ("repo_id", pa.string()), ("fps", pa.float64()),
        ("robot_type", pa.string()), (score_cols(CAM)[0], pa.float64()), (score_cols(CAM)[1], pa.float64()),
        ("state", pa.list_(pa.float64())),
    ])
    assert batch.to_pylist() == [{
        "batch_type": "data", "episode_idx": 3, "frame_idx": 7, "timestamp": 1.5, "action": [1.0, 2.0, 3.5],
        "episode_end": True, "user_id": "alice", "repo_id": "my_repo", "fps": 30.0, "robot_type": "so101",
        score_cols(CAM)[0]: 12.5, score_cols(CAM)[1]: 0.75,
        # float32 values widened exactly
        "state": [float(np.float32(0.1)), -2.5, 3.25],
    }]


@pytest.mark.parametrize(
    "state, action, state_type, action_type, state_value",
    [
        (np.array([1, 2], dtype=np.int32), [1, 2], pa.list_(pa.int64()), pa.list_(pa.int64()), [1, 2]),
        (np.array([[1.0, 2.0], [3.0, 4.0]], dtype=np.float32), [0.5], pa.list_(pa.list_(pa.float64())),
         pa.list_(pa.float64()), [[1.0, 2.0], [3.0, 4.0]]),
    ],
)
def test_inferred_list_types(client, state, action, state_type, action_type, state_value):
    batch = client._observation_to_arrow("data", 0, 0, {"state": state}, action, include_images=False)
    assert batch.schema.field("state").type == state_type
    assert batch.schema.field("action").type == action_type
    assert batch.column("state").to_pylist() == [state_value]


def test_repo_id_none_is_null_and_no_camera_gives_common_columns_only(client):
    obs = {"state": np.zeros(2, np.float32)}
    assert client._score_frame(obs) == {}
    for kind, scores in (("data", {}), ("images", None)):
        batch = client._observation_to_arrow(kind, 0, 0, obs, [], frame_scores=scores,
                                             include_images=kind == "images")
        assert batch.schema.names == [*COMMON_HEAD, *COMMON_MID, "state"]
        assert batch.column("repo_id").to_pylist() == [None]
        assert batch.column("repo_id").type == pa.string()


def test_scores_are_morvath_on_the_grayscale_image(client):
    other = "prefix.observation.images.wrist"  # the marker after other text still counts
    obs = {CAM: scene(seed=1), "observation.images.not_an_array": [[1, 2, 3]], other: scene()[::-1].copy(),
           "state": np.zeros(1)}
    scores = client._score_frame(obs)
    assert list(scores) == [CAM, other]
    for key in scores:
        gray = cv2.cvtColor(obs[key], cv2.COLOR_RGB2GRAY)
        assert list(scores[key].items()) == [
            ("blur_score", calculate_blur_score(gray)), ("exposure_score", calculate_exposure_score(gray)),
        ]
    batch = client._observation_to_arrow("data", 0, 0, obs, [], frame_scores=scores, include_images=True)
    # scores first, then the images, then state; the non-array image entry is ignored
    assert batch.schema.names[len(COMMON_HEAD) + len(COMMON_MID):] == [
        *score_cols(CAM), *score_cols(other), CAM, other, "state",
    ]


def test_scoring_calls_go_through_the_module_names_in_order(client, monkeypatch):
    calls = []
    monkeypatch.setattr(grpc_client, "calculate_blur_score",
                        lambda g: calls.append(("blur", g.shape, g.dtype)) or 1)
    monkeypatch.setattr(grpc_client, "calculate_exposure_score",
                        lambda g: calls.append(("exposure", g.shape, g.dtype)) or 2)
    assert client._score_frame(observation()) == {CAM: {"blur_score": 1, "exposure_score": 2}}
    assert calls == [("blur", (48, 64), np.uint8), ("exposure", (48, 64), np.uint8)]


def test_jpeg_columns_decode_to_the_image_with_true_colours(client):
    keys = ["observation.images.cam_a", "observation.images.cam_b"]
    red = np.zeros((32, 40, 3), np.uint8)
    red[..., 0] = 255
    obs = {keys[0]: scene(), keys[1]: red, "state": np.zeros(1)}
    batch = client._observation_to_arrow("images", 0, 0, obs, [])
    assert batch.schema.field(keys[0]).type == pa.binary()
    for key in keys:
        data = batch.column(key)[0].as_py()
        assert data[:2] == b"\xff\xd8"  # JPEG start of image
        decoded = cv2.cvtColor(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
        assert decoded.shape == obs[key].shape
        assert np.abs(decoded.astype(int) - obs[key].astype(int)).mean() < 3
    decoded_red = cv2.imdecode(np.frombuffer(batch.column(keys[1])[0].as_py(), np.uint8), cv2.IMREAD_COLOR)
    assert decoded_red[..., 2].min() > 240 and decoded_red[..., :2].max() < 15  # red, in BGR order


def test_jpeg_is_quality_95_and_a_failed_encoding_leaves_out_only_that_image(client, monkeypatch):
    keys = ["observation.images.cam_a", "observation.images.cam_b"]
    obs = {keys[0]: scene(), keys[1]: scene(seed=3), "state": np.zeros(1)}
    expected = cv2.imencode(".jpg", cv2.cvtColor(obs[keys[1]], cv2.COLOR_RGB2BGR),
                            [cv2.IMWRITE_JPEG_QUALITY, 95])[1].tobytes()
    real = grpc_client.cv2.imencode
    seen = []

    def imencode(ext, img, params):
        seen.append((ext, list(params)))
        if len(seen) == 1:
            return False, None
        return real(ext, img, params)

    monkeypatch.setattr(grpc_client.cv2, "imencode", imencode)
    batch = client._observation_to_arrow("images", 0, 0, obs, [])
    assert seen == [(".jpg", [cv2.IMWRITE_JPEG_QUALITY, 95])] * 2
    assert keys[0] not in batch.schema.names
    assert batch.column(keys[1])[0].as_py() == expected


@pytest.mark.parametrize(
    "obs, message",
    [
        ({CAM: scene()}, "observation must contain 'state' key"),
        ({CAM: scene(), "state": [1.0, 2.0]}, "observation['state'] must be a numpy array"),
    ],
)
def test_state_errors(client, obs, message):
    with pytest.raises(ValueError) as info:
        client._observation_to_arrow("images", 0, 0, obs, [1.0])
    assert str(info.value) == message


def test_arrow_and_opencv_errors_propagate(client):
    with pytest.raises(pa.ArrowInvalid):
        client._observation_to_arrow("data", 0, 0, {"timestamp": "noon", "state": np.zeros(1)}, [],
                                     include_images=False)
    with pytest.raises(cv2.error):
        client._score_frame({CAM: np.zeros((4, 4, 7), np.uint8)})  # 7 channels: no RGB image


@pytest.mark.parametrize("raw", [[0, 1, 2, 255], [255, 0, 128, 1]])
def test_a_bool_state_reads_as_truth_values_whatever_its_bytes(client, raw):
    # NumPy bools hold one byte each; a byte other than 0/1 (a view of other data) is still True.
    state = np.array(raw, dtype=np.uint8).view(np.bool_)
    for kind in ("data", "images"):
        batch = client._observation_to_arrow(kind, 0, 0, observation(state=state), [0.5], include_images=False)
        assert batch.column("state").to_pylist() == [[b != 0 for b in raw]]
