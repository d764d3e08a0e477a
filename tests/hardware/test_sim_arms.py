"""Arms built through the factories from registered configurations, on simulated servo buses,
and a 10 s teleoperation loop at 120 Hz with a leader, a follower and a synthetic camera."""

import subprocess
import sys
import time

import pytest

pytest.importorskip("lerobot._native", reason="the LeRobot stand-in is not installed")
from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig  # noqa: E402
from lerobot.utils.errors import DeviceNotConnectedError  # noqa: E402
from lerobot.processor import make_default_processors  # noqa: E402
from lerobot.robots import RobotConfig, make_robot_from_config  # noqa: E402
from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config  # noqa: E402
from lerobot.utils.robot_utils import precise_sleep  # noqa: E402
from servo_sim import ServoBusSimulator  # noqa: E402

JOINTS = ["shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"]
ARMS = [("so101", "feetech"), ("so100", "feetech"), ("koch", "dynamixel")]


pytestmark = pytest.mark.usefixtures("device_types")


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("kind,protocol", ARMS)
def test_follower_follows_sent_actions_and_releases_on_disconnect(kind, protocol, make_robot):
    with ServoBusSimulator(protocol, range(1, 7), speed=40_000) as sim:
        sim.set_position(3, 3072)  # elbow at +90 degrees before connecting
        robot = make_robot(kind, sim.device)
        robot.connect()
        try:
            assert all(sim.torque().values())
            state = robot.get_observation()
            assert list(state) == [f"{j}.pos" for j in JOINTS]
            assert state["elbow_flex.pos"] == pytest.approx(90.0)
            # Connecting holds the arm where it stood: nothing moved.
            assert sim.goals()[3] == 3072
            sent = robot.send_action({"shoulder_pan.pos": -45.0, "gripper.pos": 30.0})
            assert sent == pytest.approx({"shoulder_pan.pos": -45.0, "gripper.pos": 30.0}, abs=0.1)
            assert wait_for(lambda: sim.positions()[1] == 1536 and sim.positions()[6] == 2389)
            obs = robot.get_observation()
            assert obs["shoulder_pan.pos"] == pytest.approx(-45.0)
            assert obs["gripper.pos"] == pytest.approx(30.0, abs=0.1)
            assert obs["elbow_flex.pos"] == pytest.approx(90.0)
        finally:
            robot.disconnect()
        assert not any(sim.torque().values())
        with pytest.raises(DeviceNotConnectedError):
            robot.get_observation()


def test_follower_leaves_out_entries_that_name_no_joint_position(make_robot):
    with ServoBusSimulator("feetech", range(1, 7)) as sim:
        robot = make_robot("so101", sim.device)
        robot.connect()
        try:
            goals = sim.goals()
            assert robot.send_action({"elbow.pos": 1.0, "gripper.vel": 1.0, "a": None}) == {}
            assert robot.send_action({"a": None, "gripper.pos": 0.0}) == {"gripper.pos": 0.0}
            assert sim.goals() == goals  # the gripper was already there
            with pytest.raises(ValueError, match="finite"):
                robot.send_action({"gripper.pos": float("nan")})
        finally:
            robot.disconnect()


def test_targets_beyond_the_range_are_clamped(make_robot):
    with ServoBusSimulator("feetech", range(1, 7)) as sim:
        robot = make_robot("so101", sim.device)
        robot.connect()
        try:
            sent = robot.send_action({"wrist_roll.pos": 720.0})
            assert wait_for(lambda: sim.goals()[5] == 4095)
            assert sent["wrist_roll.pos"] == pytest.approx(179.912, abs=1e-3)
        finally:
            robot.disconnect()


@pytest.mark.parametrize("kind,protocol", ARMS)
def test_leader_action_follows_the_hand(kind, protocol, make_leader):
    script = lambda t: {2: 2048 + 2048 * min(t / 0.2, 1.0) - 1}  # noqa: E731  (lift raised by hand)
    with ServoBusSimulator(protocol, range(1, 7), role="leader", script=script) as sim:
        leader = make_leader(kind, sim.device)
        leader.connect()
        try:
            assert not any(sim.torque().values())
            time.sleep(0.3)
            action = leader.get_action()
            assert list(action) == [f"{j}.pos" for j in JOINTS]
            assert action["shoulder_lift.pos"] == pytest.approx(179.912, abs=1e-3)
            assert action["shoulder_pan.pos"] == 0.0
        finally:
            leader.disconnect()


def test_connect_names_the_motors_that_do_not_answer(make_robot):
    with ServoBusSimulator("feetech", range(1, 6)) as sim:  # the gripper (id 6) is missing
        robot = make_robot("so101", sim.device)
        with pytest.raises(ConnectionError, match=r"'gripper' \(id 6\)"):
            robot.connect()
        assert not robot.is_connected
        # The failed connect released the port: a scan can use it.
        assert type(robot.bus).scan_port(sim.device) == {1_000_000: [1, 2, 3, 4, 5]}


def test_connect_to_a_missing_port_fails_clearly(make_robot):
    robot = make_robot("koch", "/dev/no-such-arm")
    with pytest.raises(ConnectionError, match="could not open serial port /dev/no-such-arm"):
        robot.connect()


def test_connect_fails_and_closes_the_bus_when_a_camera_does_not_open(tmp_path, make_robot):
    with ServoBusSimulator("feetech", range(1, 7)) as sim:
        cam = OpenCVCameraConfig(index_or_path=str(tmp_path / "missing.avi"), width=640, height=480, fps=30)
        robot = make_robot("so101", sim.device, cameras={"front": cam})
        with pytest.raises(ConnectionError, match="missing.avi"):
            robot.connect()
        assert not robot.is_connected
        assert not any(sim.torque().values())


def test_keyboard_actions_leave_the_arm_where_it_stands(make_robot, keyboard_teleop):
    """The keyboard names its keys, which no arm joint answers to: with keys or without, the arm
    holds where it stood, as with the library's keyboard teleoperator."""
    with ServoBusSimulator("feetech", range(1, 7), speed=40_000) as sim:
        sim.set_position(2, 2500)
        robot = make_robot("so101", sim.device)
        teleop = keyboard_teleop
        teleop_pipeline, _, _ = make_default_processors()
        teleop.connect()
        robot.connect()
        try:
            before = sim.positions()
            for key in (None, "q", None):
                if key:
                    teleop.press(key)
                action = teleop_pipeline((teleop.get_action(), None))
                assert action == ({key: None} if key else {})
                assert robot.send_action(action) == {}
            time.sleep(0.05)
            assert sim.positions() == before
        finally:
            robot.disconnect()
            teleop.disconnect()


def start_simulator_process(tmp_path):
    """`python -m servo_sim` with a follower, a leader and a synthetic camera, as in the demo."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "servo_sim", "--follower", "feetech:6", "--leader", "feetech:6",
         "--camera", str(tmp_path / "camera.avi")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    devices = {}
    deadline = time.monotonic() + 30
    for line in proc.stdout:
        key, _, value = line.strip().partition(" ")
        if key == "ready":
            break
        devices[key] = value
        if time.monotonic() > deadline:
            break
    if set(devices) != {"follower", "leader", "camera"}:
        proc.kill()
        pytest.fail(f"simulator did not start: {devices} {proc.stderr.read()}")
    return proc, devices


def test_teleoperation_loop_at_120_hz_for_10_s(tmp_path, record_property):
    """The loop the recording session runs: read the leader's action, process it,
    observe every fourth iteration (30 fps camera), send the action, busy-wait for the rest of
    the period. The achieved rate and the worst period error are reported, not asserted beyond
    a very loose sanity bound."""
    proc, dev = start_simulator_process(tmp_path)
    try:
        cam = OpenCVCameraConfig(index_or_path=dev["camera"], width=640, height=480, fps=30)
        robot_cfg = RobotConfig.get_choice_class("so101_follower")(
            id="f", port=dev["follower"], cameras={"front": cam}, calibration_dir=tmp_path / "robots")
        teleop_cfg = TeleoperatorConfig.get_choice_class("so101_leader")(
            id="l", port=dev["leader"], calibration_dir=tmp_path / "teleoperators")
        teleop = make_teleoperator_from_config(teleop_cfg)
        robot = make_robot_from_config(robot_cfg)
        teleop_pipeline, _, observation_pipeline = make_default_processors()
        teleop.connect()
        robot.connect()
        try:
            rate, duration = 120, 10.0
            period = 1.0 / rate
            starts, observations, errors = [], 0, []
            start = time.perf_counter()
            while time.perf_counter() - start < duration:
                loop_start = time.perf_counter()
                starts.append(loop_start)
                action = teleop_pipeline((teleop.get_action(), None))
                if len(starts) % 4 == 1:
                    obs = observation_pipeline(robot.get_observation())
                    observations += 1
                    assert obs["front"].shape == (480, 640, 3)
                robot.send_action(action)
                precise_sleep(period - (time.perf_counter() - loop_start))
            elapsed = time.perf_counter() - start
            periods = [b - a for a, b in zip(starts, starts[1:])]
            errors = [abs(p - period) for p in periods]
            achieved = len(periods) / (starts[-1] - starts[0])
            worst_ms = max(errors) * 1e3
            late = sum(e > 0.001 for e in errors)
            record_property("achieved_rate_hz", round(achieved, 2))
            record_property("worst_period_error_ms", round(worst_ms, 3))
            print(f"\n120 Hz loop: {len(starts)} iterations in {elapsed:.2f} s, achieved {achieved:.2f} Hz, "
                  f"worst period error {worst_ms:.3f} ms, {late} periods off by more than 1 ms, "
                  f"{observations} observations")
            if late:
                print("late periods (index, error ms):", [(i, round(e * 1e3, 2)) for i, e in enumerate(errors) if e > 0.001])
            assert achieved > 60  # sanity only
            # The follower tracks the leader through the whole chain.
            time.sleep(0.2)
            follower, leader = robot.get_observation(), teleop.get_action()
            assert follower["shoulder_pan.pos"] == pytest.approx(leader["shoulder_pan.pos"], abs=30)
        finally:
            robot.disconnect()
            teleop.disconnect()
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
