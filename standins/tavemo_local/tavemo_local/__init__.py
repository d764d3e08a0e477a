"""Local stand-in of the Tavemo backend for development, tests and demos.

`LocalBackend` runs the HTTP API (session requests, WebRTC signalling, sign-in front end)
and the Arrow Flight upload server on loopback; `tavemo_local.browser` plays the operator's
browser over WebRTC. `python -m tavemo_local` runs the backend on its own.
"""

from .backend import LocalBackend
from .flight import BatchStore, LocalFlightServer, PutCounters, ReceivedBatch
from .http_api import ANSWER_STYLES, ROUTES, RecordedRequest, RouteOverride

__all__ = [
    "ANSWER_STYLES",
    "BatchStore",
    "LocalBackend",
    "LocalFlightServer",
    "PutCounters",
    "ROUTES",
    "ReceivedBatch",
    "RecordedRequest",
    "RouteOverride",
]
