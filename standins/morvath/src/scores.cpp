// Image-quality scores for 8-bit single-channel images.
//
// Both scores read the image in place through its strides (no copy), run a single pass in
// integer arithmetic with the GIL released, and raise ValueError for anything that is not a
// non-empty 2-D uint8 array with sides an int can count.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace py = pybind11;

namespace {

// A read-only 2-D view of 8-bit pixels: pixel (y, x) lives at base + y * row_step + x * col_step.
// Steps are in bytes and may be negative or zero (reversed or broadcast arrays).
struct Plane {
    const std::uint8_t *base;
    py::ssize_t height;
    py::ssize_t width;
    py::ssize_t row_step;
    py::ssize_t col_step;

    const std::uint8_t *row(py::ssize_t y) const { return base + y * row_step; }
};

constexpr py::ssize_t kMaxSide = std::numeric_limits<int>::max();

Plane checked_plane(const py::handle &obj) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error("expected a NumPy array, got " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    auto arr = py::reinterpret_borrow<py::array>(obj);
    py::dtype dt = arr.dtype();
    if (dt.kind() != 'u' || dt.itemsize() != 1) {
        throw py::value_error("expected an 8-bit image, got " + std::string(py::str(dt)));
    }
    if (arr.ndim() != 2) {
        throw py::value_error("expected a 2-D single-channel image, got an array of shape " +
                              std::string(py::str(arr.attr("shape"))));
    }
    if (arr.shape(0) == 0 || arr.shape(1) == 0) {
        throw py::value_error("empty image: shape " + std::string(py::str(arr.attr("shape"))));
    }
    // Image libraries count rows and columns in int: a side beyond that is no image (a broadcast
    // or strided view can claim any size without the memory behind it), and is refused whole
    // rather than read in part or for hours.
    if (arr.shape(0) > kMaxSide || arr.shape(1) > kMaxSide) {
        throw py::value_error("image too large: shape " + std::string(py::str(arr.attr("shape"))) +
                              ", each side must be at most " + std::to_string(kMaxSide));
    }
    return Plane{static_cast<const std::uint8_t *>(arr.data()), arr.shape(0), arr.shape(1),
                 arr.strides(0), arr.strides(1)};
}

// Column blocks keep the per-block accumulators in 32 bits, which lets the compiler vectorise
// the inner loops; each block is folded into 64-bit totals.
//   Laplacian: |value| <= 4 * 255 = 1020, value^2 <= 1040400; 2048 * 1040400 < 2^32.
//   Exposure:  pixel <= 255; 65536 * 255 < 2^32.
constexpr py::ssize_t kLaplacianBlock = 2048;
constexpr py::ssize_t kExposureBlock = 65536;

struct LaplacianSums {
    std::int64_t sum = 0;
    std::uint64_t sum_sq = 0;
};

// Adds the Laplacian of the interior columns 1 .. width-2 of the row `mid`.
template <bool Contiguous>
void laplacian_row(const std::uint8_t *up, const std::uint8_t *mid, const std::uint8_t *down,
                   py::ssize_t width, py::ssize_t col_step, LaplacianSums &acc) {
    const py::ssize_t step = Contiguous ? 1 : col_step;
    for (py::ssize_t x0 = 1; x0 < width - 1; x0 += kLaplacianBlock) {
        const py::ssize_t x1 = std::min(x0 + kLaplacianBlock, width - 1);
        std::int32_t sum = 0;
        std::uint32_t sum_sq = 0;
        for (py::ssize_t x = x0; x < x1; ++x) {
            const std::int32_t v = std::int32_t(up[x * step]) + std::int32_t(down[x * step]) +
                                   std::int32_t(mid[(x - 1) * step]) +
                                   std::int32_t(mid[(x + 1) * step]) -
                                   4 * std::int32_t(mid[x * step]);
            sum += v;
            sum_sq += std::uint32_t(v * v);
        }
        acc.sum += sum;
        acc.sum_sq += sum_sq;
    }
}

double blur_score(const Plane &p) {
    if (p.height < 3 || p.width < 3) return 0.0;  // no interior pixel
    LaplacianSums acc;
    for (py::ssize_t y = 1; y < p.height - 1; ++y) {
        if (p.col_step == 1) {
            laplacian_row<true>(p.row(y - 1), p.row(y), p.row(y + 1), p.width, 1, acc);
        } else {
            laplacian_row<false>(p.row(y - 1), p.row(y), p.row(y + 1), p.width, p.col_step, acc);
        }
    }
    // Population variance, exact up to the final division: (n * sum_sq - sum^2) / n^2.
    const __int128 n = __int128(p.height - 2) * __int128(p.width - 2);
    const __int128 numer = n * __int128(acc.sum_sq) - __int128(acc.sum) * __int128(acc.sum);
    return static_cast<double>(static_cast<long double>(numer) /
                               (static_cast<long double>(n) * static_cast<long double>(n)));
}

struct ExposureSums {
    std::uint64_t sum = 0;
    std::uint64_t clipped = 0;
};

template <bool Contiguous>
void exposure_row(const std::uint8_t *row, py::ssize_t width, py::ssize_t col_step,
                  ExposureSums &acc) {
    const py::ssize_t step = Contiguous ? 1 : col_step;
    for (py::ssize_t x0 = 0; x0 < width; x0 += kExposureBlock) {
        const py::ssize_t x1 = std::min(x0 + kExposureBlock, width);
        std::uint32_t sum = 0;
        std::uint32_t clipped = 0;
        for (py::ssize_t x = x0; x < x1; ++x) {
            const std::uint32_t v = row[x * step];
            sum += v;
            clipped += std::uint32_t(v <= 5) | std::uint32_t(v >= 250);
        }
        acc.sum += sum;
        acc.clipped += clipped;
    }
}

double exposure_score(const Plane &p) {
    ExposureSums acc;
    for (py::ssize_t y = 0; y < p.height; ++y) {
        if (p.col_step == 1) {
            exposure_row<true>(p.row(y), p.width, 1, acc);
        } else {
            exposure_row<false>(p.row(y), p.width, p.col_step, acc);
        }
    }
    const double n = double(p.height) * double(p.width);
    const double mean = double(acc.sum) / (255.0 * n);
    const double brightness = 1.0 - std::abs(2.0 * mean - 1.0);
    const double unclipped = 1.0 - double(acc.clipped) / n;
    return brightness * unclipped;
}

template <double (*Score)(const Plane &)>
double run_score(const py::object &image) {
    const Plane plane = checked_plane(image);  // `image` keeps the buffer alive meanwhile
    py::gil_scoped_release nogil;
    return Score(plane);
}

}  // namespace

PYBIND11_MODULE(scores, m) {
    m.doc() = R"doc(Image-quality scores for 8-bit single-channel (grayscale) images.

Both functions take a 2-D NumPy array of dtype uint8 (height x width), contiguous or any strided
view of one, read it in place, and release the GIL while they compute. They raise ValueError for
another dtype, another number of dimensions or an empty image, and TypeError for an object that is
not a NumPy array.

calculate_blur_score(image) -> float
    Sharpness: the variance of the 3x3 Laplacian [0 1 0; 1 -4 1; 0 1 0] over the interior pixels.
    Higher is sharper; a constant image scores 0.

calculate_exposure_score(image) -> float
    Exposure quality in [0, 1]: mean brightness near mid-grey, penalised by the share of clipped
    pixels. 1 is well exposed; all-black and all-white images score 0.
)doc";

    m.def("calculate_blur_score", &run_score<blur_score>, py::arg("image"),
          R"doc(Sharpness of an 8-bit grayscale image (higher = sharper).

For every interior pixel (rows 1 .. H-2, columns 1 .. W-2) the Laplacian

    L(y, x) = I(y-1, x) + I(y+1, x) + I(y, x-1) + I(y, x+1) - 4 * I(y, x)

is taken (the 3x3 kernel [0 1 0; 1 -4 1; 0 1 0]), and the score is the population variance of
these values:

    score = mean(L^2) - mean(L)^2

Border pixels are not centres of the kernel: no padding is invented, so the score describes only
what the image shows. An image with fewer than 3 rows or 3 columns has no interior and scores 0.0.
A constant image scores 0.0. Sums are exact integers; only the final division is floating point.

Raises ValueError for a non-uint8 dtype, a non-2-D array or an empty image.)doc");

    m.def("calculate_exposure_score", &run_score<exposure_score>, py::arg("image"),
          R"doc(Exposure quality of an 8-bit grayscale image, in [0, 1] (1 = well exposed).

With N pixels, mean brightness m = sum(I) / (255 * N) and clipped share
c = count(I <= 5 or I >= 250) / N:

    score = (1 - |2 * m - 1|) * (1 - c)

The first factor is 1 at mid-grey (m = 0.5) and falls linearly to 0 at all-black and all-white;
the second removes credit for pixels crushed to black or blown to white, so a half-black,
half-white image (mean near mid-grey) still scores 0. A uniform grey of value 128 scores about
0.996.

Raises ValueError for a non-uint8 dtype, a non-2-D array or an empty image.)doc");
}
