"""The logged observation of a frame, the camera selection of it, the preview push, the action
read, and the configuration record."""

import collections
import dataclasses
import importlib.util
import os
import pathlib
import subprocess
import sys
import types

import numpy as np
import pytest

import quorlix.capture as capture
import quorlix.config

FRONT = "observation.images.cam_front"
IMG = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
GRAY = np.zeros((2, 3), np.uint8)


def _plain_python():
    """The benchmark's plain-Python loop steps: the shaping rules written plainly in Python, the
    reference here (and so the benchmark's baseline is shown to do the same work)."""
    path = pathlib.Path(__file__).parents[2] / "bench" / "bench_control_loop.py"
    spec = importlib.util.spec_from_file_location("bench_control_loop", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


plain = _plain_python()
reference_build = plain.python_build_observation


class Observation(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, items):
        self._d = dict(items)

    def __getitem__(self, key):
        return self._d[key]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


OBSERVATIONS = {
    "camera and joints": {"front": IMG, "shoulder.pos": 12.5, "elbow.pos": 3},
    "robot's own timestamp": {"timestamp": 123.0, "a": 1.0, "front": IMG},
    "arrays in key order": {"a": 1.0, "v": np.arange(6, dtype=np.int16), "z": np.array(7.5), "b": 2},
    "booleans, numpy scalars, dropped values": {
        "t": True, "f32": np.float32(0.1), "i8": np.int8(-3), "u64": np.uint64(5), "nb": np.bool_(True),
        "text": "x", "none": None, "list": [1, 2], "c": 1 + 2j},
    "array element types": {
        "b": np.array([True, False]), "h": np.array([1.5, -2.25], np.float16),
        "f": np.array([0.1, 0.2], np.float32), "d": np.array([0.1, 1e30]), "u": np.array([7], np.uint32),
        "swapped": np.array([1.25, 3.5], ">f8"), "strided": np.arange(10.0)[::3],
        "big": np.array([2**60 + 1, -(2**62)], np.int64), "ubig": np.array([2**64 - 1], np.uint64),
        "obj": np.array([1, 2.5], dtype=object), "digits": np.array(["1.5", "2"]),
    },
    "huge integers": {"i": 2**63 + 12345, "zero_d": np.array(2**62 + 1)},
    "single-channel and 4-d images": {"gray": GRAY, "stack": np.zeros((1, 2, 3, 3), np.uint8), "j": 0.5},
    "nothing numeric": {"front": IMG, "note": "idle"},
    "empty": {},
    "other key types": {1: 2.0, ("a", "b"): IMG},
    "mapping that is not a dict": Observation({"front": IMG, "j": 4.0}),
    "ordered dict": collections.OrderedDict([("j", 4.0), ("front", IMG)]),
}


@pytest.mark.parametrize("obs", OBSERVATIONS.values(), ids=OBSERVATIONS.keys())
def test_build_matches_the_rules(obs):
    got = capture.build_observation_for_logging(obs)
    want = reference_build(obs)
    assert type(got) is dict and list(got) == list(want)
    for key, value in want.items():
        if key == "state":
            assert got[key].dtype == np.float32 and got[key].ndim == 1
            np.testing.assert_array_equal(got[key], value)
        else:
            assert got[key] is value  # the image itself, never a copy


def test_a_bool_state_holding_bytes_other_than_0_and_1_reads_as_its_truth_value():
    """A bool array made over raw bytes holds 2 or 255 for True: each element reads as 1.0, as
    Python's truth value of it does, never as the byte (contiguous, strided and 0-d alike)."""
    flags = np.array([2, 255, 0, 1], np.uint8).view(np.bool_)
    obs = {"flags": flags, "reversed": flags[::-1], "zero_d": flags[1:2].reshape(())}
    state = capture.build_observation_for_logging(obs)["state"]
    assert state.dtype == np.float32
    assert state.tolist() == [1.0, 1.0, 0.0, 1.0] + [1.0, 0.0, 1.0, 1.0] + [1.0]


@pytest.mark.parametrize("obs", [{"bad": np.array(["abc"])}, {"bad": np.array([{}, 1.0], dtype=object)}],
                         ids=["text", "mapping"])
def test_state_values_numpy_cannot_convert_raise_its_error(obs):
    with pytest.raises((ValueError, TypeError)) as got:
        capture.build_observation_for_logging(obs)
    with pytest.raises(got.type):
        reference_build(obs)


@pytest.mark.parametrize("selected, kept", [
    ([FRONT], [FRONT, "state", "timestamp"]),
    ([], ["state", "timestamp"]),
    (["observation.images.cam_wrist", FRONT], [FRONT, "observation.images.cam_wrist", "state", "timestamp"]),
])
def test_filter_keeps_selected_images_and_everything_else(selected, kept):
    obs = {FRONT: IMG, "observation.images.cam_wrist": IMG, "state": np.zeros(1, np.float32), "timestamp": 0.5}
    got = capture.filter_cameras(obs, selected)
    assert list(got) == kept == list(plain.python_filter_cameras(obs, selected))
    assert got is not obs and all(got[k] is obs[k] for k in got)


def test_filter_tests_keys_as_texts():
    assert capture.filter_cameras({"observation.imagesX": 1, "x.observation.images.y": 2}, []) == {
        "observation.imagesX": 1, "x.observation.images.y": 2}
    with pytest.raises(AttributeError):
        capture.filter_cameras({1: 2}, [])


class FakeRobot:
    """Hardware stand-in: one observation per call."""

    def __init__(self, obs):
        self.obs = obs
        self.reads = 0

    def get_observation(self):
        self.reads += 1
        return self.obs


def test_capture_frame_orders_images_state_timestamp():
    robot = FakeRobot({"front": IMG, "shoulder.pos": 12.5, "wrist": IMG, "elbow.pos": 3, "timestamp": 9.0})
    frame = capture._capture_frame(robot, lambda raw: dict(raw), [FRONT], 0.5)
    assert list(frame) == [FRONT, "state", "timestamp"]
    assert frame[FRONT] is IMG and frame["state"].tolist() == [12.5, 3.0] and frame["timestamp"] == 0.5
    assert robot.reads == 1
    assert list(capture._capture_frame(robot, dict, [], 0.5)) == ["state", "timestamp"]


def test_capture_frame_uses_replaced_shaping(monkeypatch):
    monkeypatch.setattr(capture, "build_observation_for_logging", lambda obs: {"built": True})
    seen = []
    monkeypatch.setattr(capture, "filter_cameras", lambda obs, sel: seen.append((dict(obs), sel)) or obs)
    capture._capture_frame(FakeRobot({}), dict, ["k"], 1.5)
    assert seen == [({"built": True, "timestamp": 1.5}, ["k"])]


def test_preview_sends_every_colour_image_only():
    sent = []
    session = types.SimpleNamespace(update_frame=lambda key, frame: sent.append((key, frame)))
    robot = FakeRobot({"front": IMG, "gray": GRAY, "j": 1.0, "wrist": IMG})
    assert capture._stream_preview_frames(robot, dict, session) is None
    assert sent == [(FRONT, IMG), ("observation.images.cam_wrist", IMG)]
    assert sent[0][1] is IMG


def test_action_read_passes_the_action_without_a_robot_read_through_the_pipeline():
    """The pipeline gets the pair (raw action, None): the robot is not read for the action (its
    observation would read the cameras on every control step)."""
    robot = types.SimpleNamespace()  # any read of the robot would fail
    teleop = types.SimpleNamespace(get_action=lambda: {"j.pos": 0.5})
    seen = []

    def pipeline(pair):
        seen.append(pair)
        return {"j.pos": 1.5}

    state, action = capture._get_robot_state_and_action(robot, teleop, pipeline)
    assert (state, action) == (None, {"j.pos": 1.5})
    assert seen == [({"j.pos": 0.5}, None)] and type(seen[0]) is tuple


def test_configuration_record(device_configs):
    teleop_cfg, robot_cfg = device_configs
    cfg = capture.TeleoperateConfig(teleop=teleop_cfg, robot=robot_cfg)
    assert dataclasses.is_dataclass(cfg)
    assert [f.name for f in dataclasses.fields(cfg)] == [
        "teleop", "robot", "teleop_time_s", "use_webrtc", "webrtc_server_url", "repo_id", "selected_cameras"]
    assert (cfg.teleop_time_s, cfg.use_webrtc, cfg.repo_id, cfg.selected_cameras) == (None, True, "teleoperation", [])
    assert cfg.webrtc_server_url == quorlix.config.TAVEMO_HTTP_SERVER
    other = capture.TeleoperateConfig(teleop_cfg, robot_cfg, 30.0)
    other.selected_cameras.append(FRONT)
    assert cfg.selected_cameras == [] and other.teleop_time_s == 30.0
    assert other != cfg and capture.TeleoperateConfig(teleop=teleop_cfg, robot=robot_cfg) == cfg
    as_dict = dataclasses.asdict(cfg)
    assert as_dict["robot"]["port"] == robot_cfg.port and list(as_dict)[0] == "teleop"
    assert repr(cfg).startswith("TeleoperateConfig(teleop=")
    assert capture.TeleoperateConfig.__module__ == "quorlix.capture"


def test_server_default_is_read_at_import():
    env = {**os.environ, "TAVEMO_HTTP_SERVER": "http://first.invalid"}
    code = ("import os, quorlix.capture as c, quorlix.config as q;"
            "os.environ['TAVEMO_HTTP_SERVER'] = 'http://second.invalid';"
            "f = c.TeleoperateConfig.__dataclass_fields__['webrtc_server_url'];"
            "print(f.default, q.TAVEMO_HTTP_SERVER)")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.split() == ["http://first.invalid", "http://first.invalid"]


@pytest.fixture
def device_configs(tmp_path):
    import lerobot.robots.so_follower  # noqa: F401
    import lerobot.teleoperators.so_leader  # noqa: F401
    from lerobot.robots import RobotConfig
    from lerobot.teleoperators import TeleoperatorConfig

    return (TeleoperatorConfig.get_choice_class("so101_leader")(id="l", port="/dev/null", calibration_dir=tmp_path),
            RobotConfig.get_choice_class("so101_follower")(id="f", port="/dev/null", calibration_dir=tmp_path))
