"""A headless Chromium as the operator's browser, driven over the DevTools protocol.

    async with Chromium() as browser:
        await browser.navigate(backend.http_url + "/tavemo?userId=alice")
        await browser.wait_for("window.tavemo && window.tavemo.link === 'connected'", timeout=20)
        await browser.click("#start")
        await browser.screenshot(path)

Chromium is Debian's (`apt-get install --no-install-recommends chromium`), run directly from
/usr/lib/chromium/chromium (the /usr/bin wrapper script is not needed), with a fresh profile
in a temporary directory that is removed at the end. It is kept off the network: no
background services, and every host name but 127.0.0.1 fails to resolve; the tests also run it
in a network namespace that has only loopback. WebRTC on loopback needs both
--allow-loopback-in-peer-connection and the mDNS hiding of local addresses turned off.

The protocol runs over the page's websocket with aiohttp; nothing else is needed.
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Optional

import aiohttp

CHROMIUM = os.environ.get("TAVEMO_CHROMIUM", "/usr/lib/chromium/chromium")

FLAGS = (
    "--headless=new",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-breakpad",
    "--disable-dev-shm-usage",
    "--mute-audio",
    "--allow-loopback-in-peer-connection",
    "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,OptimizationHints",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    "--remote-debugging-port=0",
)

START_TIMEOUT = 30.0
CALL_TIMEOUT = 30.0


def _die_with_driver() -> list[str]:
    """A prefix that has the browser killed when the thread that started it ends without closing
    it, so that no browser outlives its driver (util-linux's setpriv sets the parent-death
    signal, which the exec keeps; nothing runs in the child between fork and exec)."""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL", "--"] if setpriv else []


# A test run under the sanitizers (scripts/sanitize.sh) preloads their runtime into every process it
# starts; Chromium is not built for it and then never opens its DevTools port, so the browser gets
# the environment without the preload and the sanitizer settings.
_SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")


def _browser_environment() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARIABLES}


def available(binary: str = CHROMIUM) -> bool:
    return os.path.isfile(binary) and os.access(binary, os.X_OK)


class BrowserError(RuntimeError):
    pass


class Chromium:
    def __init__(self, binary: str = CHROMIUM, width: int = 1280, height: int = 860) -> None:
        self.binary = binary
        self.width, self.height = width, height
        self.profile: Optional[str] = None
        self.proc: Optional[subprocess.Popen] = None
        self.console: list[str] = []       # console messages and page errors, for diagnosis
        self._http: Optional[aiohttp.ClientSession] = None
        self._ws: Optional[aiohttp.ClientWebSocketResponse] = None
        self._reader: Optional[asyncio.Task] = None
        self._next_id = 0
        self._calls: dict[int, asyncio.Future] = {}

    # -- start and stop ------------------------------------------------------------------
    async def start(self) -> "Chromium":
        if not available(self.binary):
            raise BrowserError(f"Chromium not found at {self.binary} (scripts/setup.sh installs it as root)")
        self.profile = tempfile.mkdtemp(prefix="tavemo-chromium-")
        args = [self.binary, *FLAGS, f"--user-data-dir={self.profile}", f"--window-size={self.width},{self.height}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
        log = open(os.path.join(self.profile, "chromium.log"), "wb")
        try:
            # Its own process group: stopping it reaches its helper processes too.
            self.proc = subprocess.Popen(
                [*_die_with_driver(), *args, "about:blank"],
                env=_browser_environment(),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                start_new_session=True,
            )
        finally:
            log.close()
        try:
            port = await self._devtools_port()
            self._http = aiohttp.ClientSession()
            page = await self._page_target(port)
            self._ws = await self._http.ws_connect(page["webSocketDebuggerUrl"], max_msg_size=0)
            self._reader = asyncio.create_task(self._read())
            await self.call("Page.enable")
            await self.call("Runtime.enable")
            await self.set_viewport(self.width, self.height)
        except BaseException:
            await self.close()
            raise
        return self

    async def _devtools_port(self) -> int:
        assert self.profile is not None and self.proc is not None
        marker = Path(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BrowserError(f"Chromium exited with {self.proc.returncode}: {self.log_tail()}")
            try:
                text = marker.read_text().split()
                if text:
                    return int(text[0])
            except (OSError, ValueError):
                pass
            await asyncio.sleep(0.05)
        raise BrowserError(f"Chromium did not open its DevTools port within {START_TIMEOUT} s: {self.log_tail()}")

    async def _page_target(self, port: int) -> dict:
        assert self._http is not None
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                async with self._http.get(f"http://127.0.0.1:{port}/json/list") as reply:
                    for target in await reply.json(content_type=None):
                        if target.get("type") == "page" and target.get("webSocketDebuggerUrl"):
                            return target
            except aiohttp.ClientError:
                pass
            if time.monotonic() > deadline:
                raise BrowserError("Chromium shows no page target")
            await asyncio.sleep(0.05)

    def log_tail(self, lines: int = 20) -> str:
        if self.profile is None:
            return ""
        try:
            text = Path(self.profile, "chromium.log").read_text(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    async def close(self) -> None:
        if self._reader is not None:
            self._reader.cancel()
            await asyncio.gather(self._reader, return_exceptions=True)
            self._reader = None
        if self._ws is not None:
            await self._ws.close()
            self._ws = None
        if self._http is not None:
            await self._http.close()
            self._http = None
        proc, self.proc = self.proc, None
        if proc is not None and proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                await asyncio.to_thread(proc.wait, 10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                await asyncio.to_thread(proc.wait, 10)
        if self.profile is not None:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None

    async def __aenter__(self) -> "Chromium":
        return await self.start()

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    # -- protocol ------------------------------------------------------------------------
    async def _read(self) -> None:
        assert self._ws is not None
        async for message in self._ws:
            if message.type != aiohttp.WSMsgType.TEXT:
                continue
            data = json.loads(message.data)
            call = self._calls.pop(data.get("id"), None) if "id" in data else None
            if call is not None and not call.done():
                if "error" in data:
                    call.set_exception(BrowserError(f"{data['error'].get('message')}: {data['error'].get('data', '')}"))
                else:
                    call.set_result(data.get("result", {}))
            elif data.get("method") == "Runtime.consoleAPICalled":
                params = data["params"]
                text = " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
                self.console.append(f"console.{params.get('type')}: {text}")
            elif data.get("method") == "Runtime.exceptionThrown":
                details = data["params"].get("exceptionDetails", {})
                self.console.append(f"page error: {_exception_text(details)}")
        for call in self._calls.values():
            if not call.done():
                call.set_exception(BrowserError("the DevTools connection closed"))

    async def call(self, method: str, timeout: float = CALL_TIMEOUT, **params: Any) -> dict:
        if self._ws is None:
            raise BrowserError("the browser is not running")
        self._next_id += 1
        call_id = self._next_id
        future = asyncio.get_running_loop().create_future()
        self._calls[call_id] = future
        await self._ws.send_str(json.dumps({"id": call_id, "method": method, "params": params}))
        try:
            return await asyncio.wait_for(future, timeout)
        finally:
            self._calls.pop(call_id, None)

    # -- page operations -----------------------------------------------------------------
    async def set_viewport(self, width: int, height: int) -> None:
        # New headless makes the window shorter than --window-size asks; the page's size is set here.
        await self.call(
            "Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1, mobile=False
        )

    async def navigate(self, url: str) -> None:
        reply = await self.call("Page.navigate", url=url)
        if reply.get("errorText"):
            raise BrowserError(f"navigating to {url} failed: {reply['errorText']}")

    async def evaluate(self, expression: str, *, await_promise: bool = False, timeout: float = CALL_TIMEOUT) -> Any:
        """The value of a JavaScript expression in the page (returned by value)."""
        reply = await self.call(
            "Runtime.evaluate",
            timeout=timeout,
            expression=expression,
            awaitPromise=await_promise,
            returnByValue=True,
            userGesture=True,
        )
        if "exceptionDetails" in reply:
            raise BrowserError(f"{expression!r} raised {_exception_text(reply['exceptionDetails'])}")
        return reply.get("result", {}).get("value")

    async def wait_for(self, expression: str, timeout: float = 10.0, interval: float = 0.05) -> Any:
        """Poll a JavaScript expression until it is truthy; return its value."""
        deadline = time.monotonic() + timeout
        last_error: Optional[Exception] = None
        while True:
            try:
                value = await self.evaluate(expression)
                if value:
                    return value
            except BrowserError as exc:  # the page may be between two documents
                last_error = exc
            if time.monotonic() > deadline:
                hint = f" (last error: {last_error})" if last_error else ""
                raise TimeoutError(f"{expression!r} not true within {timeout} s{hint}; console: {self.console[-10:]}")
            await asyncio.sleep(interval)

    async def click(self, selector: str, timeout: float = 10.0) -> None:
        """Click the element once it exists and is enabled."""
        js = json.dumps(selector)
        await self.wait_for(f"(() => {{ const e = document.querySelector({js}); return !!e && !e.disabled; }})()", timeout)
        await self.evaluate(f"document.querySelector({js}).click()")

    async def screenshot(self, path: os.PathLike | str) -> Path:
        reply = await self.call("Page.captureScreenshot", format="png", captureBeyondViewport=False)
        target = Path(path)
        target.write_bytes(base64.b64decode(reply["data"]))
        return target


def _exception_text(details: dict) -> str:
    exc = details.get("exception") or {}
    return exc.get("description") or details.get("text") or "an exception"
