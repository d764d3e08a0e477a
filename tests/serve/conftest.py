import importlib.util
import pathlib

import pytest

_spec = importlib.util.spec_from_file_location("hosted_env", pathlib.Path(__file__).with_name("hosted_env.py"))
_hosted_env = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_hosted_env)
hosted, signin, operator = _hosted_env.hosted, _hosted_env.signin, _hosted_env.operator


@pytest.fixture
def arms(tmp_path):
    """Simulated SO-101 arms (the leader moving as if by hand) and a synthetic front camera:
    the robot and teleoperator configurations that the serve command would build."""
    pytest.importorskip("lerobot._native", reason="the LeRobot stand-in is not installed")
    import lerobot.robots.so_follower  # noqa: F401 - registers the type
    import lerobot.teleoperators.so_leader  # noqa: F401
    from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig
    from lerobot.robots import RobotConfig
    from lerobot.teleoperators import TeleoperatorConfig
    from servo_sim import ServoBusSimulator, write_synthetic_video

    video = write_synthetic_video(tmp_path / "front.avi", 320, 240, fps=30, seconds=1)
    with ServoBusSimulator("feetech", range(1, 7), role="follower", speed=40_000) as follower, \
            ServoBusSimulator("feetech", range(1, 7), role="leader") as leader:
        robot_cfg = RobotConfig.get_choice_class("so101_follower")(
            id="follower", port=follower.device, calibration_dir=tmp_path,
            cameras={"front": OpenCVCameraConfig(index_or_path=str(video), fps=30, width=320, height=240)})
        teleop_cfg = TeleoperatorConfig.get_choice_class("so101_leader")(
            id="leader", port=leader.device, calibration_dir=tmp_path)
        yield robot_cfg, teleop_cfg


@pytest.fixture
def devices(monkeypatch):
    """Records, in order, every connect and disconnect of the devices serve mode builds."""
    import quorlix.serve_runtime as serve_runtime

    class Events(list):
        made = []  # the devices, for tests that must release them themselves

    events = Events()

    def recording(factory, role):
        def make(cfg):
            device = factory(cfg)
            events.made.append(device)
            for action in ("connect", "disconnect"):
                original = getattr(device, action)

                def call(original=original, action=action):
                    events.append(f"{role}.{action}")
                    return original()

                setattr(device, action, call)
            return device

        return make

    monkeypatch.setattr(serve_runtime, "make_robot_from_config",
                        recording(serve_runtime.make_robot_from_config, "robot"))
    monkeypatch.setattr(serve_runtime, "make_teleoperator_from_config",
                        recording(serve_runtime.make_teleoperator_from_config, "teleop"))
    yield events
    # Devices that a failing run left connected are let go here, not at interpreter exit.
    for device in events.made:
        if device.is_connected:
            device.disconnect()
