"""Start simulated arms on pseudo-terminals and print their device paths.

    python -m servo_sim --follower feetech:6 --leader feetech:6 [--camera demo.avi]

Each arm is PROTOCOL:COUNT[@BAUD] (ids 1..COUNT, 1000000 baud by default); its motors are those
of the arm model: "feetech" is an SO-100/SO-101 arm (STS3215 motors), "dynamixel" a Koch v1.1
follower or leader. One line per device
is printed ("follower /dev/pts/N", "leader /dev/pts/M", "camera PATH"), then "ready"; the
simulator runs until interrupted (Ctrl-C or SIGTERM).
"""

from __future__ import annotations

import argparse
import signal
import sys
import time

from .servo import ServoBusSimulator, parse_arm


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m servo_sim", description=__doc__.splitlines()[0])
    parser.add_argument("--follower", action="append", default=[], metavar="PROTOCOL:COUNT[@BAUD]",
                        help="a follower arm whose motors move to the goals written to them")
    parser.add_argument("--leader", action="append", default=[], metavar="PROTOCOL:COUNT[@BAUD]",
                        help="a leader arm whose joints move on a script, as if moved by hand")
    parser.add_argument("--leader-still", action="store_true", help="leave the leader arms still")
    parser.add_argument("--camera", metavar="PATH", help="write a synthetic 640x480 @30 video to PATH")
    args = parser.parse_args(argv)
    if not args.follower and not args.leader:
        parser.error("give at least one --follower or --leader")

    sims: list[tuple[str, ServoBusSimulator]] = []
    try:
        for role, texts in (("follower", args.follower), ("leader", args.leader)):
            for text in texts:
                protocol, ids, baud = parse_arm(text)
                script = (lambda t: {}) if role == "leader" and args.leader_still else None
                sims.append((role, ServoBusSimulator(protocol, ids, baudrate=baud, role=role, script=script)))
    except ValueError as exc:
        parser.error(str(exc))

    # SIGINT and SIGTERM end the simulator. SIGINT gets its handler explicitly: a program started in
    # the background by a shell (as demo.sh starts it) inherits SIGINT ignored, and Python then
    # leaves it ignored, so Ctrl-C or `kill -INT` would not reach it. The handler only notes the
    # signal: it runs in the main thread between two of its steps, where that thread may hold a
    # lock (an Event's, while waiting on it), and taking such a lock there would never return.
    stopping: list[int] = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, _frame: stopping.append(signum))
    try:
        for role, sim in sims:
            sim.start()
            print(f"{role} {sim.device}", flush=True)
        if args.camera:
            from .camera import write_synthetic_video

            print(f"camera {write_synthetic_video(args.camera)}", flush=True)
        print("ready", flush=True)
        while not stopping:
            time.sleep(0.1)  # a signal cuts the sleep short only to run its handler
    except KeyboardInterrupt:
        pass
    finally:
        for _, sim in sims:
            sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
