"""The application as a user meets it: help texts, usage errors, the hidden --debug flag with
its logging set-up, and the update check against a local package index."""

from __future__ import annotations

import importlib.metadata
import inspect
import re
import time

import pytest
import requests

import quorlix.cli as cli

DOCS = {
    "capture": "Capture robot teleoperation data.\n\nExample:\n    uv run quorlix capture",
    "list-ports": "List available serial ports and scan for connected motors.",
    "list-cameras": "List available cameras.",
    "configure": (
        "Configure and save port for a robot ID.\n\n"
        "Interactively discovers available ports, scans for motors, and saves\n"
        "the configuration so you don't need to specify --robot.port every time."
    ),
    "show-config": "Show saved port configurations.",
    "reset": (
        "Reset saved configuration (setup.json).\n\n"
        "With no flags, resets everything. Use --cameras or --ports to reset\n"
        "only specific parts.\n\n"
        "Examples:\n"
        "    quorlix reset            # reset everything\n"
        "    quorlix reset --cameras  # re-detect cameras on next capture\n"
        "    quorlix reset --ports    # re-detect robot ports on next capture"
    ),
    "serve": (
        "Start always-on serve mode using hosted Quorlix backend.\n\n"
        "Uses TAVEMO_HTTP_SERVER for WebRTC signaling/session APIs and\n"
        "TAVEMO_GRPC_SERVER for Arrow Flight logging.\n\n"
        "Example:\n"
        "    quorlix serve\n"
        "    quorlix serve --keyboard"
    ),
    "webcam": "Stream webcam and capture data (no robot required).\n\nExample:\n    quorlix webcam",
}
OPTION_HELP = {
    "configure": ["robot_id", "Robot ID (e.g., 'my_follower')"],
    "reset": ["--cameras", "Reset camera configuration", "--ports", "Reset port/robot configuration"],
    "serve": ["--keyboard", "--leader", "Use keyboard teleop (default) or a leader arm"],
}


def _flat(text):
    """Help output with the box drawing and runs of blanks taken out."""
    return re.sub(r"\s+", " ", re.sub(r"[│╭╮╰╯─]", " ", text))


def test_commands_registered_in_order_with_their_docs():
    import typer.main

    group = typer.main.get_command(cli.app)
    assert list(group.commands) == list(DOCS)
    for name, doc in DOCS.items():
        assert inspect.getdoc(getattr(cli, name.replace("-", "_"))) == doc
    assert inspect.getdoc(cli.main_callback) == "Quorlix CLI - Robot teleoperation and data collection."
    assert cli.__doc__ == "Quorlix CLI - Command-line interface for robot teleoperation and data collection."


def test_application_help_lists_every_command_and_no_hidden_option(run_cli):
    result = run_cli("--help")
    assert result.returncode == 0, result.stderr
    out = _flat(result.stdout)
    assert "Quorlix CLI - Robot teleoperation and data collection" in out
    for name, doc in DOCS.items():
        assert f"{name} {doc.splitlines()[0]}" in out
    assert "--debug" not in out and "completion" not in out.lower()
    assert "<bool>" not in out, out


@pytest.mark.parametrize("command", list(DOCS))
def test_command_help_shows_its_documentation_and_options(run_cli, command):
    result = run_cli(command, "--help")
    assert result.returncode == 0, result.stderr
    out = _flat(result.stdout)
    for line in DOCS[command].splitlines():
        assert _flat(line).strip() in out
    for text in OPTION_HELP.get(command, []):
        assert text in out
    assert "--debug" not in out and "completion" not in out.lower()
    # As typer programs show it: no type on a flag, TEXT for a text, arguments in capitals in the usage line.
    assert not re.search(r"<(bool|str|int|float)>", out), out
    if command == "configure":
        assert "Usage: quorlix configure [OPTIONS] ROBOT_ID" in out and "robot_id TEXT Robot ID" in out, out


@pytest.mark.parametrize(
    "args, message",
    [
        (["configure"], "Missing argument"),
        (["no-such-command"], "No such command"),
        (["reset", "--everything"], "No such option"),
        (["serve", "--keyboard", "extra"], "unexpected extra argument"),
    ],
)
def test_usage_errors_exit_2_before_any_command_runs(run_cli, index_server, args, message):
    result = run_cli(*args)
    assert result.returncode == 2
    assert message.lower() in _flat(result.stderr + result.stdout).lower()


# ---------------------------------------------------------------------------------------------
# Logging set-up


@pytest.mark.parametrize(
    "argv, level, fmt, lerobot_level",
    [
        (["--debug", "reset", "--help"], "DEBUG", "%(levelname)s [%(name)s]: %(message)s", "NOTSET"),
        (["reset", "--help"], "INFO", "%(levelname)s: %(message)s", "WARNING"),
    ],
)
def test_callback_sets_up_logging(run_python, argv, level, fmt, lerobot_level):
    # The callback runs before a command's own help is shown, so `--help` ends the run early.
    code = (
        "import logging, sys, quorlix.cli as cli\n"
        f"sys.argv = ['quorlix', *{argv!r}]\n"
        "try:\n    cli.main()\nexcept SystemExit:\n    pass\n"
        "root = logging.getLogger()\n"
        "print(logging.getLevelName(root.level), root.handlers[0].formatter._fmt, sep='|')\n"
        "print(logging.getLevelName(logging.getLogger('lerobot').level))\n"
    )
    assert run_python(code)[-2:] == [f"{level}|{fmt}", lerobot_level]


# ---------------------------------------------------------------------------------------------
# Update check

INSTALLED = importlib.metadata.version("quorlix")


def test_update_check_points_at_the_public_index_over_https(local_index):
    assert local_index.product_url.startswith("https://")
    assert local_index.product_url.endswith("/pypi/quorlix/json")


@pytest.mark.parametrize(
    "answer, shows_panel",
    [
        (("version", INSTALLED), False),
        (("version", "0.0.1"), True),
        (("version", "999.0.0"), True),
        (("status", 500), False),
        (("status", 404), False),
        (("body", b"<html>not json</html>"), False),
        (("body", b'{"info": {}}'), False),
        (("body", b"[]"), False),
    ],
)
def test_update_check_shows_the_panel_only_for_a_different_version(index_server, capsys, answer, shows_panel):
    index_server.answer = answer
    assert cli.check_for_updates() is None
    out = capsys.readouterr().out
    assert index_server.requests == ["/pypi/quorlix/json"]
    if shows_panel:
        assert "✨ Update available! ✨" in out and "uv pip install -U quorlix" in out
        assert answer[1] not in out and INSTALLED not in out  # no version numbers
    else:
        assert out == ""


def test_update_check_waits_at_most_its_time_out_for_a_silent_index(index_server, capsys, monkeypatch):
    index_server.answer = ("silent",)
    calls = []
    real_get = requests.get
    monkeypatch.setattr(requests, "get", lambda *a, **kw: calls.append((a, kw)) or real_get(*a, **kw))
    started = time.monotonic()
    cli.check_for_updates()
    elapsed = time.monotonic() - started
    assert calls == [((index_server.url,), {"timeout": 3})]
    assert capsys.readouterr().out == ""
    assert elapsed < 3 + 5  # the 3 s time-out plus generous slack for a loaded machine


def test_update_check_without_metadata_asks_nothing(index_server, capsys, monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(cli, "pkg_version", missing)
    cli.check_for_updates()
    assert index_server.requests == [] and capsys.readouterr().out == ""


def test_update_check_lets_an_interrupt_through(monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(requests, "get", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cli.check_for_updates()


def test_update_panel_from_the_installed_command(run_cli, index_server):
    index_server.answer = ("version", "999.0.0")
    result = run_cli("reset", "--help")
    assert result.returncode == 0, result.stderr
    assert "Update available!" in result.stdout and "uv pip install -U quorlix" in result.stdout
    assert index_server.requests == ["/pypi/quorlix/json"]


def test_unreachable_index_does_not_fail_the_command(run_cli, index_server):
    index_server.close()  # connection refused
    result = run_cli("reset", "--help")
    assert result.returncode == 0, result.stderr
    assert "Update available" not in result.stdout


# ---------------------------------------------------------------------------------------------
# Package surface


def test_importing_the_command_line_alone_binds_the_five_exported_names(run_python):
    import quorlix

    if not hasattr(quorlix, "__all__"):
        pytest.skip("the package initialisation does not export its names yet")
    code = (
        "import quorlix.cli, sys\n"
        "pkg = sys.modules['quorlix']\n"
        "print(pkg.__all__)\n"
        "print(all(hasattr(pkg, n) for n in pkg.__all__))\n"
        "ns = {}\nexec('from quorlix import *', ns)\n"
        "print(sorted(k for k in ns if k != '__builtins__'))\n"
    )
    names = ["config", "TavemoSession", "TavemoGrpcClient", "WebRTCStreamer", "authenticate_with_browser"]
    assert run_python(code) == [repr(names), "True", repr(sorted(names))]


@pytest.mark.parametrize(
    "func, kind, default, decls, help_text, hidden",
    [
        (cli.main_callback, "OptionInfo", False, ("--debug",), "Enable debug logging", True),
        (cli.configure, "ArgumentInfo", ..., (), "Robot ID (e.g., 'my_follower')", False),
        (cli.reset, "OptionInfo", False, ("--cameras",), "Reset camera configuration", False),
        (cli.reset, "OptionInfo", False, ("--ports",), "Reset port/robot configuration", False),
        (cli.serve, "OptionInfo", True, ("--keyboard/--leader",), "Use keyboard teleop (default) or a leader arm", False),
    ],
)
def test_parameters_are_declared_with_typer_in_the_signature(func, kind, default, decls, help_text, hidden):
    params = inspect.signature(func).parameters.values()
    (param,) = [p for p in params if getattr(p.default, "param_decls", None) == decls or kind == "ArgumentInfo"]
    info = param.default
    assert type(info).__name__ == kind and param.annotation in (bool, str)
    assert (info.default, info.help, bool(info.hidden)) == (default, help_text, hidden)
