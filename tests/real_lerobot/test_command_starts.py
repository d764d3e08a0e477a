"""The command as the README's LeRobot section installs it: this lane's environment is made by
exactly those steps (scripts/setup.sh --real-lerobot), so the installed `quorlix` starts, the
installed packages agree (`pip check` sees the scoring module as a requirement), and without the
scoring module a command says in one line what to install."""

import importlib.metadata
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.real_lerobot

QUORLIX = Path(sys.executable).parent / "quorlix"


def test_the_installed_command_starts_and_the_packages_agree():
    out = subprocess.run([str(QUORLIX), "--help"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "Usage: quorlix" in out.stdout and "capture" in out.stdout
    check = subprocess.run([sys.executable, "-m", "pip", "check"], capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stdout + check.stderr
    # pip checks the scoring module because quorlix declares it.
    assert "morvath" in [r.split(";")[0].strip() for r in importlib.metadata.requires("quorlix")]
    importlib.metadata.version("morvath")


@pytest.mark.parametrize("hidden", ["morvath", "morvath.scores"])
def test_without_the_scoring_module_a_command_says_what_to_install(tmp_path, hidden):
    """The module missing (or a morvath without its scores module): one line naming what to
    install, status 1, no traceback, whatever the command."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(f"import sys\nsys.modules[{hidden!r}] = None\n")
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(site), "NO_COLOR": "1", "COLUMNS": "400"}
    for args in (["--help"], ["list-ports"]):
        out = subprocess.run([str(QUORLIX), *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             env=env, timeout=120)
        assert out.returncode == 1, out.stdout + out.stderr
        assert out.stdout == ""
        (line,) = out.stderr.splitlines()
        assert line.startswith("The image-quality scoring module 'morvath' is not installed: install the "
                               "'morvath' distribution"), line
        assert "pip install <checkout>/standins/morvath" in line
