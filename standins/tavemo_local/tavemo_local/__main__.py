"""Run the local backend: python -m tavemo_local --http-port P --flight-port Q [--data-dir D]."""

from __future__ import annotations

import argparse
import signal
import sys
import time

from .backend import LocalBackend


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port out of range 0-65535: {value}")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tavemo_local",
        description="Local stand-in of the Tavemo backend: HTTP API, WebRTC signalling and Arrow Flight uploads.",
    )
    parser.add_argument("--http-port", type=_port, required=True, help="HTTP API port (0: any free port)")
    parser.add_argument("--flight-port", type=_port, required=True, help="Arrow Flight port (0: any free port)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--user", default="operator", help="user name given out by the sign-in page")
    parser.add_argument(
        "--data-dir",
        help="keep the received datasets as files in this directory (layout: see tavemo_local.datasets)",
    )
    args = parser.parse_args(argv)

    # The handler only notes the signal: it runs in the main thread between two of its steps,
    # where that thread may hold a lock (an Event's, while waiting on it), and taking such a lock
    # there would never return.
    stopping: list[int] = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, _frame: stopping.append(signum))
    try:
        backend = LocalBackend(args.host, args.http_port, args.flight_port, args.user, args.data_dir).start()
    except OSError as exc:
        print(f"error: cannot start the local backend: {exc}", file=sys.stderr)
        return 1
    try:
        print(f"HTTP API: {backend.http_url}", flush=True)
        print(f"Flight: {backend.flight_url}", flush=True)
        print(f"Sign-in user: {args.user}", flush=True)
        print(f"Operator page: {backend.http_url}/tavemo", flush=True)
        if backend.data_dir is not None:
            print(f"Datasets: {backend.data_dir.resolve()}", flush=True)
        print("Serving; press Ctrl-C to stop.", flush=True)
        while not stopping:
            time.sleep(0.1)  # a signal cuts the sleep short only to run its handler
    finally:
        written = backend.stop()
    for path in written:
        print(f"Kept unfinished recording: {path}", flush=True)
    print("Stopped.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
