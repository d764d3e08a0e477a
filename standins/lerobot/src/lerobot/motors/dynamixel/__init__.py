"""Dynamixel X-series servos on Protocol 2.0 (for example the XL330 and XL430 of the Koch arm)."""

from ..motors_bus import Motor, MotorsBus, Register

# Registers of the X series (little-endian; positions are two's complement).
X_SERIES_CONTROL_TABLE = {
    "Model_Number": Register(0, 2),
    "Firmware_Version": Register(6, 1),
    "ID": Register(7, 1),
    "Baud_Rate": Register(8, 1),
    "Torque_Enable": Register(64, 1),
    "Goal_Position": Register(116, 4, "twos"),
    "Present_Position": Register(132, 4, "twos"),
}

# Rates of the X-series baud-rate register, codes 0 to 7.
X_SERIES_BAUDRATES = (9_600, 57_600, 115_200, 1_000_000, 2_000_000, 3_000_000, 4_000_000, 4_500_000)


class DynamixelMotorsBus(MotorsBus):
    protocol = "dynamixel"
    baudrates = X_SERIES_BAUDRATES
    default_baudrate = 1_000_000
    control_table = X_SERIES_CONTROL_TABLE


__all__ = ["DynamixelMotorsBus", "Motor", "X_SERIES_BAUDRATES", "X_SERIES_CONTROL_TABLE"]
