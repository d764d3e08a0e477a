"""The servo-bus simulator's motors as they leave the factory: the registers a new motor holds,
the model numbers of the arm models, the homing offset applied to the reported and the asked
position as the firmware does, and the line rate read back from the pseudo-terminal. Read and
written through the LeRobot stand-in's buses (real packets on a real pseudo-terminal)."""

import json
import os
import signal
import subprocess
import sys
import termios
import time
import tty

import pytest

pytest.importorskip("lerobot._native", reason="the LeRobot stand-in is not installed")
from lerobot.motors.dynamixel import DynamixelMotorsBus  # noqa: E402
from lerobot.motors.feetech import FeetechMotorsBus  # noqa: E402
from servo_sim import ServoBusSimulator, arm_model_numbers  # noqa: E402
from servo_sim._tty import tty_baudrate  # noqa: E402

BUSES = {"feetech": FeetechMotorsBus, "dynamixel": DynamixelMotorsBus}
# Register (address, size) by protocol: model number, homing offset, min and max position limits,
# goal and present position.
REG = {
    "feetech": {"model": (3, 2), "homing": (31, 2), "min": (9, 2), "max": (11, 2), "goal": (42, 2), "present": (56, 2)},
    "dynamixel": {"model": (0, 2), "homing": (20, 4), "min": (52, 4), "max": (48, 4), "goal": (116, 4),
                  "present": (132, 4), "drive_mode": (10, 1)},
}


def open_bus(sim):
    bus = BUSES[sim.protocol](sim.device, {})
    bus._connect(handshake=False)
    bus.set_baudrate(sim.baudrate)
    return bus


def read(bus, protocol, name, motor_id):
    return bus._read(*REG[protocol][name], motor_id)[0]


@pytest.mark.parametrize(
    "protocol,role,models",
    [
        ("feetech", "follower", [777] * 6),  # SO-100/SO-101: STS3215
        ("feetech", "leader", [777] * 6),
        ("dynamixel", "follower", [1060, 1060, 1200, 1200, 1200, 1200]),  # Koch v1.1: XL430-W250, XL330-M288
        ("dynamixel", "leader", [1190] * 6),  # Koch v1.1 leader: XL330-M077
    ],
)
def test_new_motors_of_each_arm_model(protocol, role, models):
    assert list(arm_model_numbers(protocol, role, range(1, 7)).values()) == models
    with ServoBusSimulator(protocol, range(1, 7), role=role, script=lambda t: {}) as sim:
        bus = open_bus(sim)
        try:
            for motor_id, model in zip(range(1, 7), models):
                assert read(bus, protocol, "model", motor_id) == model
                assert read(bus, protocol, "homing", motor_id) == 0
                assert (read(bus, protocol, "min", motor_id), read(bus, protocol, "max", motor_id)) == (0, 4095)
                assert read(bus, protocol, "present", motor_id) == 2048
            if protocol == "dynamixel":
                assert read(bus, protocol, "drive_mode", 1) == 0
                # The ping's reply carries the model number too.
                assert int.from_bytes(bus.ping(3)[:2], "little") == models[2]
        finally:
            bus.port_handler.closePort()


@pytest.mark.parametrize(
    "protocol,offset,raw_offset,reported",
    [
        # Feetech: Present_Position = actual - Homing_Offset; the offset in sign-magnitude, bit 11.
        ("feetech", 100, 100, 1948),
        ("feetech", -100, 0x800 | 100, 2148),
        # Dynamixel: Present_Position = actual + Homing_Offset; two's complement.
        ("dynamixel", 100, 100, 2148),
        ("dynamixel", -100, (1 << 32) - 100, 1948),
    ],
)
def test_homing_offset_shifts_the_reported_and_the_asked_position(protocol, offset, raw_offset, reported):
    with ServoBusSimulator(protocol, [1], speed=400_000) as sim:
        bus = open_bus(sim)
        try:
            bus._write(*REG[protocol]["homing"], 1, raw_offset)
            assert sim.motors[1].homing_offset == offset
            assert read(bus, protocol, "present", 1) == reported
            assert sim.positions()[1] == 2048  # the arm itself did not move
            # A goal is asked in reported coordinates: the motor goes to the actual position that
            # reads as the goal.
            bus._write(*REG[protocol]["goal"], 1, reported + 500)
            bus._write(64 if protocol == "dynamixel" else 40, 1, 1, 1)  # torque on
            deadline = time.monotonic() + 5  # the move takes about 1 ms at this speed
            while read(bus, protocol, "present", 1) != reported + 500 and time.monotonic() < deadline:
                time.sleep(0.001)
            assert read(bus, protocol, "present", 1) == reported + 500
            assert sim.positions()[1] == 2548
        finally:
            bus.port_handler.closePort()


def test_model_number_and_present_position_are_read_only():
    with ServoBusSimulator("feetech", [1]) as sim:
        bus = open_bus(sim)
        try:
            bus._write(3, 2, 1, 1234)
            bus._write(56, 2, 1, 10)
            assert read(bus, "feetech", "model", 1) == 777
            assert read(bus, "feetech", "present", 1) == 2048
        finally:
            bus.port_handler.closePort()


def test_line_rate_of_a_pseudo_terminal_as_its_client_set_it():
    """The simulator reads the rate its client set on the slave side, also rates without a
    B-constant (termios2)."""
    master, slave = os.openpty()
    try:
        tty.setraw(slave)
        for rate in (1_000_000, 57_600):
            attrs = termios.tcgetattr(slave)
            attrs[4] = attrs[5] = getattr(termios, f"B{rate}")
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            assert tty_baudrate(master) == rate
        with ServoBusSimulator("feetech", [1], baudrate=250_000) as sim:
            bus = open_bus(sim)  # the stand-in sets 250000 through termios2
            try:
                assert read(bus, "feetech", "model", 1) == 777
            finally:
                bus.port_handler.closePort()
    finally:
        os.close(master)
        os.close(slave)
    with open(os.devnull, "rb") as not_a_terminal, pytest.raises(OSError):
        tty_baudrate(not_a_terminal.fileno())


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_the_simulator_ends_promptly_on_a_signal(sig):
    # Started as a shell starts a background job: with SIGINT ignored.
    proc = subprocess.Popen(
        [sys.executable, "-u", "-m", "servo_sim", "--follower", "feetech:2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
    )
    try:
        for line in proc.stdout:
            if line.strip() == "ready":
                break
        proc.send_signal(sig)
        assert proc.wait(timeout=3) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def scheduling(tid):
    """(policy, priority) of a thread, the reset-on-fork flag left out."""
    return os.sched_getscheduler(tid) & ~os.SCHED_RESET_ON_FORK, os.sched_getparam(tid).sched_priority


FIFO_20, NORMAL = (os.SCHED_FIFO, 20), (os.SCHED_OTHER, 0)


@pytest.mark.skipif(os.geteuid() != 0, reason="real-time priority is granted to root here")
def test_simulated_motors_answer_from_a_real_time_thread():
    """Each simulator's serving thread runs at SCHED_FIFO 20, above a control loop at real-time
    priority (10) that waits on it; nothing else of the process changes: in a test process and
    in `python -m servo_sim`."""
    import threading

    with ServoBusSimulator("feetech", [1]) as sim:
        bus = open_bus(sim)  # served once: the thread has set itself up
        try:
            assert read(bus, "feetech", "model", 1) == 777
        finally:
            bus.port_handler.closePort()
        [serving] = [t for t in threading.enumerate() if t.name == f"servo-sim {sim.device}"]
        assert scheduling(serving.native_id) == FIFO_20
        assert scheduling(threading.get_native_id()) == NORMAL

    proc = subprocess.Popen([sys.executable, "-u", "-m", "servo_sim", "--follower", "feetech:2", "--leader", "feetech:2"],
                            stdout=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            if line.strip() == "ready":
                break
        tasks = [int(t) for t in os.listdir(f"/proc/{proc.pid}/task")]
        policies = sorted(scheduling(t) for t in tasks)
        assert policies.count(FIFO_20) == 2 and set(policies) == {NORMAL, FIFO_20}, policies
    finally:
        proc.terminate()
        proc.wait(10)


PRIORITY_CHILD = """
import json, os, resource, threading
from servo_sim.realtime import raise_this_thread
for limit in (resource.RLIMIT_RTPRIO, resource.RLIMIT_NICE):
    resource.setrlimit(limit, (0, 0))
os.setuid(65534)  # an ordinary user without CAP_SYS_NICE, allowed neither real-time nor a lower nice level
out = {}
def serve():
    out["got"] = raise_this_thread()
    out["thread"] = [os.sched_getscheduler(0) & ~os.SCHED_RESET_ON_FORK, os.sched_getparam(0).sched_priority,
                     os.getpriority(os.PRIO_PROCESS, 0)]
t = threading.Thread(target=serve)
t.start()
t.join()
print(json.dumps(out))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the check as an ordinary user")
def test_where_no_priority_may_be_raised_the_thread_runs_on_as_it_was():
    child = subprocess.run([sys.executable, "-c", PRIORITY_CHILD], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {"got": "unchanged", "thread": [os.SCHED_OTHER, 0, 0]}
