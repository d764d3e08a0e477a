"""Errors raised by robots, teleoperators and cameras."""


class DeviceNotConnectedError(ConnectionError):
    """The device is used before `connect` or after `disconnect`."""


class DeviceAlreadyConnectedError(ConnectionError):
    """`connect` is called on a device that is already connected."""
