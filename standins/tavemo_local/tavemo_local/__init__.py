"""Local stand-in of the Tavemo backend for development, tests and demos.

`LocalBackend` runs the HTTP API (session requests, WebRTC signalling, sign-in front end, the
operator page at /tavemo) and the Arrow Flight upload server on loopback; with a data directory
it keeps the received datasets as files (`tavemo_local.datasets`). `tavemo_local.browser` plays
the operator's browser over WebRTC in Python; `tavemo_local.chromium` and
`tavemo_local.operator` drive the real operator page in headless Chromium.
`python -m tavemo_local` runs the backend on its own.
"""

from .backend import LocalBackend
from .datasets import DatasetStore
from .flight import BatchStore, LocalFlightServer, PutCounters, ReceivedBatch
from .http_api import ANSWER_STYLES, ROUTES, RecordedRequest, RouteOverride

__all__ = [
    "ANSWER_STYLES",
    "BatchStore",
    "DatasetStore",
    "LocalBackend",
    "LocalFlightServer",
    "PutCounters",
    "ROUTES",
    "ReceivedBatch",
    "RecordedRequest",
    "RouteOverride",
]
