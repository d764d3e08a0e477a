"""Start-up of the processes that the command-line tests run: they stay on this machine.

Put on PYTHONPATH by the tests (tests/cli/conftest.py), never installed. In every such process:
- host names other than localhost and addresses outside loopback do not resolve, so nothing can
  reach an outside host;
- the update check of `quorlix.cli` asks the local index server named by QUORLIX_TEST_INDEX_URL;
- WebRTC peers gather only the loopback address and no STUN/TURN server, as in tests/conftest.py;
- with QUORLIX_TEST_INTERRUPT_AT=<module>, the process sends itself SIGINT (a Ctrl-C) as that
  module starts loading, to test an interrupt while the command is still being loaded;
- with QUORLIX_TEST_SIGNAL_AT=<text>, the first log record whose message holds that text is
  written slowly (QUORLIX_TEST_SIGNAL_AT_WAIT seconds, 1.5 by default, as on a slow terminal or
  log pipe), and the process sends itself SIGTERM (QUORLIX_TEST_SIGNAL_AT_SIGNAL names another)
  while it is written: a second stop signal at that moment of the shutdown;
- with QUORLIX_TEST_SIGNAL_AT_EXIT set, the `quorlix` process sends itself SIGINT as the
  interpreter starts to finalise (when it joins the program's threads): a Ctrl-C after the command
  has ended.
"""

import importlib.abc
import importlib.machinery
import ipaddress
import os
import signal
import socket
import sys

_real_getaddrinfo = socket.getaddrinfo


def _loopback_only(host, *args, **kwargs):
    if isinstance(host, bytes):
        host = host.decode()
    if host not in (None, "", "localhost", "0.0.0.0", "::"):
        try:
            local = ipaddress.ip_address(host.split("%")[0]).is_loopback
        except ValueError:
            local = False
        if not local:
            raise socket.gaierror(socket.EAI_NONAME, f"{host}: outside hosts are not reached in tests")
    return _real_getaddrinfo(host, *args, **kwargs)


socket.getaddrinfo = _loopback_only


def _set_index(module):
    url = os.environ.get("QUORLIX_TEST_INDEX_URL")
    if url:
        module.PYPI_URL = url


def _pin_ice(module):
    module.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def _no_ice_servers(module):
    unresolvable = "x" * 64 + ".invalid"
    module.STUN_HOST = unresolvable
    module.TURN_HOST = unresolvable


_AFTER_IMPORT = {"quorlix.cli": _set_index, "aioice.ice": _pin_ice, "quorlix.webrtc_streamer": _no_ice_servers}


class _AfterImport(importlib.abc.MetaPathFinder):
    """Runs a function on a module right after it has been executed."""

    def find_spec(self, name, path, target=None):
        action = _AFTER_IMPORT.get(name)
        if action is None:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None or spec.loader is None:
            return spec
        exec_module = spec.loader.exec_module

        def exec_then_act(module):
            exec_module(module)
            action(module)

        spec.loader.exec_module = exec_then_act
        return spec


sys.meta_path.insert(0, _AfterImport())


class _InterruptAt(importlib.abc.MetaPathFinder):
    """Sends this process SIGINT when the named module starts loading."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, name, path, target=None):
        if name == self.name:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None


if os.environ.get("QUORLIX_TEST_INTERRUPT_AT"):
    sys.meta_path.insert(0, _InterruptAt(os.environ["QUORLIX_TEST_INTERRUPT_AT"]))


class _SignalAtLine:
    """A filter of the root logger: at the first record that holds the text, a stop signal to this
    process, then a slow write."""

    def __init__(self, text):
        self.text, self.done = text, False

    def filter(self, record):
        if not self.done and self.text in record.getMessage():
            self.done = True
            import time

            sys.stderr.write(f"[test] a second stop signal at {self.text!r}\n")
            sys.stderr.flush()
            os.kill(os.getpid(), getattr(signal, os.environ.get("QUORLIX_TEST_SIGNAL_AT_SIGNAL", "SIGTERM")))
            time.sleep(float(os.environ.get("QUORLIX_TEST_SIGNAL_AT_WAIT", "1.5")))
        return True


if os.environ.get("QUORLIX_TEST_SIGNAL_AT"):
    import logging

    logging.getLogger().addFilter(_SignalAtLine(os.environ["QUORLIX_TEST_SIGNAL_AT"]))


def _ctrl_c_at_exit():
    import time

    if os.path.basename(sys.argv[0]) != "quorlix":
        return  # a process that the command started (the sign-in's browser), not the command
    sys.stderr.write("[test] a Ctrl-C as the interpreter finalises\n")
    sys.stderr.flush()
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.5)


if os.environ.get("QUORLIX_TEST_SIGNAL_AT_EXIT"):
    import threading

    threading._register_atexit(_ctrl_c_at_exit)

