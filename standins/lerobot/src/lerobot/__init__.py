"""Local stand-in for the LeRobot operations that quorlix uses.

Robots and teleoperators built from registered configuration classes, Feetech and Dynamixel
servo buses speaking the real wire protocols (lerobot._native), OpenCV cameras, the default
processing pipelines and control-loop pacing (`precise_sleep`). It is installed only where the real LeRobot
library is not importable.
"""
