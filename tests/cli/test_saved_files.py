"""Saved files and paths that a command cannot use, through the installed `quorlix` command:
every command that reads or writes "setup.json" or "ports.json" ends with one red line naming
the file and what is wrong, exit status 1, no traceback, and the file as it was."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

pytest.importorskip("quorlix.ports", reason="the discovery modules are not built")

SETUP = {
    "robot_type": "so101_follower",
    "teleop_type": "so101_leader",
    "leader": {"id": "L1", "serial_number": "SIM-LEADER", "last_port": "/dev/gone-l", "motor_type": "feetech",
               "motor_count": 6},
    "follower": {"id": "F1", "serial_number": "SIM-FOLLOWER", "last_port": "/dev/gone-f", "motor_type": "feetech",
                 "motor_count": 6},
    "cameras": {"front": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}},
    "selected_cameras": [],
}


def setup_with(**changes):
    data = json.loads(json.dumps(SETUP))
    for key, value in changes.items():
        if key == "fps":
            data["cameras"]["front"]["fps"] = value
        else:
            data[key] = value
    return json.dumps(data, indent=2)


DEEP = "[" * 100_000 + "]" * 100_000

# The commands, with what each does to the file: "setup.json" is read by capture, serve and
# `reset --cameras`, deleted by `reset`; "ports.json" is read by show-config and configure.
SETUP_READERS = [(["capture"], "read"), (["serve"], "read"), (["reset", "--cameras"], "read")]
SETUP_COMMANDS = SETUP_READERS + [(["reset"], "delete")]
PORTS_COMMANDS = [(["show-config"], "read"), (["configure", "my_arm"], "read")]

CASES = [
    # case, file, what is put there, commands, reason
    ("named-pipe", "setup.json", "fifo", SETUP_COMMANDS, "Not a regular file (a named pipe)"),
    ("named-pipe", "ports.json", "fifo", PORTS_COMMANDS, "Not a regular file (a named pipe)"),
    ("directory", "setup.json", "dir", [(["capture"], "read"), (["reset"], "delete")], "Is a directory"),
    ("directory", "ports.json", "dir", PORTS_COMMANDS, "Is a directory"),
    ("deep-nesting", "setup.json", DEEP, SETUP_READERS, "nested deeper than 32 levels"),
    ("deep-nesting", "ports.json", DEEP, PORTS_COMMANDS, "nested deeper than 32 levels"),
    ("cameras-list", "setup.json", setup_with(cameras=[{"index_or_path": 0}]), SETUP_READERS,
     '"cameras" must be an object of camera settings by name, or null, not an array'),
    ("fps-word", "setup.json", setup_with(fps="thirty"), [(["capture"], "read"), (["serve"], "read")],
     '"cameras.front.fps" must be a whole number, not a string'),
    ("not-json", "ports.json", '{"my_arm": {"port": ', PORTS_COMMANDS,
     "not valid JSON (Expecting value: line 1 column 21 (char 20))"),
    ("wrong-type", "ports.json", '{"my_arm": {"port": 5}}', [(["show-config"], "read")],
     '"my_arm.port" must be a string, not a whole number'),
    # configure would rewrite the file with its new entry beside a broken one that show-config refuses
    ("other-entry-wrong-type", "ports.json", '{"other_arm": {"port": 5}}', PORTS_COMMANDS,
     '"other_arm.port" must be a string, not a whole number'),
]


@pytest.fixture
def config_dir(cli_env):
    return pathlib.Path(cli_env["HF_LEROBOT_HOME"]) / "quorlix"


def put(path: pathlib.Path, what: str):
    path.parent.mkdir(parents=True, exist_ok=True)
    if what == "fifo":
        os.mkfifo(path)
    elif what == "dir":
        path.mkdir()
    else:
        path.write_text(what)


def snapshot(directory: pathlib.Path):
    """Every entry of the directory: its kind and, for a file, its content."""
    out = {}
    for p in sorted(directory.iterdir()):
        mode = p.lstat().st_mode
        out[p.name] = p.read_bytes() if stat.S_ISREG(mode) else stat.S_IFMT(mode)
    return out


def assert_red_line(result, verb, path, reason):
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert "Traceback" not in result.stderr, result.stderr
    # The last line (after a prompt, when the command asked something: piped answers end no line).
    assert result.stdout.strip().splitlines()[-1].endswith(f"Cannot {verb} saved file {path}: {reason}")
    assert result.stdout.count("Cannot ") == 1


@pytest.mark.parametrize("case, name, what, commands, reason", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_a_saved_file_that_cannot_be_used_is_one_red_line(run_cli, config_dir, case, name, what, commands, reason):
    path = config_dir / name
    put(path, what)
    before = snapshot(config_dir)
    for command, verb in commands:
        result = run_cli(*command, timeout=60)  # a named pipe used to block the reader here for good
        assert_red_line(result, verb, path, reason)
        assert snapshot(config_dir) == before, command


def test_a_configuration_home_that_is_a_file(run_cli, cli_env):
    home = pathlib.Path(cli_env["HF_LEROBOT_HOME"])
    home.write_text("not a directory")
    for command, verb, name in [(["capture"], "read", "setup.json"), (["serve"], "read", "setup.json"),
                                (["reset"], "delete", "setup.json"), (["reset", "--cameras"], "read", "setup.json"),
                                (["show-config"], "read", "ports.json"), (["configure", "my_arm"], "read", "ports.json")]:
        result = run_cli(*command)
        assert_red_line(result, verb, home / "quorlix" / name, f"Not a directory: '{home / 'quorlix'}'")
    assert home.read_text() == "not a directory"


def test_webcam_checks_the_saved_setup_before_its_session(config_dir, monkeypatch, capsys):
    pytest.importorskip("quorlix.webcam", reason="the webcam module is not built")
    import typer

    import quorlix.cameras
    import quorlix.cli
    import quorlix.config
    import quorlix.webcam

    monkeypatch.setattr(quorlix.config, "HF_LEROBOT_HOME", str(config_dir.parent))
    monkeypatch.setattr(quorlix.cameras, "detect_camera_configs", lambda: json.loads(json.dumps(SETUP["cameras"])))
    started = []
    monkeypatch.setattr(quorlix.webcam, "webcam_capture", lambda **kwargs: started.append(kwargs))
    path = config_dir / "setup.json"
    put(path, setup_with(cameras=[]))
    with pytest.raises(typer.Exit) as info:
        quorlix.cli.webcam()
    assert info.value.exit_code == 1 and started == []
    assert capsys.readouterr().out.strip().splitlines() == [
        f'Cannot read saved file {path}: "cameras" must be an object of camera settings by name, or null, not an array']

    path.write_text(json.dumps(SETUP))
    quorlix.cli.webcam()
    assert len(started) == 1


# ---------------------------------------------------------------------------------------------
# A read-only configuration directory


def mount_namespaces_work():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.fixture
def run_read_only(cli_env, config_dir):
    """Runs `quorlix ARGS` with the configuration directory mounted read-only (in a mount
    namespace of its own: the directory stays writable for everyone else)."""
    if not mount_namespaces_work():
        pytest.skip("needs root and mount namespaces (unshare -m)")
    from .conftest import QUORLIX

    def run(*args, env=None, input=None):
        script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
        return subprocess.run(
            ["unshare", "-m", "sh", "-c", script, "sh", str(config_dir), str(QUORLIX), *args],
            env={**cli_env, **(env or {})}, input=input, capture_output=True, text=True, timeout=60)

    return run


def test_a_read_only_configuration_directory(run_read_only, arms, config_dir):
    env = arms("follower", "leader")
    setup = config_dir / "setup.json"
    ports_file = config_dir / "ports.json"
    put(setup, json.dumps(SETUP, indent=2))  # its arms were last seen elsewhere: resolving saves their new ports
    put(ports_file, json.dumps({"my_arm": {"port": "/dev/gone", "serial_number": "SIM-FOLLOWER",
                                           "description": "USB Single Serial", "motor_count": 6}}))
    before = snapshot(config_dir)
    for command, verb, path, answers in [
        (["reset"], "delete", setup, None),
        (["reset", "--cameras"], "write", setup, None),
        (["capture"], "write", setup, None),
        (["serve"], "write", setup, None),
        (["show-config"], "write", ports_file, None),  # the robot is found on a new port
        (["configure", "other_arm"], "write", ports_file, "1\n"),
    ]:
        result = run_read_only(*command, env=env, input=answers)
        assert_red_line(result, verb, path, "Read-only file system")
        assert snapshot(config_dir) == before, command


@pytest.mark.parametrize("field, value, line", [
    ("robot_type", "so999_follower",
     "Unknown robot type 'so999_follower' (known types: koch_follower, so100_follower, so101_follower)"),
    ("teleop_type", "so999_leader",
     "Unknown teleoperator type 'so999_leader' (known types: keyboard, koch_leader, so100_leader, so101_leader)"),
])
def test_a_saved_device_type_that_lerobot_does_not_know_is_one_red_line(run_cli, arms, config_dir, field, value,
                                                                         line):
    """A saved setup naming a robot or teleoperator type that LeRobot has not registered (another
    release's, a hand-edited file) ends `capture` and `serve` with one red line naming the type and
    the known ones, exit status 1, no traceback; the file stays as it was."""
    env = arms("follower", "leader")
    data = json.loads(setup_with(**{field: value}))
    data["follower"]["last_port"], data["leader"]["last_port"] = arms.devices["follower"], arms.devices["leader"]
    put(config_dir / "setup.json", json.dumps(data, indent=2))
    before = snapshot(config_dir)
    commands = [["capture"], ["serve", "--leader"]] + ([["serve"]] if field == "robot_type" else [])
    for command in commands:
        result = run_cli(*command, env=env, timeout=60)
        assert result.returncode == 1, (command, result.stdout, result.stderr)
        assert "Traceback" not in result.stderr, result.stderr
        assert result.stdout.strip().splitlines()[-1] == line, (command, result.stdout)
        assert result.stdout.count("Unknown ") == 1
        assert snapshot(config_dir) == before, command
