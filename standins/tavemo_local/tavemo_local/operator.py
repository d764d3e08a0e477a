"""A scripted operator working the real operator page in headless Chromium.

`OperatorPage` does with the page what a person does: follow the sign-in link that the robot
opened, choose the cameras, start, retry and end episodes, end the session. Every step waits
for what the page shows (buttons enabled, the robot's statuses) with a time-out.

    async with Chromium() as browser:
        page = OperatorPage(browser)
        await page.open(sign_in_url)            # the robot's sign-in address, or the page itself
        await page.wait_connected()
        await page.choose_cameras()
        await page.record_episode(1, seconds=3)
        await page.end_session()

`python -m tavemo_local.operator` runs one short recording this way (used by scripts/demo.sh):
it waits for the sign-in address that the robot asked to open (written into a file by the
BROWSER command of the robot's process), follows it, and records one episode.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import signal
import sys
import time
from pathlib import Path
from typing import Any, Optional

from .chromium import BrowserError, Chromium

STEP_TIMEOUT = 30.0


class OperatorPage:
    def __init__(self, browser: Chromium, timeout: float = STEP_TIMEOUT) -> None:
        self.browser = browser
        self.timeout = timeout

    async def open(self, url: str) -> None:
        """Open `url` (a sign-in address that redirects to the page, or the page itself) and wait
        until the operator page runs."""
        await self.browser.navigate(url)
        await self.browser.wait_for(
            "location.pathname === '/tavemo' && !!window.tavemo && !!window.tavemo.userId", self.timeout
        )

    async def state(self) -> dict:
        return await self.browser.evaluate(
            "(() => { const t = window.tavemo; return {userId: t.userId, link: t.link, phase: t.phase,"
            " episode: t.episode, retried: t.retried, choice: t.choice, progress: t.progress, robot: t.robot,"
            " cameraNames: t.cameraNames, messages: t.messages, sent: t.sent, errors: t.errors,"
            " status: document.getElementById('status').textContent,"
            " videos: [...document.querySelectorAll('#videos figure')].map(f => f.dataset.camera)}; })()"
        )

    async def wait_connected(self, timeout: Optional[float] = None) -> None:
        """Wait until the link is up and the robot has spoken on the control channel."""
        await self.browser.wait_for(
            "window.tavemo.link === 'connected' && window.tavemo.messages.length > 0", timeout or self.timeout
        )

    async def wait_status(self, expression: str, timeout: Optional[float] = None) -> Any:
        """Wait for a condition on the page state `t` (window.tavemo), e.g. "t.phase === 'idle'"."""
        return await self.browser.wait_for(f"(t => {expression})(window.tavemo)", timeout or self.timeout)

    async def choose_cameras(self, selected: Optional[list[str]] = None) -> list[str]:
        """Answer the robot's camera choice: tick `selected` (default: the robot's preselection)."""
        choice = await self.wait_status("t.phase === 'camera_selection' && t.choice")
        if selected is not None:
            await self.browser.evaluate(
                "(names => { for (const box of document.querySelectorAll('#camera-list input'))"
                f" box.checked = names.includes(box.value); }})({json.dumps(selected)})"
            )
        await self.browser.click("#confirm-cameras")
        await self.wait_status("t.sent.some(c => c.command === 'select_cameras')")
        return selected if selected is not None else choice["selected"]

    async def start_episode(self, episode: int) -> None:
        await self.wait_status(f"t.phase === 'waiting' && t.episode === {episode}")
        await self.browser.click("#start")
        await self.wait_status(f"t.phase === 'recording' && t.episode === {episode}")

    async def wait_recorded_frames(self, count: int, timeout: Optional[float] = None) -> int:
        """Wait until the backend holds `count` frames of the open episode (the page's figure)."""
        return await self.wait_status(
            f"t.progress && t.progress.episodeFrames >= {count} && t.progress.episodeFrames", timeout
        )

    async def retry_episode(self) -> None:
        await self.browser.click("#retry")
        await self.wait_status("t.phase === 'recording' && t.retried === true")

    async def end_episode(self, episode: int) -> None:
        await self.browser.click("#end-episode")
        # The robot reports the episode done, then waits for the next one.
        await self.wait_status(
            f"t.messages.some(m => m.status === 'idle' && m.episode === {episode})"
            f" && t.phase === 'waiting' && t.episode === {episode + 1}"
        )

    async def record_retried_episode(self, episode: int, before: int, after: int) -> None:
        """Start an episode, retry it once `before` frames have arrived, and end it once `after`
        frames of the retry have arrived."""
        await self.start_episode(episode)
        await self.wait_recorded_frames(before)
        await self.retry_episode()
        await self.wait_recorded_frames(after)
        await self.end_episode(episode)

    async def record_episode(self, episode: int, seconds: float) -> None:
        await self.start_episode(episode)
        await asyncio.sleep(seconds)
        await self.end_episode(episode)

    async def end_session(self, dataset_name: Optional[str] = None) -> None:
        if dataset_name:
            await self.browser.evaluate(
                f"document.getElementById('dataset-name').value = {json.dumps(dataset_name)}"
            )
        await self.browser.click("#end-session")
        await self.wait_status("t.sent.some(c => c.command === 'end')")

    async def video_colours(self) -> dict:
        """Per camera: the median colour (RGB) of one row near the top of its current video frame."""
        return await self.browser.evaluate(
            """(() => {
              const out = {};
              for (const figure of document.querySelectorAll('#videos figure')) {
                const video = figure.querySelector('video');
                if (!video.videoWidth) continue;
                const canvas = document.createElement('canvas');
                canvas.width = video.videoWidth;
                canvas.height = video.videoHeight;
                const g = canvas.getContext('2d');
                g.drawImage(video, 0, 0);
                const row = g.getImageData(0, Math.floor(video.videoHeight / 8), video.videoWidth, 1).data;
                const median = (c) => {
                  const v = [];
                  for (let i = c; i < row.length; i += 4) v.push(row[i]);
                  v.sort((a, b) => a - b);
                  return v[v.length >> 1];
                };
                out[figure.dataset.camera] = [median(0), median(1), median(2)];
              }
              return out;
            })()"""
        )

    async def video_stats(self) -> dict:
        """Per camera: frames decoded so far and the frame size, from the page's getStats."""
        return await self.browser.evaluate("window.tavemo.readStats()", await_promise=True)


async def wait_for_line(path: Path, timeout: float) -> str:
    """The first line written into `path` (created by someone else), waiting for it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = path.read_text().strip().splitlines()
            if line:
                return line[0]
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(f"nothing was written to {path} within {timeout} s")
        await asyncio.sleep(0.1)


async def _demo(args: argparse.Namespace) -> dict:
    async with Chromium() as browser:
        page = OperatorPage(browser, timeout=args.timeout)
        url = await wait_for_line(Path(args.sign_in_file), args.timeout) if args.sign_in_file else args.url
        print(f"operator: opening {url}", flush=True)
        await page.open(url)
        await page.wait_connected(timeout=args.timeout)
        print("operator: connected to the robot", flush=True)
        chosen = await page.choose_cameras()
        print(f"operator: cameras chosen: {', '.join(chosen) or 'none'}", flush=True)
        await page.start_episode(1)
        print(f"operator: recording episode 1 for {args.seconds:g} s", flush=True)
        await asyncio.sleep(args.seconds)
        stats = await page.video_stats()
        if args.screenshot:
            await browser.screenshot(args.screenshot)
        await page.end_episode(1)
        await page.end_session()
        print("operator: session ended; the robot exports the dataset", flush=True)
        return stats


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tavemo_local.operator",
        description="Record one short episode through the operator page in headless Chromium.",
    )
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--url", help="address to open: the operator page, or a sign-in address")
    where.add_argument("--sign-in-file", help="wait for the sign-in address to be written into this file")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of the episode (default 3)")
    parser.add_argument("--timeout", type=float, default=120.0, help="bound of each step in seconds")
    parser.add_argument("--screenshot", help="keep a screenshot of the page while recording here")
    args = parser.parse_args(argv)

    def interrupted(*_):
        # One interrupt ends the run; further ones (a terminal's Ctrl-C and then the starting
        # script's own) must not cut the browser's shutdown short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupted)
    try:
        stats = asyncio.run(_demo(args))
    except (BrowserError, TimeoutError) as exc:
        print(f"operator: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    for camera, figures in stats.items():
        print(f"operator: {camera}: {figures['framesDecoded']} video frames decoded "
              f"({figures['width']}x{figures['height']})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
