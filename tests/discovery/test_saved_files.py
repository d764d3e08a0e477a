"""The saved capture setup ("setup.json") and the per-robot port configuration ("ports.json"):
exact layout, defaults, errors that leave the file alone, saves that never leave half a file,
and hardware found again by its adapter's serial number."""

import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import quorlix.ports as ports

SETUP_TEXT = """{
  "robot_type": "so101_follower",
  "teleop_type": "so101_leader",
  "leader": {
    "id": "l\\u00e9ader",
    "serial_number": "5A7A0185741",
    "last_port": "/dev/ttyACM1",
    "motor_type": "feetech",
    "motor_count": 6
  },
  "follower": {
    "id": "follower",
    "serial_number": "5A7A0185742",
    "last_port": "/dev/ttyACM0",
    "motor_type": "feetech",
    "motor_count": null
  },
  "cameras": {
    "cam_0": {
      "type": "opencv",
      "index_or_path": 0,
      "width": 640,
      "height": 480,
      "fps": 30
    },
    "cam_1": {
      "type": "opencv",
      "index_or_path": 2,
      "width": 1280,
      "height": 720,
      "fps": 10
    }
  },
  "selected_cameras": [
    "observation.images.cam_cam_1"
  ]
}"""


def camera(index, width, height, fps):
    return {"type": "opencv", "index_or_path": index, "width": width, "height": height, "fps": fps}


def make_setup(**changes):
    setup = ports.CaptureSetup(
        robot_type="so101_follower",
        teleop_type="so101_leader",
        leader=ports.PortRoleConfig("léader", "5A7A0185741", "/dev/ttyACM1", "feetech", 6),
        follower=ports.PortRoleConfig("follower", "5A7A0185742", "/dev/ttyACM0", "feetech"),
        cameras={"cam_0": camera(0, 640, 480, 30), "cam_1": camera(2, 1280, 720, 10)},
        selected_cameras=["observation.images.cam_cam_1"],
    )
    for name, value in changes.items():
        setattr(setup, name, value)
    return setup


def test_setup_saved_byte_for_byte_and_loaded_back(config_home, console):
    setup = make_setup()
    path = ports.save_capture_setup(setup)
    assert path == config_home / "setup.json"
    assert path.read_bytes() == SETUP_TEXT.encode("ascii")
    assert console.texts == [f"[dim]Config saved to {path}[/dim]"]
    loaded = ports.load_capture_setup()
    assert loaded == setup and loaded is not setup
    assert [p.name for p in config_home.iterdir()] == ["setup.json"]  # no temporary file left


def test_setup_defaults_when_saved_and_loaded(config_home, console):
    setup = ports.CaptureSetup("koch_follower", "koch_leader", ports.PortRoleConfig("l", "1", "/dev/a", "dynamixel"),
                               ports.PortRoleConfig("f", "2", "/dev/b", "dynamixel"))
    assert setup.selected_cameras == [] and setup.selected_cameras is not ports.CaptureSetup(
        "a", "b", setup.leader, setup.follower).selected_cameras
    text = ports.save_capture_setup(setup).read_text()
    assert text.endswith('  "cameras": null,\n  "selected_cameras": []\n}')

    data = json.loads(text)
    del data["cameras"], data["selected_cameras"], data["leader"]["motor_count"]
    data["comment"] = "an extra top-level key is ignored"
    (config_home / "setup.json").write_text(json.dumps(data))
    loaded = ports.load_capture_setup()
    assert (loaded.cameras, loaded.selected_cameras, loaded.leader.motor_count) == (None, [], None)


def test_no_setup_file_means_nothing_saved(config_home):
    assert not config_home.exists()
    assert ports.load_capture_setup() is None
    assert config_home.is_dir()  # asking for the path creates the directory


def test_directory_follows_the_setting_at_each_call(config_home, tmp_path, monkeypatch):
    assert ports.get_config_dir() == config_home
    monkeypatch.setattr(ports.config, "HF_LEROBOT_HOME", str(tmp_path / "other"))
    assert ports.get_ports_config_path() == tmp_path / "other" / "quorlix" / "ports.json"


def setup_without(key, inner=None):
    data = json.loads(SETUP_TEXT)
    if inner:
        del data[key][inner]
    else:
        del data[key]
    return json.dumps(data, indent=2)


def setup_with(change):
    data = json.loads(SETUP_TEXT)
    change(data)
    return json.dumps(data, indent=2)


BAD_SETUPS = [
    ("not-json", "{\"robot_type\": ", json.JSONDecodeError, None),
    ("empty", "", json.JSONDecodeError, None),
    ("not-utf8", "\udcff", UnicodeDecodeError, None),
    ("array", "[1, 2]", TypeError, "the file must hold a JSON object, not an array"),
    ("deep", "[" * 100_000 + "]" * 100_000, ValueError, "nested deeper than 32 levels"),
    ("no-robot-type", setup_without("robot_type"), KeyError, "'robot_type'"),
    ("no-follower", setup_without("follower"), KeyError, "'follower'"),
    ("leader-without-id", setup_without("leader", "id"), TypeError, '"leader" lacks "id"'),
    ("leader-extra-key", SETUP_TEXT.replace('"motor_count": 6', '"motor_count": 6, "baud": 1'), TypeError,
     "\"leader\" has an unknown key 'baud'"),
    ("leader-list", setup_with(lambda d: d.update(leader=[1])), TypeError, '"leader" must be an object, not an array'),
    ("id-number", setup_with(lambda d: d["follower"].update(id=7)), TypeError,
     '"follower.id" must be a string, not a whole number'),
    ("count-text", setup_with(lambda d: d["leader"].update(motor_count="6")), TypeError,
     '"leader.motor_count" must be a whole number or null, not a string'),
    ("type-null", setup_with(lambda d: d.update(robot_type=None)), TypeError, '"robot_type" must be a string, not null'),
    ("cameras-list", setup_with(lambda d: d.update(cameras=[{"index_or_path": 0}])), TypeError,
     '"cameras" must be an object of camera settings by name, or null, not an array'),
    ("fps-word", setup_with(lambda d: d["cameras"]["cam_0"].update(fps="thirty")), TypeError,
     '"cameras.cam_0.fps" must be a whole number, not a string'),
    ("fps-fraction", setup_with(lambda d: d["cameras"]["cam_0"].update(fps=29.97)), TypeError,
     '"cameras.cam_0.fps" must be a whole number, not a number'),
    ("width-zero", setup_with(lambda d: d["cameras"]["cam_1"].update(width=0)), ValueError,
     '"cameras.cam_1.width" must be above 0, not 0'),
    ("camera-without-fps", setup_with(lambda d: d["cameras"]["cam_1"].pop("fps")), KeyError, "'cameras.cam_1.fps'"),
    ("index-bool", setup_with(lambda d: d["cameras"]["cam_0"].update(index_or_path=True)), TypeError,
     '"cameras.cam_0.index_or_path" must be a camera index or a non-empty path, not a boolean'),
    ("selection-text", setup_with(lambda d: d.update(selected_cameras="observation.images.cam_cam_1")), TypeError,
     '"selected_cameras" must be an array of camera keys, not a string'),
]


@pytest.mark.parametrize("text,error,message", [b[1:] for b in BAD_SETUPS], ids=[b[0] for b in BAD_SETUPS])
def test_unreadable_setup_is_refused_and_left_alone(config_home, text, error, message):
    """Content that is not JSON, JSON nested without end, a missing key or a value of the wrong
    type: the error names what is wrong, carries the file, and the file stays as it was."""
    config_home.mkdir(parents=True)
    path = config_home / "setup.json"
    path.write_bytes(text.encode("utf-8", "surrogateescape"))
    before = path.read_bytes()
    with pytest.raises(error) as info:
        ports.load_capture_setup()
    if message:
        assert str(info.value) == message
    assert info.value._quorlix_saved_file == ("read", str(path))
    assert info.value.__notes__ == [f"(reading the saved file {path})"]
    assert path.read_bytes() == before


def test_a_setup_with_every_kind_of_value_it_may_hold_loads(config_home):
    setup = make_setup(cameras={"front": {"type": "opencv", "index_or_path": "/dev/video4", "width": 1, "height": 1,
                                          "fps": 5, "note": "extra keys of a camera are kept"}, "side": camera(0, 2, 2, 2)},
                       leader=ports.PortRoleConfig("l", None, "/dev/a", "feetech", None))
    ports.save_capture_setup(setup)
    assert ports.load_capture_setup() == setup


@pytest.mark.parametrize("make", [os.mkfifo, os.mkdir], ids=["named-pipe", "directory"])
def test_what_is_not_a_regular_file_is_neither_read_nor_replaced(config_home, make):
    """A named pipe in place of a saved file would block its reader for good; neither it nor a
    directory is read, written over or deleted."""
    config_home.mkdir(parents=True)
    setup, ports_file = config_home / "setup.json", config_home / "ports.json"
    make(setup)
    make(ports_file)
    error = IsADirectoryError if make is os.mkdir else OSError
    reason = "Is a directory" if make is os.mkdir else "Not a regular file (a named pipe)"
    calls = [("read", setup, ports.load_capture_setup), ("write", setup, lambda: ports.save_capture_setup(make_setup())),
             ("read", ports_file, ports.list_saved_configs), ("read", ports_file, lambda: ports.load_port_config("a")),
             ("read", ports_file, lambda: ports.save_port_config("a", ports.RobotPortConfig("/dev/x"))),
             ("read", ports_file, ports.show_saved_configs)]
    for verb, path, call in calls:
        with pytest.raises(error) as info:
            call()
        assert (info.value.strerror, info.value.filename) == (reason, str(path))
        assert info.value._quorlix_saved_file == (verb, str(path))
    with pytest.raises(error):
        ports._saved_file_exists(setup)
    assert sorted(p.name for p in config_home.iterdir()) == ["ports.json", "setup.json"]
    assert all(stat.S_ISFIFO(p.stat().st_mode) if make is os.mkfifo else p.is_dir() for p in config_home.iterdir())


def test_a_directory_that_cannot_be_made(config_home, monkeypatch, tmp_path):
    """The configuration directory's place taken by a file, or a file on its way."""
    config_home.parent.mkdir()
    config_home.write_text("a file")
    for call in (ports.load_capture_setup, ports.list_saved_configs, lambda: ports.save_capture_setup(make_setup())):
        with pytest.raises(NotADirectoryError) as info:
            call()
        assert info.value.filename == str(config_home)
    monkeypatch.setattr(ports.config, "HF_LEROBOT_HOME", str(tmp_path / "lerobot-home" / "quorlix" / "deeper"))
    with pytest.raises(NotADirectoryError):
        ports.load_capture_setup()
    assert config_home.read_text() == "a file"


PORTS_TEXT = """{
  "arm_b": {
    "port": "/dev/ttyUSB3",
    "serial_number": "B2",
    "description": "FT232R",
    "motor_count": 6
  },
  "arm_a": {
    "port": "/dev/ttyUSB0",
    "serial_number": null,
    "description": null,
    "motor_count": null
  }
}"""


def test_ports_file_layout_order_and_replacement(config_home):
    path = ports.save_port_config("arm_b", ports.RobotPortConfig("/dev/ttyUSB1", "B2", "FT232R", 6))
    ports.save_port_config("arm_a", ports.RobotPortConfig(port="/dev/ttyUSB0"))
    ports.save_port_config("arm_b", ports.RobotPortConfig("/dev/ttyUSB3", "B2", "FT232R", 6))
    assert path == config_home / "ports.json"
    assert path.read_bytes() == PORTS_TEXT.encode()
    assert ports.load_port_config("arm_a") == ports.RobotPortConfig("/dev/ttyUSB0")
    assert ports.load_port_config("arm_c") is None
    assert list(ports.list_saved_configs()) == ["arm_b", "arm_a"]

    # Entries of other robots are written back as they were read, unknown keys included.
    data = json.loads(PORTS_TEXT)
    data["arm_a"]["note"] = "kept"
    path.write_text(json.dumps(data, indent=2))
    ports.save_port_config("arm_b", ports.RobotPortConfig("/dev/ttyUSB4"))
    assert json.loads(path.read_text())["arm_a"]["note"] == "kept"


def test_no_ports_file(config_home, console):
    assert ports.load_port_config("x") is None
    assert ports.get_port_for_robot("x") is None
    assert ports.list_saved_configs() == {}
    ports.show_saved_configs()
    assert console.texts == ["[yellow]No saved port configurations.[/yellow]",
                             "Use [cyan]quorlix configure <robot_id>[/cyan] to set up a robot."]
    assert not [o for o in console.printed if not isinstance(o, str)]


@pytest.mark.parametrize(
    "text,error,whole_file",
    [("{\"arm\": ", json.JSONDecodeError, True), ("[" * 40 + "]" * 40, ValueError, True),
     ('["arm"]', TypeError, True), ('{"arm": {"serial_number": "A"}}', TypeError, False),
     ('{"arm": {"port": "/dev/x", "baud": 1}}', TypeError, False), ('{"arm": {"port": 5}}', TypeError, False),
     ('{"arm": {"port": "/dev/x", "motor_count": "6"}}', TypeError, False), ('{"arm": "/dev/x"}', TypeError, False)],
    ids=["not-json", "deep", "array", "no-port", "extra-key", "port-number", "count-text", "entry-text"])
def test_unreadable_ports_file_is_refused_and_left_alone(config_home, text, error, whole_file):
    """Every reader refuses a broken file; a save refuses a file it cannot read whole, and keeps
    the other robots' entries as they are otherwise."""
    config_home.mkdir(parents=True)
    path = config_home / "ports.json"
    path.write_text(text)
    readers = [lambda: ports.load_port_config("arm"), ports.list_saved_configs, ports.show_saved_configs]
    if whole_file:
        readers.append(lambda: ports.save_port_config("other", ports.RobotPortConfig("/dev/y")))
    for read in readers:
        with pytest.raises(error) as info:
            read()
        assert info.value._quorlix_saved_file == ("read", str(path))
    assert path.read_text() == text


def test_interrupted_save_leaves_the_old_file_whole(config_home, tmp_path):
    """A write that fails half-way (here: a file size limit, as a full disk would) raises the
    system's error and leaves the previous file and nothing else in the directory."""
    ports.save_capture_setup(make_setup())
    ports.save_port_config("arm", ports.RobotPortConfig("/dev/ttyUSB0"))
    before = {p.name: p.read_bytes() for p in config_home.iterdir()}
    script = textwrap.dedent(f"""
        import resource, sys
        import quorlix.config, quorlix.ports as ports
        quorlix.config.HF_LEROBOT_HOME = {str(config_home.parent)!r}
        setup = ports.load_capture_setup()
        setup.cameras = {{f"cam_{{i}}": {{"type": "opencv", "index_or_path": i}} for i in range(200)}}
        resource.setrlimit(resource.RLIMIT_FSIZE, (600, 600))  # Python ignores SIGXFSZ: write() fails
        for save in (lambda: ports.save_capture_setup(setup),
                     lambda: ports.save_port_config("arm", ports.RobotPortConfig("/dev/x", description="d" * 900))):
            try:
                save()
            except OSError as exc:
                print(type(exc).__name__, exc.errno, exc.filename)
            else:
                sys.exit("the save did not fail")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"OSError 27 {config_home / 'setup.json'}",
                                       f"OSError 27 {config_home / 'ports.json'}"]
    assert {p.name: p.read_bytes() for p in config_home.iterdir()} == before


def test_save_keeps_the_file_permissions(config_home):
    path = ports.save_capture_setup(make_setup())
    os.chmod(path, 0o600)
    ports.save_capture_setup(make_setup(robot_type="so100_follower"))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert ports.load_capture_setup().robot_type == "so100_follower"


def test_unserialisable_value_fails_before_touching_the_file(config_home, console):
    path = ports.save_capture_setup(make_setup())
    console.printed.clear()
    with pytest.raises(TypeError):
        ports.save_capture_setup(make_setup(cameras={"front": object()}))
    assert path.read_bytes() == SETUP_TEXT.encode()
    assert console.printed == []


# --- found again by serial number -----------------------------------------------------------


def test_setup_ports_found_again_by_serial_number(config_home, console, listing, usb_port):
    path = ports.save_capture_setup(make_setup())
    saved = path.read_bytes()
    console.printed.clear()

    # Both where they were: nothing written or printed.
    listing.set(usb_port("/dev/ttyACM0", serial_number="5A7A0185742"), usb_port("/dev/ttyACM1", serial_number="5A7A0185741"))
    setup = ports.load_capture_setup()
    assert ports.resolve_setup_ports(setup) == ("/dev/ttyACM0", "/dev/ttyACM1")
    assert path.read_bytes() == saved and console.printed == []

    # Both moved: one save, one line.
    listing.set(usb_port("/dev/ttyACM5", serial_number="5A7A0185741"), usb_port("/dev/ttyACM4", serial_number="5A7A0185742"),
                usb_port("/dev/ttyS0", vid=None, serial_number="5A7A0185742"))
    assert ports.resolve_setup_ports(setup) == ("/dev/ttyACM4", "/dev/ttyACM5")
    assert (setup.follower.last_port, setup.leader.last_port) == ("/dev/ttyACM4", "/dev/ttyACM5")
    assert ports.load_capture_setup() == setup
    assert console.texts == [f"[dim]Config saved to {path}[/dim]"]

    # Leader unplugged: None for it, its last port kept, nothing saved as the follower stayed.
    console.printed.clear()
    listing.set(usb_port("/dev/ttyACM4", serial_number="5A7A0185742"), usb_port("/dev/ttyACM9", serial_number=""))
    assert ports.resolve_setup_ports(setup) == ("/dev/ttyACM4", None)
    assert setup.leader.last_port == "/dev/ttyACM5" and console.printed == []


def test_saved_serial_number_none_never_matches(config_home, listing, usb_port):
    setup = make_setup(leader=ports.PortRoleConfig("l", None, "/dev/a", "feetech"),
                       follower=ports.PortRoleConfig("f", "", "/dev/b", "feetech"))
    listing.set(usb_port("/dev/ttyACM0", serial_number=None), usb_port("/dev/ttyACM1", serial_number=""))
    assert ports.resolve_setup_ports(setup) == (None, None)


def test_robot_port_found_again_by_serial_number(config_home, console, listing, usb_port):
    ports.save_port_config("arm", ports.RobotPortConfig("/dev/ttyUSB0", "SN1", "CH340", 6))
    ports.save_port_config("bare", ports.RobotPortConfig("/dev/ttyUSB7"))
    path = config_home / "ports.json"

    # Still listed (also as a port without USB data, and with another serial number): kept as saved.
    listing.set(usb_port("/dev/ttyUSB0", vid=None, serial_number="OTHER"))
    before = path.read_bytes()
    assert ports.get_port_for_robot("arm") == "/dev/ttyUSB0"
    assert path.read_bytes() == before

    # Gone, and the serial number listed twice elsewhere: the first wins, the move is saved.
    listing.set(usb_port("/dev/ttyUSB2", serial_number="SN1"), usb_port("/dev/ttyUSB3", serial_number="SN1"))
    assert ports.get_port_for_robot("arm") == "/dev/ttyUSB2"
    assert console.texts == ["[yellow]Note:[/yellow] arm moved from /dev/ttyUSB0 to /dev/ttyUSB2"]
    assert ports.load_port_config("arm") == ports.RobotPortConfig("/dev/ttyUSB2", "SN1", "CH340", 6)

    # Gone without a serial number to look for: None, quietly.
    console.printed.clear()
    assert ports.get_port_for_robot("bare") is None and console.printed == []

    # An id that was never saved: no listing is made.
    calls = listing.calls
    assert ports.get_port_for_robot("unknown") is None
    assert listing.calls == calls


def test_saved_configs_table(config_home, console, listing, usb_port):
    ports.save_port_config("moved", ports.RobotPortConfig("/dev/ttyUSB0", "SN1", "", 0))
    ports.save_port_config("here", ports.RobotPortConfig("/dev/ttyUSB5", "SN5", "FT232R", 6))
    ports.save_port_config("gone", ports.RobotPortConfig("/dev/ttyUSB9", None, None, None))
    listing.set(usb_port("/dev/ttyUSB1", serial_number="SN1"), usb_port("/dev/ttyUSB5", serial_number="SN5"))
    ports.show_saved_configs()
    assert console.texts == ["[yellow]Note:[/yellow] moved moved from /dev/ttyUSB0 to /dev/ttyUSB1"]
    (table,) = [o for o in console.printed if not isinstance(o, str)]
    assert table.title == "Saved Port Configurations"
    assert [c.header for c in table.columns] == ["Robot ID", "Port", "Description", "Motors", "Status"]
    assert [c.style for c in table.columns] == ["green", "", "dim", "magenta", ""]
    rows = list(zip(*(c._cells for c in table.columns)))
    # The moved robot's row shows the path that the note names and the file now holds.
    assert rows == [("moved", "/dev/ttyUSB1", "-", "-", "[green]OK[/green]"),
                    ("here", "/dev/ttyUSB5", "FT232R", "6", "[green]OK[/green]"),
                    ("gone", "/dev/ttyUSB9", "-", "-", "[red]NOT FOUND[/red]")]
    assert ports.load_port_config("moved").port == "/dev/ttyUSB1"
