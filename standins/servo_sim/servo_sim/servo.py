"""Simulated Feetech and Dynamixel servos behind a pseudo-terminal.

A `ServoBusSimulator` owns one pseudo-terminal: programs open its device path like the serial
port of a real bus and exchange real packets with it. The simulated motors answer pings and
register reads and writes (also broadcast pings and synchronised reads and writes) by the wire
protocol of their family, only at the line rate they are set to, as real motors do. The packet
code here is written independently of the C++ bus code, so that each checks the other.

Motion: a follower's motors move toward the goal position written to them (at a bounded speed,
while torque is on); a leader's motors follow a script of time, as if moved by hand.
"""

from __future__ import annotations

import collections
import math
import os
import select
import threading
import time
import tty
from collections.abc import Callable, Iterable

from ._tty import tty_baudrate
from .realtime import raise_this_thread

BROADCAST_ID = 0xFE
PING, READ, WRITE, SYNC_READ, SYNC_WRITE = 0x01, 0x02, 0x03, 0x82, 0x83
CENTER = 2048  # raw position of a joint in the middle of its range (4096 steps per turn)

# A script gives, for the seconds since the simulator started, raw positions by motor id (ids
# missing from the result hold their position).
Script = Callable[[float], dict[int, float]]

FAULTS = (None, "silent", "garbage", "bad_checksum", "short")


class _Family:
    """The registers of a motor family that the simulation gives meaning to, and their values on a
    new motor as it leaves the factory."""

    def __init__(self, *, model, id_, baud, torque, goal, present, pos_size, homing, homing_size,
                 baud_codes, defaults):
        self.model, self.id, self.baud = model, id_, baud
        self.torque, self.goal, self.present, self.pos_size = torque, goal, present, pos_size
        self.homing, self.homing_size = homing, homing_size
        self.baud_codes = baud_codes
        # (address, size, value) of the other registers a new motor holds.
        self.defaults = defaults


# Feetech STS series (STS3215 of the SO-100 and SO-101 arms). Positions and the homing offset are
# stored as sign and magnitude (sign in bit 15 and bit 11); the firmware reports
# Present_Position = actual position - Homing_Offset.
FEETECH = _Family(
    model=3, id_=5, baud=6, torque=40, goal=42, present=56, pos_size=2, homing=31, homing_size=2,
    baud_codes=(1_000_000, 500_000, 250_000, 128_000, 115_200, 76_800, 57_600, 38_400),
    defaults=(
        (0, 1, 3), (1, 1, 10),  # firmware 3.10
        (7, 1, 0),  # return delay
        (9, 2, 0), (11, 2, 4095),  # min and max position limits
        (33, 1, 0),  # operating mode: position
        (55, 1, 1),  # lock
    ),
)
# Dynamixel X series (XL330 and XL430 of the Koch arms). Positions and the homing offset are two's
# complement numbers of 4 bytes; the firmware reports Present_Position = actual position + Homing_Offset.
DYNAMIXEL = _Family(
    model=0, id_=7, baud=8, torque=64, goal=116, present=132, pos_size=4, homing=20, homing_size=4,
    baud_codes=(9_600, 57_600, 115_200, 1_000_000, 2_000_000, 3_000_000, 4_000_000, 4_500_000),
    defaults=(
        (6, 1, 52),  # firmware
        (9, 1, 250),  # return delay (2 us units)
        (10, 1, 0),  # drive mode: normal direction
        (11, 1, 3),  # operating mode: position
        (48, 4, 4095), (52, 4, 0),  # max and min position limits
    ),
)
FAMILIES = {"feetech": FEETECH, "dynamixel": DYNAMIXEL}

# Model numbers of the arms' motors as the motors report them, by protocol and role: SO-100 and
# SO-101 arms have STS3215 motors (777) throughout; a Koch v1.1 follower has XL430-W250 (1060) at
# ids 1 and 2 and XL330-M288 (1200) further out, a Koch v1.1 leader XL330-M077 (1190) throughout.
STS3215, XL430_W250, XL330_M288, XL330_M077 = 777, 1060, 1200, 1190


def arm_model_numbers(protocol: str, role: str, ids: Iterable[int]) -> dict[int, int]:
    """Model number by motor id of the simulated arm of this protocol and role."""
    if protocol == "feetech":
        return dict.fromkeys(ids, STS3215)
    if role == "leader":
        return dict.fromkeys(ids, XL330_M077)
    return {i: XL430_W250 if i in (1, 2) else XL330_M288 for i in ids}


# --- wire formats ---------------------------------------------------------------------------


def feetech_checksum(body: bytes) -> int:
    return ~sum(body) & 0xFF


def _crc_table() -> list[int]:
    table = []
    for i in range(256):
        c = i << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x8005) if c & 0x8000 else (c << 1)
        table.append(c & 0xFFFF)
    return table


_CRC_TABLE = _crc_table()


def dynamixel_crc(data: bytes) -> int:
    crc = 0
    for b in data:
        crc = ((crc << 8) ^ _CRC_TABLE[((crc >> 8) ^ b) & 0xFF]) & 0xFFFF
    return crc


def _stuff(body: bytes) -> bytes:
    out = bytearray()
    for b in body:
        out.append(b)
        if b == 0xFD and out[-3:-1] == b"\xff\xff" and len(out) >= 3:
            out.append(0xFD)
    return bytes(out)


def _unstuff(body: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(body):
        out.append(body[i])
        if body[i] == 0xFD and out[-3:-1] == b"\xff\xff" and i + 1 < len(body) and body[i + 1] == 0xFD:
            i += 1
        i += 1
    return bytes(out)


class _FeetechWire:
    addr_size = 1

    @staticmethod
    def take_instruction(buf: bytearray) -> tuple[int, int, bytes] | None:
        """Removes the next complete instruction packet from buf; None when more bytes are needed."""
        while True:
            start = buf.find(b"\xff\xff")
            if start < 0:
                del buf[: max(0, len(buf) - 1)]
                return None
            del buf[:start]
            if len(buf) < 4:
                return None
            if buf[2] == 0xFF or buf[3] < 2:
                del buf[:1]
                continue
            total = 4 + buf[3]
            if len(buf) < total:
                return None
            packet = bytes(buf[:total])
            del buf[:total]
            if feetech_checksum(packet[2:-1]) != packet[-1]:
                continue  # a motor ignores a corrupted instruction
            return packet[2], packet[4], packet[5:-1]

    @staticmethod
    def status(motor_id: int, error: int, params: bytes) -> bytes:
        body = bytes([motor_id, len(params) + 2, error]) + params
        return b"\xff\xff" + body + bytes([feetech_checksum(body)])


class _DynamixelWire:
    addr_size = 2

    @staticmethod
    def take_instruction(buf: bytearray) -> tuple[int, int, bytes] | None:
        while True:
            start = buf.find(b"\xff\xff\xfd\x00")
            if start < 0:
                del buf[: max(0, len(buf) - 3)]
                return None
            del buf[:start]
            if len(buf) < 7:
                return None
            length = buf[5] | buf[6] << 8
            if length < 3 or length > 1024:
                del buf[:1]
                continue
            total = 7 + length
            if len(buf) < total:
                return None
            packet = bytes(buf[:total])
            del buf[:total]
            if dynamixel_crc(packet[:-2]) != (packet[-2] | packet[-1] << 8):
                continue
            body = _unstuff(packet[7:-2])
            if body[0] == 0x55:
                continue  # a status packet, not addressed to motors
            return packet[4], body[0], body[1:]

    @staticmethod
    def status(motor_id: int, error: int, params: bytes) -> bytes:
        body = _stuff(bytes([0x55, error]) + params)
        length = len(body) + 2
        head = bytes([0xFF, 0xFF, 0xFD, 0x00, motor_id, length & 0xFF, length >> 8]) + body
        crc = dynamixel_crc(head)
        return head + bytes([crc & 0xFF, crc >> 8])


# --- motors ---------------------------------------------------------------------------------


def _to_signed(raw: int, size: int, sign_bit: int | None) -> int:
    """A register's raw value as a number: sign and magnitude (Feetech, sign in `sign_bit`) or
    two's complement (`sign_bit` None)."""
    if sign_bit is not None:
        return -(raw & ((1 << sign_bit) - 1)) if raw & (1 << sign_bit) else raw
    bits = 8 * size
    return raw - (1 << bits) if raw & (1 << (bits - 1)) else raw


def _from_signed(value: int, size: int, sign_bit: int | None) -> int:
    if sign_bit is not None:
        magnitude = min(abs(value), (1 << sign_bit) - 1)
        return (1 << sign_bit) | magnitude if value < 0 else magnitude
    return value % (1 << (8 * size))


class SimMotor:
    """One simulated motor: a register memory and an actual position that moves with time.

    The position reported in Present_Position and the one asked in Goal_Position are the actual
    position shifted by the Homing_Offset register, as the motor firmware of the family does.
    """

    MEMORY_SIZE = 1024

    def __init__(self, motor_id: int, family: _Family, model_number: int, baudrate: int, position: float):
        self.id = motor_id
        self.family = family
        self.memory = bytearray(self.MEMORY_SIZE)
        self._position = float(position)  # actual position, in steps
        self._updated = time.monotonic()
        for address, size, value in family.defaults:
            self._put(address, size, value)
        self._put(family.model, 2, model_number)
        self._put(family.id, 1, motor_id)
        if baudrate in family.baud_codes:
            self._put(family.baud, 1, family.baud_codes.index(baudrate))
        self._put(family.goal, family.pos_size, round(position))
        self._update_present()

    def _put(self, address: int, size: int, value: int) -> None:
        self.memory[address : address + size] = (value % (1 << (8 * size))).to_bytes(size, "little")

    def _get(self, address: int, size: int) -> int:
        return int.from_bytes(self.memory[address : address + size], "little")

    @property
    def _feetech(self) -> bool:
        return self.family is FEETECH

    @property
    def model_number(self) -> int:
        return self._get(self.family.model, 2)

    @property
    def torque(self) -> bool:
        return bool(self.memory[self.family.torque])

    @property
    def homing_offset(self) -> int:
        f = self.family
        return _to_signed(self._get(f.homing, f.homing_size), f.homing_size, 11 if self._feetech else None)

    def _reported(self, actual: float) -> float:
        """The position the firmware reports for an actual position."""
        return actual - self.homing_offset if self._feetech else actual + self.homing_offset

    @property
    def goal(self) -> int:
        """Goal_Position as written (in reported coordinates)."""
        f = self.family
        return _to_signed(self._get(f.goal, f.pos_size), f.pos_size, 15 if self._feetech else None)

    def goal_actual(self) -> float:
        """The actual position that Goal_Position asks for."""
        return self.goal + self.homing_offset if self._feetech else self.goal - self.homing_offset

    def position(self) -> float:
        """Actual position, in steps."""
        return self._position

    def set_position(self, value: float) -> None:
        self._position = float(value)

    def follow_goal(self, now: float, speed: float) -> None:
        dt = now - self._updated
        self._updated = now
        if not self.torque:
            return
        step = speed * dt
        delta = self.goal_actual() - self._position
        self._position += max(-step, min(step, delta))

    def _update_present(self) -> None:
        f = self.family
        self._put(f.present, f.pos_size,
                  _from_signed(round(self._reported(self._position)), f.pos_size, 15 if self._feetech else None))

    def read(self, address: int, size: int) -> bytes | None:
        if address < 0 or size < 0 or address + size > self.MEMORY_SIZE:
            return None
        self._update_present()
        return bytes(self.memory[address : address + size])

    def write(self, address: int, data: bytes) -> bool:
        if address < 0 or address + len(data) > self.MEMORY_SIZE:
            return False
        f = self.family
        read_only = {*range(f.present, f.present + f.pos_size), *range(f.model, f.model + 2)}
        for i, b in enumerate(data):
            if address + i not in read_only:
                self.memory[address + i] = b
        return True


def sine_script(amplitude: float = 400.0, period: float = 2.0, ids: Iterable[int] | None = None) -> Script:
    """A hand moving every joint back and forth around the middle of its range."""
    chosen = None if ids is None else set(ids)

    def script(t: float) -> dict[int, float]:
        return {
            i: CENTER + amplitude * math.sin(2 * math.pi * t / period + 0.7 * i)
            for i in range(0, 253)
            if chosen is None or i in chosen
        }

    return script


def still_script() -> Script:
    """A hand that does not move the arm."""
    return lambda t: {}


# --- the bus --------------------------------------------------------------------------------


class ServoBusSimulator:
    """Motors of one family on one pseudo-terminal (one per simulated arm)."""

    def __init__(
        self,
        protocol: str,
        ids: Iterable[int] = range(1, 7),
        *,
        baudrate: int = 1_000_000,
        role: str = "follower",
        script: Script | None = None,
        speed: float = 4096.0,
        model_number: int | dict[int, int] | None = None,
    ):
        if protocol == "feetech":
            self._wire = _FeetechWire
        elif protocol == "dynamixel":
            self._wire = _DynamixelWire
        else:
            raise ValueError(f"unknown servo protocol {protocol!r} (expected 'feetech' or 'dynamixel')")
        if role not in ("follower", "leader"):
            raise ValueError(f"role must be 'follower' or 'leader', got {role!r}")
        ids = list(ids)
        if not ids or len(set(ids)) != len(ids) or not all(0 <= i <= 252 for i in ids):
            raise ValueError(f"motor ids must be distinct numbers from 0 to 252, got {ids}")
        self.protocol = protocol
        self.role = role
        self.baudrate = baudrate
        self.speed = speed
        self.script = script if script is not None else (sine_script() if role == "leader" else None)
        if model_number is None:
            models = arm_model_numbers(protocol, role, ids)
        elif isinstance(model_number, int):
            models = dict.fromkeys(ids, model_number)
        else:
            models = {i: model_number.get(i, 0) for i in ids}
        family = FAMILIES[protocol]
        self.motors = {i: SimMotor(i, family, models[i], baudrate, CENTER) for i in sorted(ids)}
        # Reply fault injected on every answer: None, "silent", "garbage", "bad_checksum", "short".
        self.fault: str | None = None
        # Instructions received at the bus's rate, by instruction code (PING, READ, ... SYNC_WRITE):
        # a controller's step rate shows in its SYNC_WRITEs of goal positions.
        self.instruction_counts: collections.Counter[int] = collections.Counter()
        self.sync_write_times: collections.deque[float] = collections.deque(maxlen=1_000_000)  # monotonic
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._master = self._slave = -1
        self._device = ""
        self._started = time.monotonic()

    # --- life cycle ---

    @property
    def device(self) -> str:
        if not self._device:
            raise RuntimeError("the simulator is not started")
        return self._device

    def start(self) -> ServoBusSimulator:
        if self._thread is not None:
            raise RuntimeError("the simulator is already running")
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)  # kept open, so the bus survives programs closing the port
        self._device = os.ttyname(self._slave)
        self._started = time.monotonic()
        self._stop.clear()
        serving = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(serving,), name=f"servo-sim {self._device}",
                                        daemon=True)
        self._thread.start()
        serving.wait(5.0)  # the motors answer from here on, at the thread's final priority
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        self._stop.set()
        self._thread.join(timeout=2.0)
        self._thread = None
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self._master = self._slave = -1

    def __enter__(self) -> ServoBusSimulator:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # --- state seen from outside ---

    def positions(self) -> dict[int, int]:
        """Current raw positions by motor id."""
        with self._lock:
            self._advance()
            return {i: round(m.position()) for i, m in self.motors.items()}

    def goals(self) -> dict[int, int]:
        with self._lock:
            return {i: m.goal for i, m in self.motors.items()}

    def torque(self) -> dict[int, bool]:
        with self._lock:
            return {i: m.torque for i, m in self.motors.items()}

    def set_position(self, motor_id: int, value: float) -> None:
        """Put a joint somewhere (as a hand would)."""
        with self._lock:
            self.motors[motor_id].set_position(value)

    def write_register(self, motor_id: int, address: int, size: int, value: int) -> None:
        """Set a register as its raw value (for example an arm calibrated earlier)."""
        with self._lock:
            self.motors[motor_id].write(address, (value % (1 << (8 * size))).to_bytes(size, "little"))

    # --- serving ---

    def _advance(self) -> None:
        now = time.monotonic()
        if self.role == "leader":
            targets = self.script(now - self._started) if self.script else {}
            for i, value in targets.items():
                if i in self.motors:
                    self.motors[i].set_position(value)
        else:
            for m in self.motors.values():
                m.follow_goal(now, self.speed)

    def _serve(self, serving: threading.Event) -> None:
        # Motors answer within microseconds, and a controller gives up on an answer after a few
        # milliseconds: this thread alone runs at real-time priority where the system allows it,
        # so that a busy machine does not starve it (see servo_sim.realtime).
        raise_this_thread()
        serving.set()
        buf = bytearray()
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self._master], [], [], 0.05)
                if not ready:
                    continue
                data = os.read(self._master, 4096)
            except OSError:
                return
            if not data:
                continue
            buf += data
            while (packet := self._wire.take_instruction(buf)) is not None:
                try:
                    rate = tty_baudrate(self._master)
                except OSError:
                    return
                if rate != self.baudrate:
                    continue  # at another line rate the motors only see noise
                with self._lock:
                    replies = self._handle(*packet)
                for reply in replies:
                    self._send(self._apply_fault(reply))

    def _send(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            try:
                n = os.write(self._master, view)
            except BlockingIOError:
                select.select([], [self._master], [], 0.05)
                continue
            except OSError:
                return
            view = view[n:]

    def _apply_fault(self, reply: bytes) -> bytes:
        if self.fault is None:
            return reply
        if self.fault == "silent":
            return b""
        if self.fault == "garbage":
            return bytes((0x5A + 37 * i) & 0x7F for i in range(len(reply)))
        if self.fault == "bad_checksum":
            return reply[:-1] + bytes([reply[-1] ^ 0xFF])
        if self.fault == "short":
            return reply[: len(reply) // 2]
        raise ValueError(f"unknown fault {self.fault!r}; choose one of {FAULTS}")

    def _handle(self, motor_id: int, instr: int, params: bytes) -> list[bytes]:
        self.instruction_counts[instr] += 1
        if instr == SYNC_WRITE:
            self.sync_write_times.append(time.monotonic())
        self._advance()
        a = self._wire.addr_size
        status = self._wire.status
        if instr == PING:
            targets = sorted(self.motors) if motor_id == BROADCAST_ID else [motor_id]
            out = []
            for i in targets:
                if i in self.motors:
                    out.append(status(i, 0, self._ping_params(self.motors[i])))
            return out
        if instr == READ:
            if motor_id not in self.motors or len(params) != 2 * a:
                return []
            address = int.from_bytes(params[:a], "little")
            size = int.from_bytes(params[a:], "little")
            data = self.motors[motor_id].read(address, size)
            if data is None:
                return [status(motor_id, self._range_error(), b"")]
            return [status(motor_id, 0, data)]
        if instr == WRITE:
            if len(params) <= a:
                return []
            address = int.from_bytes(params[:a], "little")
            targets = list(self.motors.values()) if motor_id == BROADCAST_ID else [self.motors.get(motor_id)]
            ok = all(m.write(address, params[a:]) for m in targets if m is not None)
            if motor_id == BROADCAST_ID or motor_id not in self.motors:
                return []
            return [status(motor_id, 0 if ok else self._range_error(), b"")]
        if instr == SYNC_READ:
            if len(params) < 2 * a:
                return []
            address = int.from_bytes(params[:a], "little")
            size = int.from_bytes(params[a : 2 * a], "little")
            out = []
            for i in params[2 * a :]:
                if i in self.motors:
                    data = self.motors[i].read(address, size)
                    out.append(status(i, 0, data) if data is not None else status(i, self._range_error(), b""))
            return out
        if instr == SYNC_WRITE:
            if len(params) < 2 * a:
                return []
            address = int.from_bytes(params[:a], "little")
            size = int.from_bytes(params[a : 2 * a], "little")
            blocks = params[2 * a :]
            for k in range(0, len(blocks) - size, size + 1):
                m = self.motors.get(blocks[k])
                if m is not None:
                    m.write(address, blocks[k + 1 : k + 1 + size])
            return []
        if self.protocol == "dynamixel" and motor_id in self.motors:
            return [status(motor_id, 0x02, b"")]  # instruction error
        return []

    def _ping_params(self, motor: SimMotor) -> bytes:
        if self.protocol == "dynamixel":
            return bytes(motor.memory[0:2]) + bytes([motor.memory[6]])
        return b""

    def _range_error(self) -> int:
        return 0x04 if self.protocol == "dynamixel" else 0x10  # data range / angle limit


def parse_arm(text: str) -> tuple[str, list[int], int]:
    """'feetech:6' or 'dynamixel:6@57600' -> (protocol, ids 1..n, baud rate)."""
    head, _, baud = text.partition("@")
    protocol, sep, count = head.partition(":")
    if not sep or protocol not in ("feetech", "dynamixel"):
        raise ValueError(f"arm must be given as feetech:N or dynamixel:N (optionally @BAUD), got {text!r}")
    try:
        n = int(count)
        rate = int(baud) if baud else 1_000_000
    except ValueError:
        raise ValueError(f"bad motor count or baud rate in {text!r}") from None
    if not 1 <= n <= 252 or rate <= 0:
        raise ValueError(f"motor count must be 1 to 252 and the baud rate positive in {text!r}")
    return protocol, list(range(1, n + 1)), rate
