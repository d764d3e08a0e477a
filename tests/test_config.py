"""Settings read from the environment once, at import. Each case runs in a fresh interpreter."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

NAMES = [
    "TAVEMO_HTTP_SERVER",
    "TAVEMO_GRPC_SERVER",
    "PLESSA_URL",
    "TURN_USERNAME",
    "TURN_CREDENTIAL",
    "HF_HOME",
    "HF_LEROBOT_HOME",
]

PROBE = """
import json, os, sys
import quorlix.config as c
values = {n: getattr(c, n) for n in %r}
for k, v in json.loads(sys.argv[1]).items():
    os.environ[k] = v  # changed after the import: must not matter
import quorlix.config as again
assert again is c
values["after"] = {n: getattr(again, n) for n in %r}
values["file"] = c.__file__
print(json.dumps(values))
""" % (NAMES, NAMES)


def read_settings(env, home="/home/tester", change_after=None):
    clean = {k: v for k, v in os.environ.items() if k not in NAMES}
    clean["HOME"] = home
    clean.update(env)
    out = subprocess.run(
        [sys.executable, "-c", PROBE, json.dumps(change_after or {})],
        env=clean, capture_output=True, text=True, check=True,
    ).stdout
    return json.loads(out)


def test_is_a_compiled_module():
    values = read_settings({})
    assert values["file"].endswith(".so")
    import quorlix.config

    assert quorlix.config.__doc__ == "Centralized configuration for Quorlix SDK."


def test_defaults():
    v = read_settings({}, home="/home/tester")
    assert v["TAVEMO_HTTP_SERVER"].startswith("https://")
    assert v["TAVEMO_GRPC_SERVER"].startswith("grpc://") and v["TAVEMO_GRPC_SERVER"].endswith(":50051")
    assert v["PLESSA_URL"].startswith("https://")
    assert v["TURN_USERNAME"] is None and v["TURN_CREDENTIAL"] is None
    assert v["HF_HOME"] == str(Path("/home/tester") / ".cache" / "huggingface")
    assert v["HF_LEROBOT_HOME"] == str(Path("/home/tester") / ".cache" / "huggingface" / "lerobot")


@pytest.mark.parametrize("name", NAMES)
def test_empty_text_is_a_value(name):
    assert read_settings({name: ""})[name] == ""


def test_values_taken_as_given():
    env = {
        "TAVEMO_HTTP_SERVER": "http://127.0.0.1:9/",  # trailing slash kept
        "TAVEMO_GRPC_SERVER": " flight:1 ",  # nothing trimmed
        "PLESSA_URL": "http://front",
        "TURN_USERNAME": "u",
        "TURN_CREDENTIAL": "s3cret",
    }
    v = read_settings(env)
    for k, val in env.items():
        assert v[k] == val
    assert v["TAVEMO_HTTP_SERVER"] + "/sessions/end" == "http://127.0.0.1:9//sessions/end"


def test_lerobot_home_follows_hf_home_unless_set():
    assert read_settings({"HF_HOME": "/data/hf"})["HF_LEROBOT_HOME"] == str(Path("/data/hf") / "lerobot")
    v = read_settings({"HF_HOME": "/data/hf", "HF_LEROBOT_HOME": "/elsewhere"})
    assert (v["HF_HOME"], v["HF_LEROBOT_HOME"]) == ("/data/hf", "/elsewhere")


def test_environment_changes_after_import_are_not_seen():
    v = read_settings({"PLESSA_URL": "http://before"}, change_after={"PLESSA_URL": "http://after", "TURN_USERNAME": "x"})
    assert v["after"]["PLESSA_URL"] == "http://before"
    assert v["after"]["TURN_USERNAME"] is None


def test_assignment_after_import_is_seen_by_readers(monkeypatch, local_backend):
    """Readers look the setting up when they need it: a session made after the assignment sends
    its episode request to the new server URL."""
    import quorlix.config as c
    from quorlix.session import TavemoSession

    monkeypatch.setattr(c, "TAVEMO_HTTP_SERVER", local_backend.http_url + "/changed")
    monkeypatch.setattr(c, "TAVEMO_GRPC_SERVER", local_backend.flight_url)
    session = TavemoSession(camera_names=[], user_id="reader")
    try:
        assert session.end_episode() is False  # the local backend has no such path
        assert [r.path for r in local_backend.requests()] == ["/changed/sessions/episodes/end"]
    finally:
        session.close(export=False, blocking=False).close()  # never awaited: nothing to close yet
        session._grpc.shutdown()


def test_package_is_compiled_and_documented():
    import quorlix

    assert quorlix.__file__.endswith(".so")
    assert quorlix.__doc__ == "Quorlix SDK - Python SDK for robot teleoperation and data collection."
