"""Steps of the tests that work `quorlix` through the operator page in headless Chromium: the page
opened through the sign-in with its cameras chosen, an element's text, the command's end.
"""

from __future__ import annotations

import time
from typing import Callable

from tavemo_local.operator import OperatorPage, wait_for_line


async def signed_in(browser, sign_in_file):
    """The operator page opened at the sign-in address that `quorlix` asked to open (written down
    in `sign_in_file`), connected to the robot, with its cameras chosen: (page, the cameras chosen)."""
    page = OperatorPage(browser, timeout=60)
    await page.open(await wait_for_line(sign_in_file, 60))
    await page.wait_connected()
    return page, await page.choose_cameras()


async def text_of(browser, element):
    return await browser.evaluate(f"document.getElementById({element!r}).textContent")


def wait_exit(proc, timeout: float, log: str | Callable[[], str] = "") -> int:
    """The command's exit status; `log` (or what it returns when the wait runs out) tells why not."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        if time.monotonic() >= deadline:
            raise AssertionError(f"the command did not end within {timeout} s:\n{log() if callable(log) else log}")
        time.sleep(0.1)
    return proc.returncode
