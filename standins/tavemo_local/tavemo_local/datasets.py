"""Datasets on disk: what the local backend received, kept as files under a data directory.

Layout (every name from outside input is made file-name safe, see `fs_name`):

    <data-dir>/
      <user id>/
        <repository>/                          the dataset name of the export; before an export
                                               (or without one) the repository id of the frames
          <recording>/                         one recording session of the robot, named by its
                                               start time in UTC: 20261214T121530Z (a "-2", "-3"
                                               suffix when several start in the same second)
            episode-000000.data.arrow          the episode's "data" batches
            episode-000000.images.arrow        the episode's "images" batches (JPEG columns)
            episode-000001.data.arrow
            ...
            episode-000002-unfinished.data.arrow   an episode that never ended: the backend was
            episode-000002-unfinished.images.arrow stopped, or the robot left without ending it
            summary.json

Each episode file is one Arrow IPC file holding one row per frame, sorted by "frame_idx", with
the columns of the received batches (a column that only some frames carry, such as "fps" on the
episode's last frame, is null on the others). The number in the name is the episode index that
the frames carry. A frame that arrived twice is kept once, as it arrived last.

When things happen:
- A recording starts with the first frame of a user after the previous one finished, and
  finishes at the dataset export (POST /sessions/end), when the robot offers a new WebRTC
  session for the user without having exported (POST /webrtc/offer), or when the backend stops.
- POST /sessions/episodes/end writes the open episode's two files. Camera images of an episode
  may arrive after its end (the robot waits only for the frame data); they are added to the
  episode's images file shortly after they arrive, and at the latest when the recording finishes.
- POST /sessions/episodes/reset drops the open episode: nothing of it is written.
- The export writes "summary.json"; an episode still open then (one the robot never ended, for
  example after an error on the robot) is written as unfinished. A recording that finishes
  without an export writes its open episode as unfinished too, and a summary with
  "exported": false. So stopping the backend with Ctrl-C in the middle of an episode leaves what
  had arrived on disk.

summary.json: {"userId", "repoId" (of the frames), "datasetName" (of the export, or null),
"robotType", "fps", "exported", "startedAt", "finishedAt", "totalEpisodes", "totalFrames",
"episodes": [{"episode", "frames", "imageFrames", "finished", "data", "images"}, ...]}.
"frames" counts the episode's frame-data rows, "imageFrames" its image rows; the totals count
every episode listed.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import json
import logging
import os
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional
from urllib.parse import quote

import pyarrow as pa

from .flight import ReceivedBatch

log = logging.getLogger("tavemo_local.datasets")

KINDS = ("data", "images")
# Late camera images of an ended episode are added to its file after this quiet time.
LATE_FLUSH_DELAY = 0.3
_MAX_NAME = 120


def fs_name(text: Optional[str], empty: str = "%") -> str:
    """A file-name safe form of an outside name: percent-encoded except letters, digits and
    "-_.~", never "." or ".." or hidden, bounded in length. Different names give different forms."""
    if not text:
        return empty
    name = quote(text, safe="")
    if name.startswith("."):
        name = "%2E" + name[1:]
    if len(name) > _MAX_NAME:
        digest = hashlib.sha1(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]
        name = name[:80] + "~" + digest
    return name


def _now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def episode_file(episode: int, kind: str, finished: bool = True) -> str:
    return f"episode-{episode:06d}{'' if finished else '-unfinished'}.{kind}.arrow"


def frames_table(batches: list[pa.RecordBatch]) -> pa.Table:
    """One table of frames from one-row batches of differing schemas: a frame index kept once
    (its last arrival), rows sorted by frame index."""
    latest: dict[Any, pa.RecordBatch] = {}
    for batch in batches:
        key = batch.column("frame_idx")[0].as_py() if "frame_idx" in batch.schema.names else id(batch)
        latest.pop(key, None)
        latest[key] = batch
    tables = [pa.Table.from_batches([b]) for b in latest.values()]
    table = pa.concat_tables(tables, promote_options="default") if tables else pa.table({})
    if "frame_idx" in table.column_names and table.num_rows:
        table = table.sort_by("frame_idx")
    return table.combine_chunks()


def write_table(path: Path, table: pa.Table) -> None:
    """Write an Arrow IPC file whole: a reader never sees a half-written file."""
    tmp = path.with_name(path.name + ".tmp")
    with pa.OSFile(str(tmp), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    os.replace(tmp, path)


def read_table(path: Path) -> pa.Table:
    with pa.OSFile(str(path), "rb") as source:
        return pa.ipc.open_file(source).read_all()


@dataclass
class _Episode:
    """Frames of one episode held in memory until it ends, by kind and frame index."""

    batches: dict = field(default_factory=lambda: {k: [] for k in KINDS})

    def frames(self) -> int:
        return len({b.frame_idx for b in self.batches["data"]})


@dataclass
class EpisodeRecord:
    episode: int
    frames: int
    image_frames: int
    finished: bool

    def as_json(self) -> dict:
        return {
            "episode": self.episode,
            "frames": self.frames,
            "imageFrames": self.image_frames,
            "finished": self.finished,
            "data": episode_file(self.episode, "data", self.finished) if self.frames else None,
            "images": episode_file(self.episode, "images", self.finished) if self.image_frames else None,
        }


class Recording:
    """One recording session of one user: the open episode in memory, ended ones on disk."""

    def __init__(self, root: Path, user_id: str, repo_id: Optional[str]) -> None:
        self.root = root
        self.user_id = user_id
        self.repo_id = repo_id
        self.started_at = _now()
        self.path: Optional[Path] = None
        self.open: dict[int, _Episode] = {}
        self.written: dict[int, EpisodeRecord] = {}
        self.late: dict[int, list[ReceivedBatch]] = {}
        self.robot_type: Optional[str] = None
        self.fps: Optional[float] = None

    def _directory(self) -> Path:
        if self.path is None:
            parent = self.root / fs_name(self.user_id) / fs_name(self.repo_id, empty="%unnamed")
            parent.mkdir(parents=True, exist_ok=True)
            stamp = _dt.datetime.now(_dt.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
            for n in range(1, 10_000):
                candidate = parent / (stamp if n == 1 else f"{stamp}-{n}")
                try:
                    candidate.mkdir()
                except FileExistsError:
                    continue
                self.path = candidate
                break
            else:
                raise OSError(f"no free recording directory name under {parent}")
        return self.path

    def add(self, item: ReceivedBatch) -> bool:
        """Keep one batch; True when it is a late image of an episode already on disk."""
        for name, attr in (("robot_type", "robot_type"), ("fps", "fps")):
            if name in item.batch.schema.names and item.batch.num_rows:
                value = item.batch.column(name)[0].as_py()
                if value is not None:
                    setattr(self, attr, value)
        if item.episode_idx in self.written:
            self.late.setdefault(item.episode_idx, []).append(item)
            return True
        self.open.setdefault(item.episode_idx, _Episode()).batches[item.batch_type].append(item)
        return False

    def has_ended(self, episode: Any) -> bool:
        return episode in self.written

    def _write_episode(self, episode: int, held: _Episode, finished: bool) -> EpisodeRecord:
        directory = self._directory()
        counts = {}
        for kind in KINDS:
            batches = [b.batch for b in held.batches[kind]]
            if not batches:
                counts[kind] = 0
                continue
            table = frames_table(batches)
            write_table(directory / episode_file(episode, kind, finished), table)
            counts[kind] = table.num_rows
        record = EpisodeRecord(episode, counts["data"], counts["images"], finished)
        self.written[episode] = record
        return record

    def end_open(self, finished: bool = True) -> list[EpisodeRecord]:
        """Write every open episode (normally one); an episode without any frame writes nothing."""
        records = []
        for episode in sorted(self.open):
            held = self.open[episode]
            if held.batches["data"] or held.batches["images"]:
                records.append(self._write_episode(episode, held, finished))
        self.open.clear()
        return records

    def drop_open(self) -> int:
        frames = sum(e.frames() for e in self.open.values())
        self.open.clear()
        return frames

    def flush_late(self) -> None:
        """Add late camera images (and any other late batch) to their episodes' files."""
        late, self.late = self.late, {}
        for episode, items in late.items():
            record = self.written[episode]
            for kind in KINDS:
                batches = [i.batch for i in items if i.batch_type == kind]
                if not batches:
                    continue
                path = self._directory() / episode_file(episode, kind, record.finished)
                existing = read_table(path).to_batches() if path.exists() else []
                table = frames_table(list(existing) + batches)
                write_table(path, table)
                if kind == "data":
                    record.frames = table.num_rows
                else:
                    record.image_frames = table.num_rows

    def finish(self, exported: bool, dataset_name: Optional[str] = None, robot_type=None, fps=None) -> Path:
        """Write what is left and the summary; return the recording's directory."""
        self.flush_late()
        # An episode still open was never ended by the robot (it stopped on an error, or was
        # interrupted): it is kept, marked unfinished, also in an exported dataset.
        self.end_open(finished=False)
        if exported and dataset_name and dataset_name != self.repo_id and self.path is not None:
            # The export names the dataset: the recording moves under that repository.
            target_parent = self.root / fs_name(self.user_id) / fs_name(dataset_name, empty="%unnamed")
            target_parent.mkdir(parents=True, exist_ok=True)
            target = target_parent / self.path.name
            if not target.exists():
                os.replace(self.path, target)
                self.path = target
        directory = self._directory()
        episodes = [self.written[e].as_json() for e in sorted(self.written)]
        summary = {
            "userId": self.user_id,
            "repoId": self.repo_id,
            "datasetName": dataset_name if exported else None,
            "robotType": robot_type if robot_type is not None else self.robot_type,
            "fps": fps if fps is not None else self.fps,
            "exported": exported,
            "startedAt": self.started_at,
            "finishedAt": _now(),
            "totalEpisodes": len(episodes),
            "totalFrames": sum(e["frames"] for e in episodes),
            "episodes": episodes,
        }
        tmp = directory / "summary.json.tmp"
        tmp.write_text(json.dumps(summary, indent=2) + "\n", encoding="utf-8")
        os.replace(tmp, directory / "summary.json")
        return directory

    @property
    def has_content(self) -> bool:
        return bool(self.written or self.late or any(
            e.batches["data"] or e.batches["images"] for e in self.open.values()
        ))


class DatasetStore:
    """The datasets of every user under one data directory; safe to use from any thread.

    `add` takes batches from the Flight server's threads and only keeps them in memory (late
    images are written by a short timer); the episode, export and offer events write files.
    """

    def __init__(self, root: os.PathLike | str) -> None:
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self._lock = threading.RLock()
        self._active: dict[str, Recording] = {}
        self._finished: list[Path] = []
        self._timer: Optional[threading.Timer] = None
        self._closed = False

    # -- intake ------------------------------------------------------------------------
    def add(self, item: ReceivedBatch) -> None:
        if not isinstance(item.user_id, str) or item.batch_type not in KINDS:
            log.warning("batch without a user id or a known batch_type left out of the datasets")
            return
        if not isinstance(item.episode_idx, int) or not isinstance(item.frame_idx, int):
            log.warning("batch without episode and frame indices left out of the datasets")
            return
        with self._lock:
            if self._closed:
                log.warning("batch after the datasets were closed left out")
                return
            rec = self._active.get(item.user_id)
            if rec is not None and item.batch_type == "data" and rec.has_ended(item.episode_idx):
                # Frame data never comes late: a robot that starts numbering again from an
                # episode already written is a new recording session.
                self._finish(item.user_id, exported=False)
                rec = None
            if rec is None:
                rec = self._active[item.user_id] = Recording(self.root, item.user_id, item.repo_id)
            if rec.add(item):
                self._schedule_flush()

    # -- events ------------------------------------------------------------------------
    def end_episode(self, user_id: str) -> list[EpisodeRecord]:
        with self._lock:
            rec = self._active.get(user_id)
            if rec is None:
                return []
            rec.flush_late()
            return rec.end_open()

    def reset_episode(self, user_id: str) -> int:
        with self._lock:
            rec = self._active.get(user_id)
            return 0 if rec is None else rec.drop_open()

    def export(self, user_id: str, dataset_name: Any, robot_type: Any = None, fps: Any = None) -> Optional[Path]:
        name = dataset_name if isinstance(dataset_name, str) else None
        with self._lock:
            return self._finish(user_id, True, name, robot_type, fps)

    def new_session(self, user_id: str) -> Optional[Path]:
        """The robot offers a new session: a recording it left without an export finishes."""
        with self._lock:
            return self._finish(user_id, exported=False)

    def _finish(self, user_id: str, exported: bool, name=None, robot_type=None, fps=None) -> Optional[Path]:
        rec = self._active.pop(user_id, None)
        if rec is None or not rec.has_content:
            return None
        path = rec.finish(exported, name, robot_type, fps)
        self._finished.append(path)
        return path

    # -- late images -------------------------------------------------------------------
    def _schedule_flush(self) -> None:
        if self._timer is None and not self._closed:
            self._timer = threading.Timer(LATE_FLUSH_DELAY, self._flush_late)
            self._timer.daemon = True
            self._timer.start()

    def _flush_late(self) -> None:
        with self._lock:
            self._timer = None
            for rec in self._active.values():
                try:
                    rec.flush_late()
                except OSError:
                    log.exception("cannot add late frames to the dataset of %r", rec.user_id)

    # -- queries and end ---------------------------------------------------------------
    def recordings(self, user_id: Optional[str] = None) -> list[Path]:
        """Directories of finished recordings, oldest first (of one user when given)."""
        with self._lock:
            paths = list(self._finished)
        if user_id is None:
            return paths
        prefix = self.root / fs_name(user_id)
        return [p for p in paths if p.parent.parent == prefix]

    def open_frames(self, user_id: str) -> int:
        with self._lock:
            rec = self._active.get(user_id)
            return 0 if rec is None else sum(e.frames() for e in rec.open.values())

    def close(self) -> list[Path]:
        """Write everything held, open episodes as unfinished; return the recordings written.
        Later batches are left out; a second call writes nothing."""
        with self._lock:
            self._closed = True
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
            written = []
            for user_id in list(self._active):
                try:
                    path = self._finish(user_id, exported=False)
                except OSError:
                    log.exception("cannot write the dataset of %r", user_id)
                    continue
                if path is not None:
                    written.append(path)
            return written


def verify_recording(directory: os.PathLike | str, decode=None) -> dict:
    """Read a recording back and check it against its summary; return the summary.

    Each listed episode's two files hold the frames 0 .. n-1 once each, every row carrying the
    episode's index and the file's batch type, the last frame of a finished episode flagged as
    the episode end; the counts match the summary's. With `decode` (a function of the JPEG
    bytes, returning None for an undecodable image), every camera image is decoded too.
    Raises ValueError naming the first mismatch.
    """
    directory = Path(directory)
    summary = json.loads((directory / "summary.json").read_text(encoding="utf-8"))
    total = 0
    for entry in summary["episodes"]:
        episode, finished = entry["episode"], entry["finished"]
        for kind, count_key in (("data", "frames"), ("images", "imageFrames")):
            name = entry[kind]
            count = entry[count_key]
            if name is None:
                if count:
                    raise ValueError(f"episode {episode}: {count} {kind} frames but no file")
                continue
            table = read_table(directory / name)
            where = f"{name}"
            if table.num_rows != count:
                raise ValueError(f"{where}: {table.num_rows} rows, the summary says {count}")
            if table.column("frame_idx").to_pylist() != list(range(count)):
                raise ValueError(f"{where}: frame indices are not 0..{count - 1}")
            if set(table.column("episode_idx").to_pylist()) != {episode}:
                raise ValueError(f"{where}: rows of another episode")
            if set(table.column("batch_type").to_pylist()) != {kind}:
                raise ValueError(f"{where}: rows of another batch type")
            ends = table.column("episode_end").to_pylist()
            if finished and ends != [False] * (count - 1) + [True]:
                raise ValueError(f"{where}: only the last frame may be flagged as the episode end")
            if kind == "images" and decode is not None:
                cameras = [f.name for f in table.schema if pa.types.is_binary(f.type)]
                if not cameras:
                    raise ValueError(f"{where}: no camera image column")
                for camera in cameras:
                    for n, jpeg in enumerate(table.column(camera).to_pylist()):
                        if jpeg is None or decode(jpeg) is None:
                            raise ValueError(f"{where}: the {camera} image of frame {n} does not decode")
        total += entry["frames"]
    if total != summary["totalFrames"] or len(summary["episodes"]) != summary["totalEpisodes"]:
        raise ValueError("the summary's totals do not match its episodes")
    return summary
