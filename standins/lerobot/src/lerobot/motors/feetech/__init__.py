"""Feetech STS/SCS serial bus servos (for example the STS3215 of the SO-100 and SO-101 arms)."""

from ..motors_bus import Motor, MotorsBus, Register

# Registers of the STS series (little-endian; positions hold the sign in bit 15).
STS_CONTROL_TABLE = {
    "Model_Number": Register(3, 2),
    "ID": Register(5, 1),
    "Baud_Rate": Register(6, 1),
    "Torque_Enable": Register(40, 1),
    "Goal_Position": Register(42, 2, "sign_bit"),
    "Present_Position": Register(56, 2, "sign_bit"),
}

# Rates of the STS baud-rate register, codes 0 to 7.
STS_BAUDRATES = (1_000_000, 500_000, 250_000, 128_000, 115_200, 76_800, 57_600, 38_400)


class FeetechMotorsBus(MotorsBus):
    protocol = "feetech"
    baudrates = STS_BAUDRATES
    default_baudrate = 1_000_000
    control_table = STS_CONTROL_TABLE


__all__ = ["FeetechMotorsBus", "Motor", "STS_BAUDRATES", "STS_CONTROL_TABLE"]
