// Camera images in memory: grayscale conversion and JPEG encoding, done natively with the GIL
// released, and the frame scores computed on the grayscale images.
#pragma once

#include "common.hpp"

#include "../common/work_pool.hpp"

#include <turbojpeg.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace upload {

// ---------------------------------------------------------------------------------------------
// Images in memory

// A read-only view of an object's buffer (a NumPy array's memory), held until it goes; it is
// dropped with the GIL held.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False (and no Python error) when the object has no such buffer.
    bool acquire(PyObject* obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// An 8-bit RGB image of height x width x 3 in memory, with its strides in bytes.
struct RgbImage {
    const uint8_t* data = nullptr;
    int height = 0, width = 0;
    Py_ssize_t row = 0, pixel = 0, channel = 0;

    bool packed() const { return pixel == 3 && channel == 1 && row >= 3 * Py_ssize_t(width); }
    const uint8_t* at(int y, int x) const { return data + y * row + x * pixel; }
};

bool is_single_char_format(const Py_buffer& v, char code) {
    return v.format != nullptr && v.format[0] == code && v.format[1] == '\0';
}

// The image of a camera value when it is a plain NumPy array of height x width x 3 bytes (the
// camera format) of at most max_side on each side; the view then holds its memory.
std::optional<RgbImage> rgb_image(PyObject* value, BufferView& view, Py_ssize_t max_side) {
    if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(g.ndarray)) return std::nullopt;
    if (!view.acquire(value, PyBUF_RECORDS_RO)) return std::nullopt;
    const Py_buffer& v = *view;
    if (v.ndim != 3 || v.itemsize != 1 || !is_single_char_format(v, 'B') || v.shape[2] != 3) {
        return std::nullopt;
    }
    if (v.shape[0] < 1 || v.shape[1] < 1 || v.shape[0] > max_side || v.shape[1] > max_side) {
        return std::nullopt;
    }
    RgbImage img;
    img.data = static_cast<const uint8_t*>(v.buf);
    img.height = int(v.shape[0]);
    img.width = int(v.shape[1]);
    img.row = v.strides[0];
    img.pixel = v.strides[1];
    img.channel = v.strides[2];
    return img;
}

// RGB to 8-bit gray as OpenCV's COLOR_RGB2GRAY computes it: weights 0.299, 0.587, 0.114 in 15-bit
// fixed point (summing to exactly 1.0), rounded half up.
constexpr uint32_t kGrayR = 9798, kGrayG = 19235, kGrayB = 3735, kGrayShift = 15,
                   kGrayHalf = 1u << (kGrayShift - 1);

inline uint8_t gray_of(uint32_t r, uint32_t g, uint32_t b) {
    return uint8_t((r * kGrayR + g * kGrayG + b * kGrayB + kGrayHalf) >> kGrayShift);
}

// A row of packed RGB pixels, from pixel `x` on; returns the pixel where it stopped.
int gray_row_scalar(const uint8_t* p, uint8_t* o, int x, int width) {
    for (; x < width; ++x) o[x] = gray_of(p[3 * x], p[3 * x + 1], p[3 * x + 2]);
    return x;
}

#if defined(__x86_64__)
// The same formula on 16 pixels at a time (SSSE3): each 4-pixel group is spread into 16-bit
// (R, G) and (B, 0) pairs, which one multiply-add each weighs and sums in 32 bits, exactly as
// the scalar code. Loads read 4 bytes past each 48-byte block, so the loop stops 2 pixels before
// the end of the row and the scalar code finishes it.
__attribute__((target("ssse3"))) inline __m128i gray4_ssse3(const uint8_t* q) {
    const __m128i rg_mask = _mm_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m128i b_mask = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const __m128i rg_weights = _mm_set1_epi32(int((kGrayG << 16) | kGrayR));
    const __m128i b_weights = _mm_set1_epi32(int(kGrayB));
    const __m128i half = _mm_set1_epi32(int(kGrayHalf));
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi8(v, rg_mask), rg_weights),
                                _mm_madd_epi16(_mm_shuffle_epi8(v, b_mask), b_weights));
    return _mm_srli_epi32(_mm_add_epi32(sum, half), int(kGrayShift));
}

__attribute__((target("ssse3"))) int gray_row_ssse3(const uint8_t* p, uint8_t* o, int width) {
    int x = 0;
    for (; x + 18 <= width; x += 16) {
        const uint8_t* q = p + 3 * x;
        __m128i lo = _mm_packs_epi32(gray4_ssse3(q), gray4_ssse3(q + 12));
        __m128i hi = _mm_packs_epi32(gray4_ssse3(q + 24), gray4_ssse3(q + 36));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(lo, hi));
    }
    return x;
}

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

// Twice as wide with AVX2: each 128-bit lane weighs its own 4-pixel group with the SSSE3 code's
// masks and weights, so 8 pixels per step; the packs interleave the lanes, which one permute puts
// back in pixel order. Loads read 4 bytes past each 96-byte block, so the loop stops 2 pixels
// before the end of the row.
__attribute__((target("avx2"))) inline __m256i gray8_avx2(const uint8_t* q) {
    const __m256i rg_mask = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,
                                             0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m256i b_mask = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,
                                            2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const __m256i rg_weights = _mm256_set1_epi32(int((kGrayG << 16) | kGrayR));
    const __m256i b_weights = _mm256_set1_epi32(int(kGrayB));
    const __m256i half = _mm256_set1_epi32(int(kGrayHalf));
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12)), 1);
    __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(v, rg_mask), rg_weights),
                                   _mm256_madd_epi16(_mm256_shuffle_epi8(v, b_mask), b_weights));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, half), int(kGrayShift));
}

__attribute__((target("avx2"))) int gray_row_avx2(const uint8_t* p, uint8_t* o, int width) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 34 <= width; x += 32) {
        const uint8_t* q = p + 3 * x;
        __m256i lo = _mm256_packs_epi32(gray8_avx2(q), gray8_avx2(q + 24));
        __m256i hi = _mm256_packs_epi32(gray8_avx2(q + 48), gray8_avx2(q + 72));
        __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x), packed);
    }
    return x;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

void rgb_to_gray(const RgbImage& img, uint8_t* out) {
    for (int y = 0; y < img.height; ++y) {
        uint8_t* o = out + size_t(y) * img.width;
        if (img.packed()) {
            const uint8_t* p = img.at(y, 0);
            int x = 0;
#if defined(__x86_64__)
            if (has_avx2()) x = gray_row_avx2(p, o, img.width);
            if (has_ssse3()) x += gray_row_ssse3(p + 3 * x, o + x, img.width - x);
#endif
            gray_row_scalar(p, o, x, img.width);
        } else {
            for (int x = 0; x < img.width; ++x) {
                const uint8_t* p = img.at(y, x);
                o[x] = gray_of(p[0], p[img.channel], p[2 * img.channel]);
            }
        }
    }
}

// JPEG bytes allocated by libjpeg-turbo, owned by an Arrow buffer.
class JpegBuffer : public arrow::Buffer {
public:
    JpegBuffer(unsigned char* data, unsigned long size)
        : arrow::Buffer(data, int64_t(size)), owned_(data) {}
    ~JpegBuffer() override { tjFree(owned_); }

private:
    unsigned char* owned_;
};

// One compressor per worker thread.
struct Compressor {
    tjhandle handle = tjInitCompress();
    ~Compressor() {
        if (handle != nullptr) tjDestroy(handle);
    }
};

// The image as JPEG with OpenCV's settings at quality 95 (4:2:0 chroma, accurate integer DCT,
// standard Huffman tables, baseline), or null when the encoder fails.
std::shared_ptr<arrow::Buffer> encode_jpeg(const RgbImage& img) {
    thread_local Compressor compressor;
    if (compressor.handle == nullptr) return nullptr;
    const uint8_t* src = img.data;
    Py_ssize_t pitch = img.row;
    std::vector<uint8_t> packed;
    if (!img.packed() || pitch > INT_MAX) {
        packed.resize(size_t(img.height) * img.width * 3);
        for (int y = 0; y < img.height; ++y) {
            uint8_t* o = packed.data() + size_t(y) * img.width * 3;
            for (int x = 0; x < img.width; ++x) {
                const uint8_t* p = img.at(y, x);
                o[3 * x] = p[0];
                o[3 * x + 1] = p[img.channel];
                o[3 * x + 2] = p[2 * img.channel];
            }
        }
        src = packed.data();
        pitch = Py_ssize_t(img.width) * 3;
    }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(compressor.handle, src, img.width, int(pitch), img.height, TJPF_RGB, &out,
                         &size, TJSAMP_420, kJpegQuality, TJFLAG_ACCURATEDCT);
    if (rc != 0 || out == nullptr) {
        tjFree(out);
        return nullptr;
    }
    return std::make_shared<JpegBuffer>(out, size);
}

// A frame's images are worked on by several threads only when they are many: for a few cameras
// one thread keeps up with any frame rate a camera delivers, at less processor time per image.
// Thresholds in bytes of RGB image (a 640x480 image is 921,600).
constexpr size_t kSpreadJpegBytes = 4 * 921600;
constexpr size_t kSpreadGrayBytes = 12 * 921600;

size_t image_bytes(const RgbImage& img) { return size_t(img.height) * size_t(img.width) * 3; }

// OpenCV's functions as the module sees them are the library's own.
bool native_gray() {
    py::object cv2 = global("cv2");
    return cv2.ptr() == g.cv2 && cv2.attr("cvtColor").ptr() == g.cvtColor;
}

bool native_jpeg() {
    py::object cv2 = global("cv2");
    return cv2.ptr() == g.cv2 && cv2.attr("cvtColor").ptr() == g.cvtColor &&
           cv2.attr("imencode").ptr() == g.imencode;
}

// ---------------------------------------------------------------------------------------------
// Frame scores

py::dict score_frame_impl(py::handle observation) {
    py::object np = global("np");
    py::object ndarray = np.attr("ndarray");
    py::object blur = global("calculate_blur_score");
    py::object exposure = global("calculate_exposure_score");
    bool native = native_gray();

    struct Camera {
        py::object key, value, gray;
        std::optional<RgbImage> image;
        uint8_t* out = nullptr;
        std::unique_ptr<BufferView> view, gray_view;
    };
    std::vector<Camera> cameras;
    for (auto& [key, value] : items_of(observation)) {
        if (!is_camera_image(key, value, ndarray)) continue;
        Camera& cam = cameras.emplace_back();
        cam.key = key;
        cam.value = value;
        if (!native) continue;
        cam.view = std::make_unique<BufferView>();
        cam.image = rgb_image(value.ptr(), *cam.view, PY_SSIZE_T_MAX);
        if (!cam.image) continue;
        cam.gray = py::reinterpret_borrow<py::object>(g.np_empty)(
            py::make_tuple(cam.image->height, cam.image->width),
            "dtype"_a = py::handle(g.np_uint8));
        cam.gray_view = std::make_unique<BufferView>();
        if (!cam.gray_view->acquire(cam.gray.ptr(), PyBUF_CONTIG)) {
            raise(PyExc_RuntimeError, "cannot write the grayscale image");
        }
        cam.out = static_cast<uint8_t*>((*cam.gray_view)->buf);
    }
    // The cameras' conversions run in parallel, in one section without the GIL.
    std::vector<Camera*> native_cameras;
    for (Camera& cam : cameras) {
        if (cam.image) native_cameras.push_back(&cam);
    }
    if (!native_cameras.empty()) {
        size_t bytes = 0;
        for (Camera* cam : native_cameras) bytes += image_bytes(*cam->image);
        nogil([&] {
            quorlix::WorkPool::shared().for_each(
                native_cameras.size(),
                [&](size_t i) { rgb_to_gray(*native_cameras[i]->image, native_cameras[i]->out); },
                bytes > kSpreadGrayBytes);
        });
    }

    py::dict scores;
    py::object cv2;
    for (Camera& cam : cameras) {
        cam.gray_view.reset();
        py::object gray = cam.gray;
        if (!cam.image) {
            if (!cv2) cv2 = global("cv2");
            gray = cv2.attr("cvtColor")(cam.value, cv2.attr("COLOR_RGB2GRAY"));
        }
        py::object blur_score = blur(gray);
        py::object exposure_score = exposure(gray);
        py::dict entry;
        entry["blur_score"] = blur_score;
        entry["exposure_score"] = exposure_score;
        scores[cam.key] = entry;
    }
    return scores;
}

}  // namespace upload
