"""The operator page in Chromium, working `quorlix capture` through episode ends that are not
plain: an end the backend refuses is shown as not completed with its reason (the episode is
still open there) until the backend takes it, and an end waiting on a slow link names the episode
by the page's own number, not by the robot's upload index (which counts from 0 and stays behind
after a refused end).

The installed command against simulated arms, the local backend keeping its datasets on disk,
headless Chromium as the operator, in a loopback-only namespace.
"""

from __future__ import annotations

import asyncio
import re

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")

from tavemo_local import LocalBackend  # noqa: E402

from tests.e2e.browser_steps import signed_in, text_of, wait_exit  # noqa: E402
from tests.e2e.checks import SLOW_PUT  # noqa: E402

END = "POST /sessions/episodes/end"


def test_the_operator_page_shows_a_refused_end_and_the_episode_an_end_waits_for(tmp_path, rig, artefacts):
    from tavemo_local.chromium import Chromium

    with LocalBackend(data_dir=tmp_path / "data") as backend:
        r = rig(backend)
        capture = r.quorlix("capture")

        async def shown(browser):
            return await text_of(browser, "status"), await text_of(browser, "notice")

        async def operate():
            async with Chromium() as browser:
                page, _ = await signed_in(browser, r.sign_in_file)
                await page.start_episode(1)
                await page.wait_recorded_frames(10)

                # Refused, and refused again when asked twice more: the episode stays open.
                backend.set_override(END, status=500, text="episode store busy", times=3)
                await browser.click("#end-episode")
                await page.wait_status("t.phase === 'idle' && t.endRefused !== null")
                refused = (*await shown(browser), await text_of(browser, "delivery"))
                await browser.screenshot(artefacts / "operator-page-end-refused.png")
                await page.wait_status("t.phase === 'waiting' && t.episode === 2")
                waiting = await shown(browser)

                # The next start has the end asked once more, which the backend now takes.
                await page.start_episode(2)
                taken = await browser.evaluate(
                    "window.tavemo.messages.filter(m => m.status === 'idle').map(m => m.completed)")
                assert await page.wait_status("t.endRefused === null")
                await page.wait_recorded_frames(10)

                # Episode 2 is the robot's upload episode 1: the page names it 2 while its end waits.
                backend.flight.put_delay = SLOW_PUT
                await asyncio.sleep(2.0)
                await browser.click("#end-episode")
                await page.wait_status("t.phase === 'ending_episode' && t.ending && t.ending.waited >= 1")
                ending = await text_of(browser, "status")
                robot_index = await browser.evaluate(
                    "window.tavemo.messages.filter(m => m.status === 'ending_episode').pop().episode")
                await browser.screenshot(artefacts / "operator-page-end-waiting.png")
                backend.flight.put_delay = 0.0
                await page.wait_status("t.phase === 'waiting' && t.episode === 3")
                completed = await shown(browser)
                await page.end_session()
                return refused, waiting, taken, ending, robot_index, completed

        refused, waiting, taken, ending, robot_index, completed = asyncio.run(operate())
        assert wait_exit(capture, 60, lambda: r.log("capture")) == 0, r.log("capture")

    assert refused[0] == "episode 1 not completed (still open on the backend)"
    assert refused[1] == ("episode 1 was not completed: the backend answered 500 Internal Server Error; it is still "
                          "open on the backend, whose end the robot asks again (also before the next episode starts)")
    assert re.fullmatch(r"episode 1: \d+ frame\(s\), .* \(not completed\)", refused[2]), refused[2]
    # waiting for the next start, the page still says that episode 1 is open
    assert waiting == ("ready to start episode 2", refused[1])
    assert taken == [False, True]  # refused (asked twice more meanwhile), then taken at the start
    assert robot_index == 1
    assert re.fullmatch(r"ending episode 2: \d+ of \d+ frame\(s\) still on their way to the backend "
                        r"\(\d+ s of at most 10 s\)", ending), ending
    assert completed[0] == "ready to start episode 3" and "not completed" not in completed[1]
