"""Timing of the hardware layer: precise_sleep accuracy and servo-bus round trips on the simulator.

    .venv/bin/python bench/bench_hardware_timing.py

Goal: precise_sleep ends well under 0.1 ms after its deadline; a sync read of six motors over a
pseudo-terminal stays far below a 120 Hz control period (8.3 ms).
"""

import statistics
import time

from lerobot.motors.arm_joints import arm_motors
from lerobot.motors.feetech import FeetechMotorsBus
from lerobot.utils.robot_utils import precise_sleep
from servo_sim import ServoBusSimulator


def percentiles(values):
    values = sorted(values)
    return {
        "p50": values[len(values) // 2],
        "p99": values[int(len(values) * 0.99)],
        "max": values[-1],
    }


def bench_precise_sleep():
    for seconds in (0.0001, 0.001, 1 / 120):
        late = []
        for _ in range(300 if seconds < 0.005 else 120):
            start = time.perf_counter()
            precise_sleep(seconds)
            late.append((time.perf_counter() - start - seconds) * 1e6)
        p = percentiles(late)
        print(f"precise_sleep({seconds * 1e3:.3f} ms): lateness p50 {p['p50']:.1f} us, p99 {p['p99']:.1f} us, "
              f"max {p['max']:.1f} us")


def bench_bus():
    with ServoBusSimulator("feetech", range(1, 7)) as sim:
        bus = FeetechMotorsBus(sim.device, arm_motors(dict.fromkeys(
            ["shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"], "sts3215")))
        bus.connect()
        try:
            times = []
            for _ in range(500):
                start = time.perf_counter()
                bus.sync_read("Present_Position")
                times.append((time.perf_counter() - start) * 1e3)
            p = percentiles(times)
            print(f"sync_read of 6 motors (in-process simulator): p50 {p['p50']:.3f} ms, p99 {p['p99']:.3f} ms, "
                  f"max {p['max']:.3f} ms, mean {statistics.mean(times):.3f} ms")
        finally:
            bus.disconnect()


if __name__ == "__main__":
    bench_precise_sleep()
    bench_bus()
