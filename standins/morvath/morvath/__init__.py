"""Image-quality scores for 8-bit grayscale frames; see :mod:`morvath.scores`."""
