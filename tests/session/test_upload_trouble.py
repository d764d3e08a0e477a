"""Uploads that the Flight server refuses: the terminal gets the first failure of each kind in full
and the repeats counted in one line at most every few seconds, the operator's page hears at once
that frames are not delivered ("upload_warning" with the reason) and again when they are, and the
delivery figures count exactly the frames the server did not take."""

import re
import time

from quorlix.session import TavemoSession

from tests.session.slow_link import CAM, obs

REFUSAL = "the upload credential was not accepted: " + "x" * 500  # a long text from the outside


def warnings(browser):
    return [m for m in browser.messages if isinstance(m, dict) and m.get("status") == "upload_warning"]


def test_three_seconds_of_refused_uploads(backend, connected, capsys):
    session, browser = connected
    capsys.readouterr()
    backend.flight.refuse(3.0, REFUSAL)
    refused_until = time.monotonic() + 3.0
    start = time.monotonic()
    for i in range(150):  # 5 s at 30 fps
        due = start + i / 30
        while time.monotonic() < due:
            time.sleep(0.002)
        session.log_frame(obs(i), [0.0], episode_end=i == 149)
    assert session.end_episode() is True

    told = warnings(browser)
    assert len(told) == 2, told
    failing, resumed = told
    assert "resumed" not in failing and failing["message"].startswith("Frames are not reaching the backend: ")
    assert failing["reason"].startswith("the upload credential was not accepted") or "Unauthenticated" in \
        failing["reason"], failing
    assert len(failing["reason"]) <= 350 and len(failing["message"]) <= 400  # cut: the outside text was 540
    assert resumed["resumed"] is True and resumed["message"].startswith("Frames reach the backend again (")

    out = capsys.readouterr().out.splitlines()
    first = [line for line in out if line.startswith(("Error sending metadata: ", "Flight error: "))]
    assert sorted(line.split(": ")[0] for line in first) == ["Error sending metadata", "Flight error"], out
    assert all(len(line) <= 400 for line in first), first
    repeats = [re.fullmatch(r"\[gRPC Client\] (\d+) more upload\(s\) failed with (.*) \(as above\)", line)
               for line in out if " more upload(s) failed with " in line]
    assert all(repeats) and len(repeats) <= 4, out  # 3 s of failures: at most one line per kind a 5 s
    (again,) = [line for line in out if line.startswith("[gRPC Client] Frames reach the backend again (")]
    failed = int(re.search(r"\((\d+) upload", again)[1])
    assert failed == len(first) + sum(int(m[1]) for m in repeats)

    # The figures are the server's: every frame of which a part was refused is not delivered.
    counts = session.delivery_counts()
    stored = {b.frame_idx for b in backend.batches(user_id="dora", kind="data")} & \
             {b.frame_idx for b in backend.batches(user_id="dora", kind="images")}
    assert counts["delivered"] == len(stored) and counts["not_delivered"] == 150 - len(stored), counts
    assert 0 < counts["not_delivered"] <= (refused_until - start) * 30 + 10


def test_a_server_that_refuses_all_along_is_told_once(backend, capsys):
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="fred")
    backend.flight.refuse(60.0)
    try:
        for i in range(60):
            session.log_frame(obs(i), [0.0])
        session._grpc.wait_pending()
    finally:
        session.close(export=False)
    out = capsys.readouterr().out.splitlines()
    assert len([line for line in out if line.startswith(("Error sending metadata: ", "Flight error: "))]) == 2
    counted = sum(int(m[1]) for line in out
                  if (m := re.fullmatch(r"\[gRPC Client\] (\d+) more upload\(s\) failed with .* \(as above\)", line)))
    assert counted == 120 - 2, out
    assert session.delivery_counts()["not_delivered"] == 60


def test_the_page_is_told_in_coroutine_use_too(backend, browser_peer):
    """Webcam mode runs the session on its own event loop: the upload threads' news reaches the
    page through that loop."""
    import asyncio

    browser = browser_peer("gil")

    async def main():
        session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="gil")
        try:
            assert await session.connect(timeout=20, blocking=False) is True
            backend.flight.refuse(1.0)
            for i in range(60):  # 2 s at 30 fps, on the loop
                session.log_frame(obs(i), [0.0])
                await asyncio.sleep(1 / 30)
            await asyncio.to_thread(session._grpc.wait_pending)
            await asyncio.to_thread(lambda: len(warnings(browser)) == 2 or browser.wait_for_message(
                lambda m: isinstance(m, dict) and m.get("resumed") is True, timeout=10))
        finally:
            await session.close(export=False, blocking=False)

    asyncio.run(main())
    told = warnings(browser)
    assert [m.get("resumed", False) for m in told] == [False, True], told


class SlowTerminal:
    """A stdout whose writes take a while (the GIL let go meanwhile, as a busy terminal or pipe
    does): the other upload worker runs in the middle of a report."""

    def __init__(self):
        self.lines = []

    def write(self, text):
        time.sleep(0.02)
        self.lines.append(text)
        return len(text)

    def flush(self):
        pass

    def text(self):
        return "".join(self.lines).splitlines()


def test_both_workers_reporting_at_once_say_each_thing_once(backend, monkeypatch):
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="hugo")
    notices = []
    session._grpc._set_upload_notice(lambda text, **extra: notices.append((text, extra)))
    terminal = SlowTerminal()
    monkeypatch.setattr("sys.stdout", terminal)
    backend.flight.refuse(0.5)
    try:
        start = time.monotonic()
        for i in range(45):  # 1.5 s at 30 fps: both kinds fail, then both go through again
            while time.monotonic() < start + i / 30:
                time.sleep(0.002)
            session.log_frame(obs(i), [0.0])
        session._grpc.wait_pending()
    finally:
        session.close(export=False)
    out = terminal.text()
    again = [line for line in out if line.startswith("[gRPC Client] Frames reach the backend again (")]
    assert len(again) == 1, out
    assert [extra.get("resumed", False) for _, extra in notices] == [False, True], notices
    first = [line for line in out if line.startswith(("Error sending metadata: ", "Flight error: "))]
    repeats = [int(m[1]) for line in out
               if (m := re.fullmatch(r"\[gRPC Client\] (\d+) more upload\(s\) failed with .* \(as above\)", line))]
    assert int(re.search(r"\((\d+) upload", again[0])[1]) == len(first) + sum(repeats), out
