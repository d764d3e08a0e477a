"""An interrupt during a module's initialisation (Ctrl-C while the module imports what it needs)
reaches the importer as KeyboardInterrupt, as for a Python module; an ordinary error becomes
"ImportError: initialization failed" with the error as its cause, and an ImportError of the
module's own stays as it is."""

import subprocess
import sys
import textwrap

import pytest

IMPORT_WITH_HOOK = textwrap.dedent(
    """
    import os, signal, time

    def init_hook():
        {hook}

    try:
        import init_testmod
    except BaseException as e:
        cause = e.__cause__
        print(type(e).__name__, type(cause).__name__ if cause else "-", str(e))
    else:
        print("imported", init_testmod.initialised)
    """
)


@pytest.mark.parametrize(
    "hook, expected",
    [
        # a real SIGINT, handled by Python's own handler while the initialisation runs Python code
        ("os.kill(os.getpid(), signal.SIGINT); time.sleep(5)", "KeyboardInterrupt - "),
        ("raise KeyboardInterrupt", "KeyboardInterrupt - "),
        ("raise SystemExit(3)", "SystemExit - 3"),
        ("raise ValueError('bad setting')", "ImportError ValueError initialization failed"),
        ("raise ImportError('needs another release')", "ImportError - needs another release"),
        ("pass", "imported True"),
    ],
    ids=["sigint", "keyboard-interrupt", "system-exit", "error", "import-error", "none"],
)
def test_what_the_initialisation_meets_reaches_the_importer(hook, expected):
    proc = subprocess.run(
        [sys.executable, "-c", IMPORT_WITH_HOOK.format(hook=hook)], capture_output=True, text=True, timeout=30
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected.strip()


def test_an_uncaught_interrupt_during_import_is_a_plain_keyboard_interrupt():
    script = "import os, signal, time\ndef init_hook():\n    os.kill(os.getpid(), signal.SIGINT); time.sleep(5)\nimport init_testmod\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert proc.returncode == -2  # Python ends itself by SIGINT after an uncaught KeyboardInterrupt
    assert "ImportError" not in proc.stderr
    assert proc.stderr.strip().splitlines()[-1] == "KeyboardInterrupt"
