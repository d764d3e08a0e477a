"""Ctrl-C while the `quorlix` command is still loading the package (its first half second) ends
it like a Ctrl-C anywhere else: status 130 and no traceback."""

import pytest


@pytest.mark.parametrize("module", ["quorlix", "quorlix.grpc_client", "quorlix.session", "quorlix.cli"])
def test_ctrl_c_while_the_command_loads(run_cli, module):
    done = run_cli("show-config", env={"QUORLIX_TEST_INTERRUPT_AT": module})
    assert done.returncode == 130, done.stderr
    assert "Traceback" not in done.stdout + done.stderr
    assert "Error" not in done.stderr
