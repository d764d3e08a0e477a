"""Camera enumeration for OpenCV back ends (V4L2 on Linux)."""

import sys

import pytest

cv2_enumerate_cameras = pytest.importorskip("cv2_enumerate_cameras")
if not hasattr(cv2_enumerate_cameras, "_query_capabilities"):
    pytest.skip("a real cv2_enumerate_cameras is installed, not the stand-in", allow_module_level=True)

CAPTURE, META = 0x00000001 | 0x80000000, 0x00800000 | 0x80000000


@pytest.fixture
def fake_v4l2(tmp_path, monkeypatch):
    """A /dev and /sys/class/video4linux with four nodes: video0 and video2 capture, video1 and
    video3 are metadata nodes of the same cameras. The device query (an ioctl) is replaced, the
    rest (listing, ordering, USB ids from sysfs) is the real code."""
    dev, sysfs, usb = tmp_path / "dev", tmp_path / "sys" / "class" / "video4linux", tmp_path / "sys" / "usb1" / "1-1"
    dev.mkdir()
    sysfs.mkdir(parents=True)
    (usb / "1-1:1.0").mkdir(parents=True)
    (usb / "idVendor").write_text("046d\n")
    (usb / "idProduct").write_text("085c\n")
    caps = {}
    for n, (cap, label) in {10: (CAPTURE, "Wide Cam"), 1: (META, "Wide Cam"), 2: (CAPTURE, "C922"),
                            3: (META, "C922")}.items():
        (dev / f"video{n}").touch()
        node = sysfs / f"video{n}"
        node.mkdir()
        (node / "name").write_text(label + "\n")
        if n == 2:
            (node / "device").symlink_to(usb / "1-1:1.0")
        caps[str(dev / f"video{n}")] = (label, cap)
    (dev / "vide0").touch()  # not a video node name
    monkeypatch.setattr(cv2_enumerate_cameras, "_DEV_ROOT", dev)
    monkeypatch.setattr(cv2_enumerate_cameras, "_SYSFS_ROOT", sysfs)
    monkeypatch.setattr(cv2_enumerate_cameras, "_query_capabilities", lambda path: caps.get(str(path)))
    monkeypatch.setattr(sys, "platform", "linux")
    return dev


@pytest.mark.parametrize("backend", [cv2_enumerate_cameras.CAP_V4L2, cv2_enumerate_cameras.CAP_ANY])
def test_lists_capture_nodes_only_in_index_order(fake_v4l2, backend):
    cams = cv2_enumerate_cameras.enumerate_cameras(backend)
    assert [(c.index, c.name, c.path) for c in cams] == [
        (2, "C922", str(fake_v4l2 / "video2")),
        (10, "Wide Cam", str(fake_v4l2 / "video10")),
    ]
    assert all(isinstance(c.index, int) for c in cams)
    assert (cams[0].vid, cams[0].pid) == (0x046D, 0x085C)
    assert (cams[1].vid, cams[1].pid) == (None, None)


@pytest.mark.parametrize(
    "backend", [cv2_enumerate_cameras.CAP_DSHOW, cv2_enumerate_cameras.CAP_MSMF, cv2_enumerate_cameras.CAP_AVFOUNDATION]
)
def test_back_ends_without_support_list_nothing(fake_v4l2, backend):
    assert cv2_enumerate_cameras.enumerate_cameras(backend) == []


def test_other_operating_systems_list_nothing(fake_v4l2, monkeypatch):
    monkeypatch.setattr(sys, "platform", "darwin")
    assert cv2_enumerate_cameras.enumerate_cameras(cv2_enumerate_cameras.CAP_V4L2) == []


def test_backend_values_are_opencvs():
    cv2 = pytest.importorskip("cv2")
    assert cv2_enumerate_cameras.CAP_V4L2 == cv2.CAP_V4L2
    assert cv2_enumerate_cameras.CAP_DSHOW == cv2.CAP_DSHOW
    assert cv2_enumerate_cameras.CAP_AVFOUNDATION == cv2.CAP_AVFOUNDATION
    assert cv2_enumerate_cameras.CAP_ANY == cv2.CAP_ANY


def test_a_node_that_is_not_a_video_device_is_skipped(tmp_path):
    plain = tmp_path / "video0"
    plain.write_bytes(b"")
    assert cv2_enumerate_cameras._query_capabilities(plain) is None
    assert cv2_enumerate_cameras._query_capabilities(tmp_path / "video9") is None


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="V4L2 is Linux only")
def test_enumerating_this_machine_does_not_fail():
    for cam in cv2_enumerate_cameras.enumerate_cameras(cv2_enumerate_cameras.CAP_V4L2):
        assert isinstance(cam.index, int) and cam.path.startswith("/dev/video")
