"""Arrow Flight side of the local backend: takes DoPut uploads of frame batches.

Uploads arrive under the path descriptor "robot_data"; every record batch of every
stream is kept in a `BatchStore`, in arrival order. Frame data and camera images are
told apart by the batch's `batch_type` column.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import pyarrow as pa
import pyarrow.flight as flight

UPLOAD_PATH = "robot_data"


def _scalar(batch: pa.RecordBatch, name: str):
    """First value of column `name`, or None when the batch has no such column or no rows."""
    if name not in batch.schema.names or batch.num_rows == 0:
        return None
    return batch.column(name)[0].as_py()


@dataclass(frozen=True)
class ReceivedBatch:
    """One record batch taken by the server, with the frame fields pulled out of it."""

    seq: int
    batch: pa.RecordBatch
    peer: str
    received_at: float
    batch_type: Optional[str] = None
    user_id: Optional[str] = None
    repo_id: Optional[str] = None
    episode_idx: Optional[int] = None
    frame_idx: Optional[int] = None
    episode_end: Optional[bool] = None

    @classmethod
    def from_batch(cls, seq: int, batch: pa.RecordBatch, peer: str) -> "ReceivedBatch":
        return cls(
            seq=seq,
            batch=batch,
            peer=peer,
            received_at=time.monotonic(),
            batch_type=_scalar(batch, "batch_type"),
            user_id=_scalar(batch, "user_id"),
            repo_id=_scalar(batch, "repo_id"),
            episode_idx=_scalar(batch, "episode_idx"),
            frame_idx=_scalar(batch, "frame_idx"),
            episode_end=_scalar(batch, "episode_end"),
        )


@dataclass
class PutCounters:
    """How DoPut calls have ended so far."""

    started: int = 0
    completed: int = 0
    rejected: int = 0
    failed: int = 0
    stalled_now: int = 0


class BatchStore:
    """Thread-safe list of received batches with waiting helpers.

    `on_batch` (if given) is called with each new `ReceivedBatch` while the store's lock
    is held; the HTTP side uses it to count the frames of each user's open episode.
    """

    def __init__(self, on_batch: Optional[Callable[[ReceivedBatch], None]] = None) -> None:
        self._cond = threading.Condition()
        self._items: list[ReceivedBatch] = []
        self._on_batch = on_batch

    def add(self, batch: pa.RecordBatch, peer: str = "") -> ReceivedBatch:
        with self._cond:
            item = ReceivedBatch.from_batch(len(self._items), batch, peer)
            self._items.append(item)
            if self._on_batch is not None:
                self._on_batch(item)
            self._cond.notify_all()
            return item

    def _select(self, user_id, kind, episode_idx) -> list[ReceivedBatch]:
        return [
            b
            for b in self._items
            if (user_id is None or b.user_id == user_id)
            and (kind is None or b.batch_type == kind)
            and (episode_idx is None or b.episode_idx == episode_idx)
        ]

    def batches(
        self,
        user_id: Optional[str] = None,
        kind: Optional[str] = None,
        episode_idx: Optional[int] = None,
    ) -> list[ReceivedBatch]:
        """Received batches in arrival order, filtered by user id, `batch_type` and episode."""
        with self._cond:
            return self._select(user_id, kind, episode_idx)

    def wait_for(
        self,
        count: int,
        user_id: Optional[str] = None,
        kind: Optional[str] = None,
        episode_idx: Optional[int] = None,
        timeout: float = 5.0,
    ) -> list[ReceivedBatch]:
        """Wait until at least `count` matching batches arrived; return all matching ones.

        Raises TimeoutError naming how many arrived when `timeout` seconds pass first.
        """
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = self._select(user_id, kind, episode_idx)
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        f"expected {count} batch(es) (user_id={user_id!r}, kind={kind!r}, "
                        f"episode_idx={episode_idx!r}) within {timeout} s, got {len(found)}"
                    )
                self._cond.wait(left)

    def clear(self) -> None:
        with self._cond:
            self._items.clear()

    def __len__(self) -> int:
        with self._cond:
            return len(self._items)


class LocalFlightServer(flight.FlightServerBase):
    """Flight server that stores the batches of every DoPut on "robot_data".

    Other descriptors are refused with FlightServerError. While stalled (see
    `stall`), each DoPut waits before reading its stream until `release` is called, the
    client cancels the call, or the server stops. `put_delay` seconds (0 by default) are
    spent before each DoPut reads its stream: a link slower than the recording.

    With `tls_certificates` (a list of (certificate chain, private key) pairs, PEM bytes or
    text, as pyarrow's FlightServerBase takes them) the server speaks TLS and its location
    is "grpc+tls://host:port".
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        store: Optional[BatchStore] = None,
        tls_certificates: Optional[list] = None,
    ):
        self.scheme = "grpc+tls" if tls_certificates else "grpc"
        super().__init__(f"{self.scheme}://{host}:{port}", tls_certificates=tls_certificates or [])
        self.host = host
        self.put_delay = 0.0
        self.store = store if store is not None else BatchStore()
        self._lock = threading.Lock()
        self.counters = PutCounters()
        self._released = threading.Event()
        self._released.set()
        self._stopping = threading.Event()
        self._refuse_until = 0.0
        self._refusal = ""

    # -- knobs -----------------------------------------------------------------------
    def refuse(self, seconds: float, message: str = "the upload credential was not accepted") -> None:
        """Refuse every DoPut for `seconds` from now, as a server that does not accept the
        client's credential does (Flight's UNAUTHENTICATED status, with `message`)."""
        with self._lock:
            self._refuse_until = time.monotonic() + seconds
            self._refusal = message

    def stall(self) -> None:
        """Make every DoPut (running or new) hold before reading until `release`."""
        self._released.clear()

    def release(self) -> None:
        """End the stall: held DoPut calls read their streams and complete."""
        self._released.set()

    @property
    def stalled(self) -> bool:
        return not self._released.is_set()

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}"

    def counts(self) -> PutCounters:
        with self._lock:
            return PutCounters(**vars(self.counters))

    def _count(self, name: str, delta: int = 1) -> None:
        with self._lock:
            setattr(self.counters, name, getattr(self.counters, name) + delta)

    # -- Flight ----------------------------------------------------------------------
    def do_put(self, context, descriptor, reader, writer):
        self._count("started")
        if (
            descriptor.descriptor_type != flight.DescriptorType.PATH
            or [p.decode("utf-8", "replace") if isinstance(p, bytes) else p for p in descriptor.path]
            != [UPLOAD_PATH]
        ):
            self._count("rejected")
            raise flight.FlightServerError(
                f'unknown upload descriptor {descriptor!r}: uploads go to the path "{UPLOAD_PATH}"'
            )
        with self._lock:
            refusing = time.monotonic() < self._refuse_until
            refusal = self._refusal
        if refusing:
            self._count("rejected")
            raise flight.FlightUnauthenticatedError(refusal)
        if not self._released.is_set():
            self._count("stalled_now")
            try:
                while not self._released.wait(0.05):
                    if context.is_cancelled() or self._stopping.is_set():
                        self._count("failed")
                        raise flight.FlightCancelledError("upload cancelled while the server was stalled")
            finally:
                self._count("stalled_now", -1)
        if self.put_delay > 0:
            time.sleep(self.put_delay)
        peer = context.peer()
        try:
            for chunk in reader:
                if chunk.data is not None:
                    self.store.add(chunk.data, peer)
        except Exception:
            self._count("failed")
            raise
        self._count("completed")

    def shutdown(self) -> None:
        # Held calls must end before the server can finish its shutdown.
        self._stopping.set()
        super().shutdown()
