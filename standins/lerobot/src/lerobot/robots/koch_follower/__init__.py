"""Koch v1.1 follower arm: Dynamixel XL430-W250 servos at the shoulder, XL330-M288 further out."""

from lerobot.motors.dynamixel import DynamixelMotorsBus

from ..arm import ArmFollower

KochFollowerConfig, KochFollower = ArmFollower.define_model(
    "KochFollower",
    "koch_follower",
    DynamixelMotorsBus,
    {
        "shoulder_pan": "xl430-w250",
        "shoulder_lift": "xl430-w250",
        "elbow_flex": "xl330-m288",
        "wrist_flex": "xl330-m288",
        "wrist_roll": "xl330-m288",
        "gripper": "xl330-m288",
    },
    __name__,
)

__all__ = ["KochFollower", "KochFollowerConfig"]
