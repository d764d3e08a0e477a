"""Logging set-up."""

import logging

LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


def init_logging() -> None:
    """Make sure that the library's log records (logger "lerobot") reach the terminal.

    A program that has already configured logging keeps its own handlers and format; otherwise
    a handler at level INFO is installed on the root logger. Calling it again changes nothing.
    """
    root = logging.getLogger()
    if root.handlers:
        return
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter(LOG_FORMAT))
    root.addHandler(handler)
    if root.level == logging.NOTSET or root.level > logging.INFO:
        root.setLevel(logging.INFO)
