"""Fixtures of the command-line tests: a local package index, the environment of `quorlix`
processes, and a runner of the installed console script."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

SITE = pathlib.Path(__file__).parent / "site"
QUORLIX = pathlib.Path(sys.executable).parent / "quorlix"


class IndexServer:
    """The package index's JSON API for one package on loopback.

    `answer` is what the next requests get: ("version", text) for metadata with that version,
    ("status", code), ("body", raw bytes) or ("silent",) for a server that accepts and never answers.
    """

    def __init__(self):
        self.answer = ("status", 404)
        self.requests: list[str] = []
        self._release = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                kind, *rest = server.answer
                if kind == "silent":
                    server._release.wait(30)
                    return
                if kind == "status":
                    self._send(rest[0], b"{}")
                elif kind == "version":
                    self._send(200, json.dumps({"info": {"name": "quorlix", "version": rest[0]}}).encode())
                else:
                    self._send(200, rest[0])

            def _send(self, code, body):
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}/pypi/quorlix/json"
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def close(self):
        self._release.set()
        self._httpd.shutdown()
        self._httpd.server_close()


@pytest.fixture
def index_server():
    server = IndexServer()
    yield server
    server.close()


@pytest.fixture(autouse=True)
def local_index(index_server, monkeypatch):
    """In this process too, the update check asks the local index only."""
    import quorlix.cli

    index_server.product_url = quorlix.cli.PYPI_URL
    monkeypatch.setattr(quorlix.cli, "PYPI_URL", index_server.url)
    return index_server


@pytest.fixture
def cli_env(tmp_path, index_server):
    """Environment of a `quorlix` process: saved files and calibration under tmp_path, the local
    index, loopback only, a wide terminal without colour."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVEMO_", "PLESSA_", "HF_", "LEROBOT_SIM"))}
    env.update(
        PYTHONPATH=os.pathsep.join([str(SITE), env.get("PYTHONPATH", "")]).rstrip(os.pathsep),
        QUORLIX_TEST_INDEX_URL=index_server.url,
        HF_HOME=str(tmp_path / "hf"),
        HF_LEROBOT_HOME=str(tmp_path / "lerobot"),
        HF_LEROBOT_CALIBRATION=str(tmp_path / "calibration"),
        COLUMNS="200",
        NO_COLOR="1",
        TERM="dumb",
        PYTHONUNBUFFERED="1",
    )
    return env


@pytest.fixture
def run_cli(cli_env):
    """Runs the installed `quorlix` command; returns the finished process (text output)."""

    def run(*args, input=None, timeout=60, env=None):
        return subprocess.run(
            [str(QUORLIX), *args],
            env={**cli_env, **(env or {})},
            input=input,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture
def arms():
    """Starts simulated arms presented as USB adapters; returns the LEROBOT_SIM_USB environment.

    `arms("follower", "leader")` starts one simulated arm per role (Feetech by default; the
    leader's joints move as if moved by hand) and gives {"LEROBOT_SIM_USB": ...} for a process
    that should see them plugged in; `.devices` maps each role to its device path.
    """
    from servo_sim import ServoBusSimulator
    from servo_sim.usb import UsbAdapter, environment_value

    started = []

    def start(*roles, protocol="feetech"):
        adapters, devices = [], {}
        for role in roles:
            sim = ServoBusSimulator(protocol, range(1, 7), role=role).start()
            started.append(sim)
            adapters.append(UsbAdapter(sim.device, 0x1A86, 0x55D3, f"SIM-{role.upper()}"))
            devices[role] = sim.device
        env = {"LEROBOT_SIM_USB": environment_value(adapters)}
        start.devices = devices
        return env

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def run_python(cli_env):
    """Runs Python code in a new process with the environment of `quorlix` processes; returns its
    output lines, after checking that it succeeded."""

    def run(code, env=None):
        out = subprocess.run(
            [sys.executable, "-c", code], env={**cli_env, **(env or {})}, capture_output=True, text=True, timeout=60
        )
        assert out.returncode == 0, out.stderr
        return out.stdout.splitlines()

    return run
