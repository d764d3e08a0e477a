"""The image-quality scores of morvath.scores: values on known images, strided input, errors,
and that the GIL is released while scoring."""

import sys
import threading
import time

import cv2
import numpy as np
import pytest
from morvath.scores import calculate_blur_score, calculate_exposure_score

SCORES = [calculate_blur_score, calculate_exposure_score]


def interior_laplacian_variance(image):
    f = image.astype(np.int64)
    lap = f[:-2, 1:-1] + f[2:, 1:-1] + f[1:-1, :-2] + f[1:-1, 2:] - 4 * f[1:-1, 1:-1]
    return lap.var()


def exposure_reference(image):
    f = image.astype(np.float64)
    mean = f.mean() / 255.0
    clipped = np.count_nonzero((image <= 5) | (image >= 250)) / image.size
    return (1.0 - abs(2.0 * mean - 1.0)) * (1.0 - clipped)


def checkerboard(height, width, cell):
    yy, xx = np.indices((height, width))
    return np.where(((yy // cell) + (xx // cell)) % 2 == 0, 30, 220).astype(np.uint8)


def test_blur_sharp_checkerboard_beats_its_blurred_copy():
    sharp = checkerboard(480, 640, 8)
    blurred = cv2.GaussianBlur(sharp, (9, 9), 2.0)
    assert calculate_blur_score(sharp) > calculate_blur_score(blurred) > 0.0


def test_blur_matches_numpy_on_hand_computed_array():
    image = np.array(
        [[0, 10, 20, 30],
         [40, 255, 60, 70],
         [80, 90, 0, 110],
         [120, 130, 140, 150]],
        dtype=np.uint8,
    )
    # Interior Laplacians, by hand: (1,1) 10+90+40+60-1020 = -820; (1,2) 20+0+255+70-240 = 105;
    # (2,1) 255+130+80+0-360 = 105; (2,2) 60+140+90+110-0 = 400.
    lap = np.array([-820.0, 105.0, 105.0, 400.0])
    assert calculate_blur_score(image) == pytest.approx(lap.var(), rel=1e-12)
    assert calculate_blur_score(image) == pytest.approx(interior_laplacian_variance(image), rel=1e-12)


@pytest.mark.parametrize("shape", [(480, 640), (3, 3), (7, 5000), (300, 2051)])
def test_blur_matches_numpy_on_random_images(shape):
    # widths across the internal column blocks, and the extreme values 0 and 255
    image = np.random.default_rng(7).choice(np.array([0, 255, 17, 128], np.uint8), size=shape)
    assert calculate_blur_score(image) == pytest.approx(interior_laplacian_variance(image), rel=1e-12)


@pytest.mark.parametrize("shape", [(1, 1), (2, 640), (480, 2), (1, 1000)])
def test_blur_without_interior_is_zero(shape):
    image = np.random.default_rng(3).integers(0, 256, size=shape, dtype=np.uint8)
    assert calculate_blur_score(image) == 0.0


@pytest.mark.parametrize("value", [0, 77, 255])
def test_blur_of_constant_image_is_zero(value):
    assert calculate_blur_score(np.full((48, 64), value, np.uint8)) == 0.0


@pytest.mark.parametrize(
    "image, low, high",
    [
        (np.zeros((480, 640), np.uint8), 0.0, 0.0),
        (np.full((480, 640), 255, np.uint8), 0.0, 0.0),
        (np.full((480, 640), 128, np.uint8), 0.99, 1.0),
        (np.full((480, 640), 127, np.uint8), 0.99, 1.0),
        # mean is mid-grey but every pixel is clipped
        (np.tile(np.array([0, 255], np.uint8), (480, 320)), 0.0, 0.0),
        (np.full((480, 640), 40, np.uint8), 0.3, 0.32),  # dark: 1 - |2*40/255 - 1|
    ],
    ids=["black", "white", "grey128", "grey127", "half-black-half-white", "dark"],
)
def test_exposure_known_images(image, low, high):
    score = calculate_exposure_score(image)
    assert low <= score <= high
    assert score == pytest.approx(exposure_reference(image), abs=1e-12)


def test_exposure_matches_reference_on_random_image():
    image = np.random.default_rng(11).integers(0, 256, size=(333, 70001), dtype=np.uint8)
    assert calculate_exposure_score(image) == pytest.approx(exposure_reference(image), rel=1e-12)


def test_exposure_is_in_unit_range():
    rng = np.random.default_rng(5)
    for _ in range(20):
        lo, hi = sorted(rng.integers(0, 256, size=2))
        image = rng.integers(lo, hi + 1, size=(40, 60), dtype=np.uint8)
        assert 0.0 <= calculate_exposure_score(image) <= 1.0


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[:, ::2],
        lambda a: a[::3, :],
        lambda a: a[::-1, ::-1],
        lambda a: a.T,
        lambda a: a[5:-7, 3:-9],
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(np.dstack([a, a, a]))[:, :, 1],
        lambda a: np.broadcast_to(a[0], a.shape),  # zero row stride
    ],
    ids=["cols-step2", "rows-step3", "reversed", "transposed", "slice", "fortran", "channel",
         "broadcast"],
)
@pytest.mark.parametrize("score", SCORES, ids=lambda f: f.__name__)
def test_strided_view_equals_contiguous_copy(view, score):
    base = cv2.GaussianBlur(
        np.random.default_rng(2).integers(0, 256, size=(120, 160), dtype=np.uint8), (3, 3), 0.8
    )
    v = view(base)
    assert score(v) == score(np.ascontiguousarray(v))


def test_read_only_array_is_accepted():
    image = checkerboard(64, 64, 4)
    image.flags.writeable = False
    assert calculate_blur_score(image) > 0.0
    assert calculate_exposure_score(image) > 0.0


@pytest.mark.parametrize("score", SCORES, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "bad, error, message",
    [
        (np.zeros((4, 4), np.float32), ValueError, "expected an 8-bit image, got float32"),
        (np.zeros((4, 4), np.int8), ValueError, "expected an 8-bit image, got int8"),
        (np.zeros((4, 4), np.uint16), ValueError, "expected an 8-bit image, got uint16"),
        (np.zeros((4, 4), bool), ValueError, "expected an 8-bit image, got bool"),
        (np.zeros((4, 4, 3), np.uint8), ValueError,
         "expected a 2-D single-channel image, got an array of shape (4, 4, 3)"),
        (np.zeros(16, np.uint8), ValueError,
         "expected a 2-D single-channel image, got an array of shape (16,)"),
        (np.zeros((0, 640), np.uint8), ValueError, "empty image: shape (0, 640)"),
        (np.zeros((480, 0), np.uint8), ValueError, "empty image: shape (480, 0)"),
        ([[1, 2], [3, 4]], TypeError, "expected a NumPy array, got list"),
        # views that claim more rows or columns than an image can have, without the memory
        (np.broadcast_to(np.zeros((1, 640), np.uint8), (2**32 + 480, 640)), ValueError,
         "image too large: shape (4294967776, 640), each side must be at most 2147483647"),
        (np.broadcast_to(np.zeros((480, 1), np.uint8), (480, 2**31)), ValueError,
         "image too large: shape (480, 2147483648), each side must be at most 2147483647"),
    ],
    ids=["float32", "int8", "uint16", "bool", "3-D", "1-D", "no-rows", "no-cols", "list", "rows-beyond-int",
         "cols-beyond-int"],
)
def test_bad_input_is_rejected(score, bad, error, message):
    with pytest.raises(error) as info:
        score(bad)
    assert str(info.value) == message


def longest_pause(stamps, start=None, end=None):
    """The longest pause between a spinning thread's stamps; with `start` and `end`, the longest
    of the pauses that overlap that stretch of time."""
    t = np.array(stamps)
    gaps = np.diff(t)
    if start is not None:
        gaps = gaps[(t[1:] > start) & (t[:-1] < end)]
    return gaps.max(initial=0.0)


def spin_while(busy, limit):
    """Stamps the time in a loop while busy() holds, for at most `limit` seconds; the stamps."""
    stamps = [time.perf_counter()]
    deadline = stamps[0] + limit
    while busy() and stamps[-1] < deadline:
        stamps.append(time.perf_counter())
    return stamps


@pytest.mark.parametrize("score", SCORES, ids=lambda f: f.__name__)
def test_gil_is_released_while_scoring(score):
    # The main thread spins, stamping the time, while a worker runs long scoring calls. Had a call
    # kept the GIL, the main thread would stand still for the whole of it: one pause as long as the
    # call. With the GIL released it keeps stamping during every call, pausing only when it loses
    # its processor or hands the GIL over between calls. A busy machine takes the processor away
    # for a scheduler slice or a few (4-20 ms on a machine loaded at twice its cores), and a
    # thread beside ours makes that more likely, so the measure is the longest pause within each
    # call, against the longest pause of the thread spinning alone just before and just after, and
    # the calls are made long enough that a call held whole stands well above both.
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        def alone(seconds):
            end = time.perf_counter() + seconds
            return longest_pause(spin_while(lambda: time.perf_counter() < end, 60.0))

        reference = alone(0.3)
        row = np.random.default_rng(0).integers(0, 256, size=8192, dtype=np.uint8)
        rows = 1024
        while True:  # a zero-row-stride view: a long call without the memory of a large image
            image = np.broadcast_to(row, (rows, row.size))
            t0 = time.perf_counter()
            score(image)
            duration = time.perf_counter() - t0
            if duration >= max(0.1, 4 * reference) or rows >= 1 << 20:
                break
            rows *= 2
        calls = []
        done = threading.Event()

        def worker():
            try:
                for _ in range(3):
                    began = time.perf_counter()
                    score(image)
                    calls.append((began, time.perf_counter()))
            finally:
                done.set()

        thread = threading.Thread(target=worker)
        thread.start()
        scoring = spin_while(lambda: not done.is_set(), 60.0)
        thread.join(timeout=60.0)
        reference = max(reference, alone(0.3))
    finally:
        sys.setswitchinterval(old_interval)
    assert not thread.is_alive()
    assert len(calls) == 3
    for began, ended in calls:
        pause = longest_pause(scoring, began, ended)
        assert pause < max((ended - began) / 2, 2 * reference), (pause, ended - began, reference, calls)
