"""The camera table handed to webcam mode is the caller's: the run must leave the table and its
entries with the references they had (a reference released twice frees them under the caller,
and the interpreter crashes later, often at exit)."""

import gc
import sys

import quorlix.webcam as webcam


def test_the_camera_table_keeps_its_references(tmp_path):
    cameras = {"cam_0": {"type": "opencv", "index_or_path": str(tmp_path / "missing.avi"),
                         "width": 64, "height": 48, "fps": 30}}
    entry = cameras["cam_0"]
    before = sys.getrefcount(cameras), sys.getrefcount(entry)
    for _ in range(3):
        webcam.webcam_capture(cameras)  # no camera opens: the run ends before any session
    gc.collect()
    assert (sys.getrefcount(cameras), sys.getrefcount(entry)) == before
