"""Median time per 640x480 grayscale image of the morvath scores (OpenCV's Laplacian variance
for comparison).

Run: .venv/bin/python bench/bench_scores.py [--repeats N]
"""

import argparse
import statistics
import time

import cv2
import numpy as np
from morvath.scores import calculate_blur_score, calculate_exposure_score


def median_seconds(fn, image, repeats):
    for _ in range(10):  # warm caches and the code path
        fn(image)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn(image)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=500)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    rgb = rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8)
    rgb = cv2.GaussianBlur(rgb, (5, 5), 1.0)  # camera-like: some structure, not pure noise
    gray = cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)

    cases = [
        ("calculate_blur_score", calculate_blur_score, gray),
        ("calculate_exposure_score", calculate_exposure_score, gray),
        ("calculate_blur_score (strided view)", calculate_blur_score,
         np.repeat(gray, 2, axis=1)[:, ::2]),
        ("cv2.Laplacian(img, CV_64F).var()", lambda im: cv2.Laplacian(im, cv2.CV_64F).var(), gray),
    ]
    print(f"640x480 uint8, median of {args.repeats} runs (cv2 threads: {cv2.getNumThreads()})")
    for name, fn, image in cases:
        print(f"  {name:<40} {median_seconds(fn, image, args.repeats) * 1e6:9.1f} us")


if __name__ == "__main__":
    main()
