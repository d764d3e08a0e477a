"""The recorded frame rate is the declared one: over 30 s of recording with the simulated arms and
cameras, the frames are 1/fps apart on average. The episode's own clock is the measure: frames are
due on its deadlines k / fps, so the frame count over its duration is exact unless steps were lost."""

import os

from quorlix.capture import teleop_loop

from .conftest import CAMS

FPS = 30
SECONDS = 30.0


class CountingSession:
    """The session as the control loop sees it, with no browser: no command, always connected;
    logged frames are kept."""

    def __init__(self):
        self.frames = []

    def wait_for_command(self, timeout=1.0, blocking=True):
        return None

    is_connected = True

    def update_frame(self, key, frame):
        pass

    def log_frame(self, observation, action, episode_end=False):
        self.frames.append((observation["timestamp"], episode_end))

    def end_episode(self):
        return True


def test_frames_are_one_frame_period_apart_on_average(rig):
    session = CountingSession()
    reason, _ = teleop_loop(rig.teleop, rig.robot, FPS, rig.tap, rig.rop, CAMS, duration=SECONDS, session=session)
    assert reason == "duration"
    *regular, (closing, flagged) = session.frames
    assert flagged and not any(end for _, end in regular)
    stamps = [t for t, _ in regular]
    # the deadlines due within the episode (k / fps up to its last step), against the frames taken
    due = int(stamps[-1] * FPS + 1e-6)
    mean_gap = (stamps[-1] - stamps[0]) / (len(stamps) - 1)
    print(f"{len(stamps)} frames for {due} deadlines over {closing:.3f} s, mean gap {mean_gap * 1000:.3f} ms "
          f"(load {os.getloadavg()[0]:.1f})")
    assert closing >= SECONDS
    assert abs(len(stamps) - SECONDS * FPS) <= 0.01 * SECONDS * FPS
    assert abs(mean_gap * FPS - 1) <= 0.01
