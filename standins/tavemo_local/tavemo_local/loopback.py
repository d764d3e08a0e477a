"""Run a Python program with the WebRTC ICE host addresses extended by 127.0.0.1.

    python -m tavemo_local.loopback quorlix capture
    python -m tavemo_local.loopback -m some.module args...

The ICE library (aioice) leaves the loopback address out of a peer's host candidates. With the
local backend, robot and browser run on one machine, and in a network namespace that has only
loopback there is no other address at all, so the robot side would offer no candidate. This
adds 127.0.0.1 to the addresses the library gathers (the others stay) and then runs the
console command (an installed entry point) or module given, in this process.
"""

from __future__ import annotations

import runpy
import sys
from importlib.metadata import entry_points

LOOPBACK = "127.0.0.1"


def add_loopback_to_ice() -> None:
    import aioice.ice

    original = aioice.ice.get_host_addresses
    if getattr(original, "adds_loopback", False):
        return

    def get_host_addresses(use_ipv4: bool, use_ipv6: bool) -> list[str]:
        found = list(original(use_ipv4, use_ipv6))
        if use_ipv4 and LOOPBACK not in found:
            found.append(LOOPBACK)
        return found

    get_host_addresses.adds_loopback = True
    aioice.ice.get_host_addresses = get_host_addresses


def main(argv: list[str]) -> int:
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    add_loopback_to_ice()
    if argv[0] == "-m":
        if len(argv) < 2:
            print("error: -m needs a module name", file=sys.stderr)
            return 2
        sys.argv = argv[1:]
        runpy.run_module(argv[1], run_name="__main__", alter_sys=True)
        return 0
    found = entry_points(group="console_scripts", name=argv[0])
    if not found:
        print(f"error: no installed command {argv[0]!r}", file=sys.stderr)
        return 2
    sys.argv = argv
    result = next(iter(found)).load()()
    return result if isinstance(result, int) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
