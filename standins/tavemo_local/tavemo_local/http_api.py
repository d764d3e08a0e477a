"""HTTP side of the local backend: session API, WebRTC signalling and the sign-in front end.

Session API (robot side):
  POST /sessions/episodes/end    {"userId", "repoId"}  -> {"episodeIndex": n, "totalEpisodes": m}
  POST /sessions/episodes/reset  {"userId"}            -> {"framesCleared": k}
  POST /sessions/end             {"userId", "repoId", "robotType", "fps"}
                                 -> {"status": "exporting", "userId", "repoId", "totalEpisodes", "totalFrames"}

  Episodes are counted per user. The frames of the open episode are the distinct
  (episode_idx, frame_idx) pairs of "data" batches that reached the Flight server for the
  user since the last episode end or reset; a reset reports and discards them. The export
  request starts the user's next recording session from episode 0.
  With a data directory (see `tavemo_local.datasets`) an episode end writes the episode's files,
  a reset drops them, and the export writes the summary; its reply then also holds "dataset",
  the recording's directory. A failed write gets 500 with {"error"}.
  GET  /api/recording?userId=U -> {"userId", "episodeFrames", "episodesEnded", "keptFrames",
                       "exports", "lastExport"}: the frames of the open episode, the episodes
                       ended and their frames, for the operator page (and for the robot, which
                       settles with it a request whose reply was lost); the number of the user's
                       exports so far and the last one ({"repoId", "totalEpisodes",
                       "totalFrames", "dataset": the recording's directory or null, "at": the
                       time of the export, ISO 8601 UTC}), or null before any.

Signalling, robot side:
  POST /webrtc/offer   {"type": "offer", "sdp", "userId", "hostname", "ip", "cameraNames"} -> 200
                       A new offer starts the user's exchange afresh: the previous answer and
                       all candidates of both sides are dropped (and a recording that the
                       robot left without an export is finished on disk).
  POST /webrtc/ice     {"sender": "robot", "userId", "candidate", "sdpMid", "sdpMLineIndex"}
  GET  /webrtc/ice?userId=U&receiver=robot&since=N
                       -> {"candidates": [{"candidate", "sdpMid", "sdpMLineIndex"}, ...], "nextSince": M}
                       The browser's candidates from cursor N on; M is the cursor to send next.
                       Cursors only grow for a user, also across offers.
  GET  /webrtc/answer?userId=U  -> {"sdp": ""} until the browser answered, then the answer as
                       {"sdp", "type"}, {"sdp", "sdpType"}, {"sdp", "type": "", "sdpType"} or
                       {"sdp"} alone, after the backend's `answer_style`.

Signalling, browser side:
  GET  /webrtc/offer?userId=U
                       -> {"offerId", "type": "offer", "sdp", "userId", "hostname", "ip", "cameraNames"},
                          or {"offerId": null, "sdp": ""} while the user has no offer.
  POST /webrtc/answer  {"userId", "sdp", "type": "answer", "offerId"} -> {"status": "ok", "offerId"}
                       404 when the user has no offer; 409 when "offerId" names an older offer.
  POST /webrtc/ice     {"sender": "browser", "userId", "candidate", "sdpMid", "sdpMLineIndex"}
  GET  /webrtc/ice?userId=U&receiver=browser&since=N  -> the robot's candidates, as above.

Front end:
  GET /api/auth/tavemo-login?redirect_uri=X  -> 302 to X + "?username=" + the configured user
                       (URL-encoded; "&" instead of "?" when X already has a query). X must be
                       an http URL on 127.0.0.1 or localhost, anything else gets 400.
  GET /tavemo          -> the operator page (plain HTML with GET /tavemo/operator.js and
                       GET /tavemo/operator.css): the user's live camera videos, the camera
                       choice, the episode buttons and the robot's statuses. The user id comes
                       from its query (?userId=U) or its field, preset to the sign-in user.

Every request (unknown paths included) is recorded. Per-route overrides force a status,
a body (JSON value or raw text), a content type, or a delay before the reply.
Malformed requests get 400 with {"error": text}. All JSON replies use application/json.
"""

from __future__ import annotations

import asyncio
import dataclasses
import html
import json
import logging
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from importlib import resources
from typing import Any, Optional
from urllib.parse import quote, urlsplit

from aiohttp import web
from multidict import CIMultiDict

from .datasets import DatasetStore
from .flight import ReceivedBatch

log = logging.getLogger("tavemo_local.http")

ROUTES = (
    "POST /sessions/episodes/end",
    "POST /sessions/episodes/reset",
    "POST /sessions/end",
    "POST /webrtc/offer",
    "GET /webrtc/offer",
    "POST /webrtc/answer",
    "GET /webrtc/answer",
    "POST /webrtc/ice",
    "GET /webrtc/ice",
    "GET /api/auth/tavemo-login",
    "GET /api/recording",
    "GET /tavemo",
    "GET /tavemo/operator.js",
    "GET /tavemo/operator.css",
)

ANSWER_STYLES = ("type", "sdpType", "empty-type", "none")

LOOPBACK_HOSTS = ("127.0.0.1", "localhost")

_UNSET = object()


@dataclass(frozen=True)
class RecordedRequest:
    method: str
    path: str
    raw_path: str
    query: dict[str, str]
    headers: CIMultiDict
    body: bytes
    json: Any
    received_at: float

    @property
    def route(self) -> str:
        return f"{self.method} {self.path}"


@dataclass(frozen=True)
class RouteOverride:
    """What to do instead of (or before) a route's normal reply.

    With `status`, `json` or `text` set, the route's own handling is skipped (nothing is
    stored) and this reply is given: `status` (default 200) with the JSON value `json`, or
    the raw `text`, or no body for 204, or {"error": ...} otherwise. `content_type` replaces
    the reply's content type (also of a normal reply). `delay` seconds pass before replying.
    With `times`, the override serves that many requests and then goes away.
    """

    status: Optional[int] = None
    json: Any = _UNSET
    text: Optional[str] = None
    content_type: Optional[str] = None
    delay: float = 0.0
    times: Optional[int] = None

    @property
    def replaces_reply(self) -> bool:
        return self.status is not None or self.json is not _UNSET or self.text is not None


@dataclass
class _Exchange:
    offer_id: int
    offer: Optional[dict] = None
    answer: Optional[dict] = None
    # (cursor, candidate) pairs, left by each side for the other.
    robot_candidates: list = field(default_factory=list)
    browser_candidates: list = field(default_factory=list)


@dataclass
class _UserEpisodes:
    ended: int = 0
    kept_frames: int = 0
    open_frames: set = field(default_factory=set)


class BadRequest(Exception):
    pass


def _error(status: int, text: str) -> web.Response:
    return web.json_response({"error": text}, status=status)


class BackendState:
    """All state of the HTTP side; safe to use from any thread."""

    def __init__(self, user_name: str = "operator", datasets: Optional[DatasetStore] = None) -> None:
        self.user_name = user_name
        self.datasets = datasets
        self._lock = threading.Condition()
        self._requests: list[RecordedRequest] = []
        self._overrides: dict[str, RouteOverride] = {}
        self._answer_style = "type"
        self._exchanges: dict[str, _Exchange] = {}
        self._next_offer_id = 1
        self._cursors: dict[str, int] = {}
        self._episodes: dict[str, _UserEpisodes] = {}
        self._exports: dict[str, list[dict]] = {}

    # -- knobs -----------------------------------------------------------------------
    def set_override(
        self,
        route: str,
        *,
        status: Optional[int] = None,
        json: Any = _UNSET,
        text: Optional[str] = None,
        content_type: Optional[str] = None,
        delay: float = 0.0,
        times: Optional[int] = None,
    ) -> None:
        """Override one route, named "METHOD /path" (see ROUTES); with `times`, for that many
        requests only."""
        if route not in ROUTES:
            raise ValueError(f"unknown route {route!r}; known routes: {', '.join(ROUTES)}")
        if status is not None and not 100 <= status <= 599:
            raise ValueError(f"status must be an HTTP status code, got {status!r}")
        if delay < 0:
            raise ValueError(f"delay must not be negative, got {delay!r}")
        if times is not None and times < 1:
            raise ValueError(f"times must be at least 1, got {times!r}")
        with self._lock:
            self._overrides[route] = RouteOverride(status, json, text, content_type, delay, times)

    def clear_override(self, route: Optional[str] = None) -> None:
        """Drop the override of `route`, or of every route when None."""
        with self._lock:
            if route is None:
                self._overrides.clear()
            else:
                self._overrides.pop(route, None)

    def override_for(self, route: str) -> Optional[RouteOverride]:
        """The override that serves this request of `route` (one of its `times` used up)."""
        with self._lock:
            override = self._overrides.get(route)
            if override is not None and override.times is not None:
                if override.times <= 1:
                    del self._overrides[route]
                else:
                    self._overrides[route] = dataclasses.replace(override, times=override.times - 1)
            return override

    @property
    def answer_style(self) -> str:
        return self._answer_style

    @answer_style.setter
    def answer_style(self, style: str) -> None:
        if style not in ANSWER_STYLES:
            raise ValueError(f"answer_style must be one of {ANSWER_STYLES}, got {style!r}")
        self._answer_style = style

    # -- recorded requests -----------------------------------------------------------
    def record(self, req: RecordedRequest) -> None:
        with self._lock:
            self._requests.append(req)
            self._lock.notify_all()

    def requests(self, path: Optional[str] = None, method: Optional[str] = None) -> list[RecordedRequest]:
        with self._lock:
            return [
                r
                for r in self._requests
                if (path is None or r.path == path) and (method is None or r.method == method)
            ]

    def wait_for_request(
        self, path: str, method: Optional[str] = None, count: int = 1, timeout: float = 5.0
    ) -> list[RecordedRequest]:
        """Wait until `count` requests to `path` were recorded; raise TimeoutError otherwise."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = self.requests(path, method)
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        f"expected {count} request(s) to {path!r} within {timeout} s, got {len(found)}"
                    )
                self._lock.wait(left)

    # -- episodes --------------------------------------------------------------------
    def note_batch(self, item: ReceivedBatch) -> None:
        """Count a received Flight batch into its user's open episode."""
        if item.batch_type != "data" or not isinstance(item.user_id, str):
            return
        with self._lock:
            ep = self._episodes.setdefault(item.user_id, _UserEpisodes())
            ep.open_frames.add((item.episode_idx, item.frame_idx))

    def end_episode(self, user_id: str) -> dict:
        with self._lock:
            ep = self._episodes.setdefault(user_id, _UserEpisodes())
            index = ep.ended
            ep.ended += 1
            ep.kept_frames += len(ep.open_frames)
            ep.open_frames.clear()
            return {"episodeIndex": index, "totalEpisodes": ep.ended}

    def reset_episode(self, user_id: str) -> dict:
        with self._lock:
            ep = self._episodes.setdefault(user_id, _UserEpisodes())
            cleared = len(ep.open_frames)
            ep.open_frames.clear()
            return {"framesCleared": cleared}

    def progress(self, user_id: str) -> dict:
        with self._lock:
            ep = self._episodes.get(user_id) or _UserEpisodes()
            exports = self._exports.get(user_id, [])
            return {
                "userId": user_id,
                "episodeFrames": len(ep.open_frames),
                "episodesEnded": ep.ended,
                "keptFrames": ep.kept_frames,
                "exports": len(exports),
                "lastExport": dict(exports[-1]) if exports else None,
            }

    def note_export(self, user_id: str, reply: dict) -> None:
        """Keep an export for the operator page (what the export reply said, and when)."""
        entry = {
            "repoId": reply.get("repoId"),
            "totalEpisodes": reply.get("totalEpisodes"),
            "totalFrames": reply.get("totalFrames"),
            "dataset": reply.get("dataset"),
            "at": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        }
        with self._lock:
            self._exports.setdefault(user_id, []).append(entry)

    def end_session(self, user_id: str, repo_id: Any) -> dict:
        with self._lock:
            ep = self._episodes.pop(user_id, None) or _UserEpisodes()
            return {
                "status": "exporting",
                "userId": user_id,
                "repoId": repo_id,
                "totalEpisodes": ep.ended,
                "totalFrames": ep.kept_frames + len(ep.open_frames),
            }

    # -- signalling ------------------------------------------------------------------
    def _exchange(self, user_id: str) -> _Exchange:
        ex = self._exchanges.get(user_id)
        if ex is None:
            ex = self._exchanges[user_id] = _Exchange(offer_id=0)
        return ex

    def put_offer(self, user_id: str, offer: dict) -> int:
        with self._lock:
            offer_id = self._next_offer_id
            self._next_offer_id += 1
            self._exchanges[user_id] = _Exchange(offer_id=offer_id, offer=offer)
            return offer_id

    def get_offer(self, user_id: str) -> Optional[tuple[int, dict]]:
        with self._lock:
            ex = self._exchanges.get(user_id)
            if ex is None or ex.offer is None:
                return None
            return ex.offer_id, ex.offer

    def put_answer(self, user_id: str, answer: dict, offer_id: Optional[int]) -> int:
        with self._lock:
            ex = self._exchanges.get(user_id)
            if ex is None or ex.offer is None:
                raise LookupError(f"no offer for user {user_id!r}")
            if offer_id is not None and offer_id != ex.offer_id:
                raise ValueError(f"offer {offer_id} was replaced by offer {ex.offer_id}")
            ex.answer = answer
            return ex.offer_id

    def get_answer(self, user_id: str) -> Optional[dict]:
        with self._lock:
            ex = self._exchanges.get(user_id)
            return None if ex is None else ex.answer

    def add_candidate(self, sender: str, user_id: str, candidate: dict) -> int:
        with self._lock:
            ex = self._exchange(user_id)
            cursor = self._cursors.get(user_id, 0)
            self._cursors[user_id] = cursor + 1
            target = ex.robot_candidates if sender == "robot" else ex.browser_candidates
            target.append((cursor, candidate))
            return cursor

    def candidates_for(self, receiver: str, user_id: str, since: int) -> tuple[list[dict], int]:
        with self._lock:
            ex = self._exchanges.get(user_id)
            next_since = self._cursors.get(user_id, 0)
            if ex is None:
                return [], max(next_since, since)
            # The robot receives what the browser left, and the other way round.
            source = ex.browser_candidates if receiver == "robot" else ex.robot_candidates
            return [c for n, c in source if n >= since], max(next_since, since)


# -- request parsing helpers ---------------------------------------------------------------


def _json_object(req: RecordedRequest) -> dict:
    if not isinstance(req.json, dict):
        raise BadRequest("the body must be a JSON object")
    return req.json


def _text_field(body: dict, key: str, *, required: bool = True) -> Optional[str]:
    value = body.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str) or not value:
        raise BadRequest(f'"{key}" must be a non-empty text')
    return value


def _query_text(req: RecordedRequest, key: str) -> str:
    value = req.query.get(key)
    if not value:
        raise BadRequest(f'query parameter "{key}" is required')
    return value


def _candidate_entry(body: dict) -> dict:
    candidate = body.get("candidate")
    if not isinstance(candidate, str):
        raise BadRequest('"candidate" must be a text')
    mid = body.get("sdpMid")
    if mid is not None and not isinstance(mid, str):
        raise BadRequest('"sdpMid" must be a text or null')
    index = body.get("sdpMLineIndex")
    if index is not None and (not isinstance(index, int) or isinstance(index, bool)):
        raise BadRequest('"sdpMLineIndex" must be an integer or null')
    return {"candidate": candidate, "sdpMid": mid, "sdpMLineIndex": index}


def loopback_redirect_ok(target: str) -> bool:
    """True when `target` is an http URL on a loopback host (127.0.0.1 or localhost)."""
    try:
        parts = urlsplit(target)
        parts.port  # raises on a malformed port
    except ValueError:
        return False
    return (
        parts.scheme == "http"
        and parts.hostname in LOOPBACK_HOSTS
        and not parts.username
        and not parts.password
    )


_FRONTEND = {
    "operator.js": "application/javascript",
    "operator.css": "text/css",
}


def _frontend_file(name: str) -> str:
    return resources.files(__package__).joinpath("frontend", name).read_text(encoding="utf-8")


async def _on_disk(work, *args):
    """Run a dataset write off the event loop; a failed write becomes a 500 reply."""
    try:
        return await asyncio.to_thread(work, *args), None
    except OSError as exc:
        log.exception("dataset write failed")
        return None, _error(500, f"cannot write the dataset: {exc}")


class Handlers:
    def __init__(self, state: BackendState) -> None:
        self.state = state

    # -- session API ---------------------------------------------------------------
    async def episodes_end(self, req: RecordedRequest, _: web.Request) -> web.Response:
        body = _json_object(req)
        user_id = _text_field(body, "userId")
        if self.state.datasets is not None:
            _, failed = await _on_disk(self.state.datasets.end_episode, user_id)
            if failed is not None:
                return failed
        return web.json_response(self.state.end_episode(user_id))

    async def episodes_reset(self, req: RecordedRequest, _: web.Request) -> web.Response:
        body = _json_object(req)
        user_id = _text_field(body, "userId")
        if self.state.datasets is not None:
            self.state.datasets.reset_episode(user_id)
        return web.json_response(self.state.reset_episode(user_id))

    async def sessions_end(self, req: RecordedRequest, _: web.Request) -> web.Response:
        body = _json_object(req)
        user_id = _text_field(body, "userId")
        path = None
        if self.state.datasets is not None:
            path, failed = await _on_disk(
                self.state.datasets.export, user_id, body.get("repoId"), body.get("robotType"), body.get("fps")
            )
            if failed is not None:
                return failed
        reply = self.state.end_session(user_id, body.get("repoId"))
        if path is not None:
            reply["dataset"] = str(path)
        self.state.note_export(user_id, reply)
        return web.json_response(reply)

    async def recording(self, req: RecordedRequest, _: web.Request) -> web.Response:
        return web.json_response(self.state.progress(_query_text(req, "userId")))

    # -- signalling ----------------------------------------------------------------
    async def post_offer(self, req: RecordedRequest, _: web.Request) -> web.Response:
        body = _json_object(req)
        user_id = _text_field(body, "userId")
        _text_field(body, "sdp")
        if body.get("type", "offer") != "offer":
            raise BadRequest('"type" must be "offer"')
        names = body.get("cameraNames", [])
        if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
            raise BadRequest('"cameraNames" must be a list of texts')
        if self.state.datasets is not None:
            _, failed = await _on_disk(self.state.datasets.new_session, user_id)
            if failed is not None:
                return failed
        offer_id = self.state.put_offer(user_id, dict(body))
        return web.json_response({"status": "ok", "offerId": offer_id})

    async def get_offer(self, req: RecordedRequest, _: web.Request) -> web.Response:
        user_id = _query_text(req, "userId")
        found = self.state.get_offer(user_id)
        if found is None:
            return web.json_response({"offerId": None, "sdp": ""})
        offer_id, offer = found
        return web.json_response(
            {
                "offerId": offer_id,
                "type": "offer",
                "sdp": offer["sdp"],
                "userId": user_id,
                "hostname": offer.get("hostname"),
                "ip": offer.get("ip"),
                "cameraNames": offer.get("cameraNames", []),
            }
        )

    async def post_answer(self, req: RecordedRequest, _: web.Request) -> web.Response:
        body = _json_object(req)
        user_id = _text_field(body, "userId")
        sdp = _text_field(body, "sdp")
        sdp_type = body.get("type", "answer")
        if not isinstance(sdp_type, str) or not sdp_type:
            raise BadRequest('"type" must be a non-empty text')
        offer_id = body.get("offerId")
        if offer_id is not None and (not isinstance(offer_id, int) or isinstance(offer_id, bool)):
            raise BadRequest('"offerId" must be an integer')
        try:
            current = self.state.put_answer(user_id, {"sdp": sdp, "type": sdp_type}, offer_id)
        except LookupError as exc:
            return _error(404, str(exc))
        except ValueError as exc:
            return _error(409, str(exc))
        return web.json_response({"status": "ok", "offerId": current})

    async def get_answer(self, req: RecordedRequest, _: web.Request) -> web.Response:
        user_id = _query_text(req, "userId")
        answer = self.state.get_answer(user_id)
        if answer is None:
            return web.json_response({"sdp": ""})
        style = self.state.answer_style
        reply: dict = {"sdp": answer["sdp"]}
        if style == "type":
            reply["type"] = answer["type"]
        elif style == "sdpType":
            reply["sdpType"] = answer["type"]
        elif style == "empty-type":
            reply["type"] = ""
            reply["sdpType"] = answer["type"]
        return web.json_response(reply)

    async def post_ice(self, req: RecordedRequest, _: web.Request) -> web.Response:
        body = _json_object(req)
        sender = body.get("sender")
        if sender not in ("robot", "browser"):
            raise BadRequest('"sender" must be "robot" or "browser"')
        user_id = _text_field(body, "userId")
        cursor = self.state.add_candidate(sender, user_id, _candidate_entry(body))
        return web.json_response({"status": "ok", "cursor": cursor})

    async def get_ice(self, req: RecordedRequest, _: web.Request) -> web.Response:
        user_id = _query_text(req, "userId")
        receiver = req.query.get("receiver")
        if receiver not in ("robot", "browser"):
            raise BadRequest('query parameter "receiver" must be "robot" or "browser"')
        since_text = req.query.get("since", "0")
        try:
            since = int(since_text)
        except ValueError:
            raise BadRequest(f'query parameter "since" must be an integer, got {since_text!r}') from None
        if since < 0:
            raise BadRequest('query parameter "since" must not be negative')
        candidates, next_since = self.state.candidates_for(receiver, user_id, since)
        return web.json_response({"candidates": candidates, "nextSince": next_since})

    # -- front end -----------------------------------------------------------------
    async def tavemo_login(self, req: RecordedRequest, _: web.Request) -> web.Response:
        target = req.query.get("redirect_uri")
        if not target:
            return web.Response(status=400, text='query parameter "redirect_uri" is required\n')
        if not loopback_redirect_ok(target):
            return web.Response(
                status=400, text="redirect_uri must be an http URL on 127.0.0.1 or localhost\n"
            )
        sep = "&" if urlsplit(target).query or target.endswith("?") else "?"
        location = target + sep + "username=" + quote(self.state.user_name, safe="")
        raise web.HTTPFound(location)

    async def tavemo_page(self, req: RecordedRequest, _: web.Request) -> web.Response:
        # The sign-in user presets the page's user field; the page's script reads a query
        # "userId" first.
        page = _frontend_file("operator.html").replace("{{USER}}", html.escape(self.state.user_name))
        return web.Response(text=page, content_type="text/html")

    async def frontend_asset(self, req: RecordedRequest, _: web.Request) -> web.Response:
        name = req.path.rsplit("/", 1)[1]
        return web.Response(text=_frontend_file(name), content_type=_FRONTEND[name])


def build_app(state: BackendState) -> web.Application:
    handlers = Handlers(state)
    table = {
        "POST /sessions/episodes/end": handlers.episodes_end,
        "POST /sessions/episodes/reset": handlers.episodes_reset,
        "POST /sessions/end": handlers.sessions_end,
        "POST /webrtc/offer": handlers.post_offer,
        "GET /webrtc/offer": handlers.get_offer,
        "POST /webrtc/answer": handlers.post_answer,
        "GET /webrtc/answer": handlers.get_answer,
        "POST /webrtc/ice": handlers.post_ice,
        "GET /webrtc/ice": handlers.get_ice,
        "GET /api/auth/tavemo-login": handlers.tavemo_login,
        "GET /api/recording": handlers.recording,
        "GET /tavemo": handlers.tavemo_page,
        "GET /tavemo/operator.js": handlers.frontend_asset,
        "GET /tavemo/operator.css": handlers.frontend_asset,
    }
    assert set(table) == set(ROUTES)

    async def dispatch(request: web.Request) -> web.StreamResponse:
        body = await request.read()
        try:
            parsed = json.loads(body) if body else None
        except (ValueError, UnicodeDecodeError):
            parsed = None
        query: dict[str, str] = {}
        for key, value in request.query.items():
            query.setdefault(key, value)
        rec = RecordedRequest(
            method=request.method,
            path=request.path,
            raw_path=request.raw_path,
            query=query,
            headers=CIMultiDict(request.headers),
            body=body,
            json=parsed,
            received_at=time.monotonic(),
        )
        state.record(rec)
        route = rec.route
        handler = table.get(route)
        if handler is None:
            if any(r.split(" ", 1)[1] == request.path for r in ROUTES):
                return _error(405, f"method {request.method} not allowed on {request.path}")
            return _error(404, f"no route {request.path}")

        override = state.override_for(route)
        if override is not None and override.delay:
            await asyncio.sleep(override.delay)
        if override is not None and override.replaces_reply:
            status = override.status if override.status is not None else 200
            if override.json is not _UNSET:
                resp = web.Response(status=status, text=json.dumps(override.json), content_type="application/json")
            elif override.text is not None:
                resp = web.Response(status=status, text=override.text, content_type="text/plain")
            elif status == 204:
                resp = web.Response(status=204)
            elif status < 400:
                resp = web.json_response({}, status=status)
            else:
                resp = _error(status, f"forced status {status}")
        else:
            try:
                resp = await handler(rec, request)
            except BadRequest as exc:
                resp = _error(400, str(exc))
        if override is not None and override.content_type and resp.status != 204:
            resp.content_type = override.content_type
        return resp

    app = web.Application(client_max_size=16 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", dispatch)
    return app
