"""A bus of serial servo motors addressed by name.

The packet protocols live in `lerobot._native` (C++). This layer names the motors and the
registers of a motor family, opens and closes the port and turns raw register values into
signed numbers where the register holds one.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import ClassVar

from lerobot._native import BusError, PacketBus, PortHandler
from lerobot.utils.errors import DeviceAlreadyConnectedError, DeviceNotConnectedError

logger = logging.getLogger(__name__)


@dataclass(frozen=True)
class Motor:
    id: int
    model: str


@dataclass(frozen=True)
class Register:
    address: int
    size: int
    # How negative numbers are stored: None (unsigned), "sign_bit" (magnitude with the sign in
    # the top bit, Feetech) or "twos" (two's complement, Dynamixel).
    signed: str | None = None


class MotorsBus:
    """Motors of one family on one serial port."""

    protocol: ClassVar[str]
    # Rates the motors of the family can be set to, in the order a scan tries them.
    baudrates: ClassVar[tuple[int, ...]]
    default_baudrate: ClassVar[int] = 1_000_000
    control_table: ClassVar[dict[str, Register]]

    def __init__(self, port: str, motors: Mapping[str, Motor]):
        self.port = port
        self.motors = dict(motors)
        ids = [m.id for m in self.motors.values()]
        if len(set(ids)) != len(ids):
            raise ValueError(f"motor ids must be unique on a bus, got {ids}")
        self.port_handler = PortHandler(port)
        self.port_handler.setBaudRate(self.default_baudrate)
        self._packets = PacketBus(self.port_handler, self.protocol)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(port={self.port!r}, motors={list(self.motors)})"

    # --- discovery -------------------------------------------------------------------------

    @classmethod
    def scan_port(cls, port: str) -> dict[int, list[int]]:
        """Ping at every supported rate: rate -> ids of the motors that answered (empty when none)."""
        handler = PortHandler(port)
        packets = PacketBus(handler, cls.protocol)
        handler.openPort()
        try:
            return packets.scan(list(cls.baudrates))
        finally:
            handler.closePort()

    # --- connection ------------------------------------------------------------------------

    @property
    def is_connected(self) -> bool:
        return self.port_handler.is_open

    def connect(self, handshake: bool = True) -> None:
        """Open the port; with `handshake`, check that every declared motor answers."""
        if self.is_connected:
            raise DeviceAlreadyConnectedError(f"{type(self).__name__} on {self.port} is already connected")
        self._connect(handshake=handshake)

    def _connect(self, handshake: bool = True) -> None:
        self.port_handler.openPort()
        if handshake:
            try:
                self._handshake()
            except BaseException:
                self.port_handler.closePort()
                raise
        logger.debug("%s connected on %s", type(self).__name__, self.port)

    def _handshake(self) -> None:
        missing = []
        for name, motor in self.motors.items():
            try:
                self._packets.ping(motor.id)
            except BusError as exc:
                missing.append(f"{name!r} (id {motor.id}): {exc}")
        if missing:
            raise ConnectionError(
                f"motors did not answer on {self.port} at {self.port_handler.getBaudRate()} baud: " + "; ".join(missing)
            )

    def disconnect(self) -> None:
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{type(self).__name__} on {self.port} is not connected")
        self.port_handler.closePort()

    def set_baudrate(self, baudrate: int) -> None:
        self.port_handler.setBaudRate(int(baudrate))

    @property
    def timeout_ms(self) -> int:
        return self._packets.timeout_ms

    @timeout_ms.setter
    def timeout_ms(self, value: int) -> None:
        self._packets.timeout_ms = value

    # --- raw register access -----------------------------------------------------------------

    def ping(self, motor: str | int) -> bytes:
        return self._packets.ping(self._id(motor))

    def _read(self, address: int, size: int, motor_id: int) -> tuple[int, int, int]:
        """(raw value, communication result 0, status error byte); raises BusError on a failed read."""
        self._require_connected()
        return self._packets.read(address, size, motor_id)

    def _write(self, address: int, size: int, motor_id: int, value: int) -> int:
        self._require_connected()
        return self._packets.write(address, size, motor_id, value)

    # --- named registers ----------------------------------------------------------------------

    def read(self, data_name: str, motor: str) -> int:
        reg = self._register(data_name)
        value, _, _ = self._read(reg.address, reg.size, self._id(motor))
        return _decode(reg, value)

    def write(self, data_name: str, motor: str, value: int) -> None:
        reg = self._register(data_name)
        self._write(reg.address, reg.size, self._id(motor), _encode(reg, int(value)))

    def sync_read(self, data_name: str, motors: Iterable[str] | None = None) -> dict[str, int]:
        """Read one register of several motors (all by default) in one exchange: name -> value."""
        self._require_connected()
        reg = self._register(data_name)
        names = list(self.motors) if motors is None else list(motors)
        ids = [self._id(n) for n in names]
        raw = self._packets.sync_read(reg.address, reg.size, ids)
        return {name: _decode(reg, raw[i]) for name, i in zip(names, ids)}

    def sync_write(self, data_name: str, values: Mapping[str, int]) -> None:
        """Write one register of several motors in one instruction (no reply is awaited)."""
        self._require_connected()
        reg = self._register(data_name)
        self._packets.sync_write(reg.address, reg.size, [(self._id(n), _encode(reg, int(v))) for n, v in values.items()])

    def enable_torque(self) -> None:
        """Switch torque on, motor by motor, each write acknowledged."""
        for name in self.motors:
            self.write("Torque_Enable", name, 1)

    def disable_torque(self) -> None:
        """Switch torque off, motor by motor, each write acknowledged."""
        for name in self.motors:
            self.write("Torque_Enable", name, 0)

    # --- helpers ------------------------------------------------------------------------------

    def _register(self, data_name: str) -> Register:
        try:
            return self.control_table[data_name]
        except KeyError:
            raise ValueError(f"{type(self).__name__} has no register {data_name!r}") from None

    def _id(self, motor: str | int) -> int:
        if isinstance(motor, int):
            return motor
        try:
            return self.motors[motor].id
        except KeyError:
            raise ValueError(f"no motor named {motor!r} on {self.port}") from None

    def _require_connected(self) -> None:
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{type(self).__name__} on {self.port} is not connected")


def _decode(reg: Register, raw: int) -> int:
    bits = 8 * reg.size
    if reg.signed == "sign_bit" and raw & (1 << (bits - 1)):
        return -(raw & ((1 << (bits - 1)) - 1))
    if reg.signed == "twos" and raw & (1 << (bits - 1)):
        return raw - (1 << bits)
    return raw


def _encode(reg: Register, value: int) -> int:
    bits = 8 * reg.size
    if value < 0:
        if reg.signed == "sign_bit":
            return (1 << (bits - 1)) | (-value)
        if reg.signed == "twos":
            return value + (1 << bits)
        raise ValueError(f"register at address {reg.address} holds no negative numbers, got {value}")
    return value
