"""How the `webcam` command ends when the capture does not end normally: the status and the one
line for each kind of way out (the capture itself is stood in for; tests/e2e/test_webcam_command.py
runs the real one as a process)."""

from __future__ import annotations

import json

import pytest

pytest.importorskip("quorlix.webcam", reason="the webcam module is not built")

CAMERAS = {"front": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}}


def raise_(error):
    raise error


def interrupted_import():
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt:
        raise ImportError("initialization failed")  # an import cut short by Ctrl-C


def saved_file_error():
    error = PermissionError(13, "Permission denied")
    error._quorlix_saved_file = ("write", "/config/quorlix/setup.json")
    raise error


@pytest.mark.parametrize("raised, status, line", [
    (lambda: None, None, None),
    (lambda: raise_(KeyboardInterrupt()), 130, None),
    (interrupted_import, 130, None),
    (lambda: raise_(RuntimeError("camera unplugged\nsecond line")), 1,
     "Webcam capture ended with an error: RuntimeError: camera unplugged second line"),
    (lambda: raise_(OSError("[Errno 98] Address already in use")), 1,
     "Webcam capture ended with an error: OSError: [Errno 98] Address already in use"),
    (saved_file_error, 1, "Cannot write saved file /config/quorlix/setup.json: Permission denied"),
])
def test_the_status_and_line_of_each_way_out(tmp_path, monkeypatch, capsys, raised, status, line):
    import typer

    import quorlix.cameras
    import quorlix.cli
    import quorlix.config
    import quorlix.webcam

    monkeypatch.setattr(quorlix.config, "HF_LEROBOT_HOME", str(tmp_path))
    monkeypatch.setattr(quorlix.cameras, "detect_camera_configs", lambda: json.loads(json.dumps(CAMERAS)))
    monkeypatch.setattr(quorlix.webcam, "webcam_capture", lambda **kwargs: raised())
    if status is None:
        assert quorlix.cli.webcam() is None
        return
    with pytest.raises(typer.Exit) as info:
        quorlix.cli.webcam()
    assert info.value.exit_code == status
    out = capsys.readouterr().out.strip().splitlines()
    assert out == ([line] if line else [])
