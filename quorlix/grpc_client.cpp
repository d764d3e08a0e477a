// Arrow Flight upload client: every logged frame becomes two one-row record batches ("data" with
// the blur and exposure scores of its images, "images" with the images as JPEG), each uploaded by
// its own single-worker pool as one DoPut under the path "robot_data". Episodes are ended and
// reset through the backend's HTTP API.
//
// The class is an ordinary Python class whose methods are C++: its state lives in instance
// attributes (the pools, the lock, the pending futures), the submitted callables are looked up on
// the instance, and every library the module imports is looked up as a module global when it is
// used, as Python code would.
//
// The per-frame work runs natively. A worker holds the GIL only to read the frame's inputs (and,
// for the data batch, to call the two scoring functions) and to report the outcome; the grayscale
// conversion, the JPEG encoding (libjpeg-turbo), the Arrow batch, its IPC stream and the DoPut run
// with the GIL released, through a native Flight client connected to the same location as
// `client`. A caller that busy-waits in Python then costs each worker a GIL switch only a few
// times per frame instead of at every library call. The uploads take that native route only while
// `client` is still the FlightClient the constructor made and `_score_frame` /
// `_observation_to_arrow` are the class's own; otherwise the workers call the Python-visible
// methods and `client` as before. Likewise images are converted and encoded natively only while
// OpenCV's `cvtColor` / `imencode` are the library's own functions; a replaced one is called.
#include <quorlix_interop/interop.hpp>

#include <arrow/api.h>
#include <arrow/flight/client.h>
#include <arrow/flight/types.h>
#include <arrow/python/pyarrow.h>
#include <turbojpeg.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace ix;
namespace fl = arrow::flight;

constexpr const char* kImageKeyMarker = "observation.images.";
constexpr const char* kUploadPath = "robot_data";
constexpr int kJpegQuality = 95;
constexpr double kDefaultWait = 5.0;
constexpr double kHttpTimeout = 10.0;
constexpr double kThrottleSleep = 0.1;
// Time limit in seconds of one DoPut (connect, write, close), the module's `_DO_PUT_TIMEOUT`. A
// stalled server must not keep the write lock for ever: without a limit the other worker, the
// throttle and shutdown() would wait with it.
constexpr double kDoPutTimeout = 10.0;
// Largest side of a JPEG image.
constexpr Py_ssize_t kJpegMaxSide = 65500;

// The module's imported names, looked up when used.
Globals global;

// Library objects as imported when the module was executed, never released (they live as long as
// the interpreter): the native paths compare the module globals against them.
struct Originals {
    PyObject* cv2;
    PyObject* cvtColor;
    PyObject* imencode;
    PyObject* ndarray;        // numpy.ndarray
    PyObject* np_empty;       // numpy.empty
    PyObject* np_uint8;       // numpy.uint8
    PyObject* flight;         // pyarrow.flight
    PyObject* flight_client;  // pyarrow.flight.FlightClient
    PyObject* munge_server_error;
    PyObject* score_frame;    // the class's own methods
    PyObject* observation_to_arrow;
    PyObject* future;         // concurrent.futures.Future, its done() and its final states
    PyObject* future_done;
    PyObject* future_done_states;
};
Originals g;

// Guards the pending-futures lists of every client against the image worker's throttle
// rebuilding a list while the caller prunes, appends or clears: without it a future appended by
// the caller between the throttle's read and its store would be dropped from tracking.
std::mutex g_pending_mutex;

// Holds g_pending_mutex. The uncontended case keeps the GIL (the caller's thread never gives it
// away for this); when the mutex is busy the GIL is released while blocking, since the holder may
// need the GIL to finish.
class PendingGuard {
public:
    PendingGuard() : lock_(g_pending_mutex, std::try_to_lock) {
        if (!lock_.owns_lock()) {
            py::gil_scoped_release release;
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// Attribute names used on every frame, made once.
struct Names {
    py::str pending_data, pending_images, send_data, send_images, data_pool, images_pool, submit,
        done, append, client, state;
};
Names* names = nullptr;

// A one-element Python list [v].
py::list one(py::handle v) {
    py::list l(1);
    l[0] = v;
    return l;
}

// Camera images: the key contains "observation.images." anywhere and the value is a NumPy array.
bool is_camera_image(py::handle key, py::handle value, py::handle ndarray) {
    if (!PyUnicode_Check(key.ptr())) return false;
    static PyObject* marker = PyUnicode_InternFromString(kImageKeyMarker);  // immortal enough
    Py_ssize_t len = PyUnicode_GET_LENGTH(key.ptr());
    Py_ssize_t pos = PyUnicode_Find(key.ptr(), marker, 0, len, 1);
    if (pos == -2) throw py::error_already_set();
    if (pos < 0) return false;
    int r = PyObject_IsInstance(value.ptr(), ndarray.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Entries of a mapping in its order, as (key, value) pairs.
std::vector<std::pair<py::object, py::object>> items_of(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> out;
    if (PyDict_Check(mapping.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
            out.emplace_back(py::reinterpret_borrow<py::object>(k),
                             py::reinterpret_borrow<py::object>(v));
        }
        return out;
    }
    for (auto item : py::iter(mapping.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        out.emplace_back(kv[0], kv[1]);
    }
    return out;
}

bool has_key(py::handle mapping, const char* key) {
    int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, size);
}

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
void rgb_to_gray(const RgbImage& img, uint8_t* out) {
    constexpr uint32_t kR = 9798, kG = 19235, kB = 3735, kShift = 15, kHalf = 1u << (kShift - 1);
    for (int y = 0; y < img.height; ++y) {
        uint8_t* o = out + size_t(y) * img.width;
        if (img.packed()) {
            const uint8_t* p = img.at(y, 0);
            for (int x = 0; x < img.width; ++x, p += 3) {
                o[x] = uint8_t((p[0] * kR + p[1] * kG + p[2] * kB + kHalf) >> kShift);
            }
        } else {
            for (int x = 0; x < img.width; ++x) {
                const uint8_t* p = img.at(y, x);
                o[x] = uint8_t((p[0] * kR + p[img.channel] * kG + p[2 * img.channel] * kB + kHalf) >>
                               kShift);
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
    bool any_native = false;
    for (Camera& cam : cameras) any_native = any_native || cam.image.has_value();
    if (any_native) {
        nogil([&] {
            for (Camera& cam : cameras) {
                if (cam.image) rgb_to_gray(*cam.image, cam.out);
            }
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

py::object score_frame(py::object self, py::object observation) {
    return score_frame_impl(observation);
}

// ---------------------------------------------------------------------------------------------
// Record batches
//
// A frame's batch is first read into plain values with the GIL held (Frame), then built and
// encoded without it. Values of the usual Python types are read directly; any other value is
// given to pyarrow as before (pa.array with the column's type, or inferred), so that it converts
// or fails exactly as pyarrow decides.

struct Column {
    enum class Kind { Utf8, Int64, Float64, Bool, Float64List, Int64List, Jpeg, Ready };
    Kind kind;
    std::string name;
    bool null = false;
    std::string text;
    int64_t integer = 0;
    double real = 0;
    bool flag = false;
    std::vector<double> reals;
    std::vector<int64_t> integers;
    size_t image = 0;                       // Jpeg: index into Frame::images
    std::shared_ptr<arrow::Array> array;    // Ready
};

struct Frame {
    std::vector<Column> columns;
    std::vector<RgbImage> images;
    std::vector<std::unique_ptr<BufferView>> views;  // keep the images' memory
    std::vector<py::object> keep;                    // and their arrays
};

// The Arrow array of a pyarrow array object.
std::shared_ptr<arrow::Array> unwrap(py::handle obj) {
    auto result = arrow::py::unwrap_array(obj.ptr());
    if (!result.ok()) {
        arrow::py::internal::check_status(result.status());
        throw py::error_already_set();
    }
    return *result;
}

class FrameReader {
public:
    explicit FrameReader(Frame& frame) : frame_(frame), pa_(global("pa")) {}

    Column& add(Column::Kind kind, std::string name) {
        Column& c = frame_.columns.emplace_back();
        c.kind = kind;
        c.name = std::move(name);
        return c;
    }

    void ready(std::string name, py::object pa_array) {
        add(Column::Kind::Ready, std::move(name)).array = unwrap(pa_array);
    }

    void typed_fallback(std::string name, py::handle value, const char* type) {
        ready(std::move(name), pa_.attr("array")(one(value), "type"_a = pa_.attr(type)()));
    }

    void string(std::string name, py::handle value) {
        PyObject* v = value.ptr();
        if (v == Py_None) {
            add(Column::Kind::Utf8, std::move(name)).null = true;
            return;
        }
        if (PyUnicode_CheckExact(v)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(v, &size);
            if (data != nullptr) {
                add(Column::Kind::Utf8, std::move(name)).text.assign(data, size);
                return;
            }
            PyErr_Clear();
        }
        typed_fallback(std::move(name), value, "string");
    }

    void int64(std::string name, py::handle value) {
        PyObject* v = value.ptr();
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
                add(Column::Kind::Int64, std::move(name)).integer = n;
                return;
            }
            PyErr_Clear();
        }
        typed_fallback(std::move(name), value, "int64");
    }

    void float64(std::string name, py::handle value) {
        PyObject* v = value.ptr();
        if (PyFloat_Check(v)) {
            add(Column::Kind::Float64, std::move(name)).real = PyFloat_AS_DOUBLE(v);
            return;
        }
        if (PyLong_CheckExact(v)) {
            // Integers that a double holds exactly; pyarrow decides about the others.
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow == 0 && !(n == -1 && PyErr_Occurred()) && n <= (1LL << 53) &&
                n >= -(1LL << 53)) {
                add(Column::Kind::Float64, std::move(name)).real = double(n);
                return;
            }
            PyErr_Clear();
        }
        typed_fallback(std::move(name), value, "float64");
    }

    void boolean(std::string name, py::handle value) {
        PyObject* v = value.ptr();
        if (v == Py_True || v == Py_False) {
            add(Column::Kind::Bool, std::move(name)).flag = v == Py_True;
            return;
        }
        typed_fallback(std::move(name), value, "bool_");
    }

    // A list of Python floats or of Python ints (int64) as one list value; other lists go to
    // pyarrow's type inference.
    void inferred_list(std::string name, py::handle list) {
        PyObject* l = list.ptr();
        if (PyList_Check(l) && PyList_GET_SIZE(l) > 0) {
            Py_ssize_t n = PyList_GET_SIZE(l);
            bool floats = true, ints = true;
            for (Py_ssize_t i = 0; i < n && (floats || ints); ++i) {
                PyObject* item = PyList_GET_ITEM(l, i);
                floats = floats && PyFloat_CheckExact(item);
                ints = ints && PyLong_CheckExact(item);
            }
            if (floats) {
                Column& c = add(Column::Kind::Float64List, std::move(name));
                c.reals.resize(n);
                for (Py_ssize_t i = 0; i < n; ++i) c.reals[i] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(l, i));
                return;
            }
            if (ints) {
                std::vector<int64_t> values(n);
                bool fits = true;
                for (Py_ssize_t i = 0; i < n && fits; ++i) {
                    int overflow = 0;
                    long long v = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(l, i), &overflow);
                    fits = overflow == 0 && !(v == -1 && PyErr_Occurred());
                    values[i] = v;
                }
                PyErr_Clear();
                if (fits) {
                    add(Column::Kind::Int64List, std::move(name)).integers = std::move(values);
                    return;
                }
            }
        }
        ready(std::move(name), pa_.attr("array")(one(list)));
    }

    // A one-dimensional NumPy array of floats or integers that fit int64 as one list value, as
    // pa.array([state.tolist()]) gives it; other arrays go through tolist() and pyarrow.
    void state(py::handle state) {
        PyObject* s = state.ptr();
        if (Py_TYPE(s) == reinterpret_cast<PyTypeObject*>(g.ndarray)) {
            BufferView view;
            if (view.acquire(s, PyBUF_RECORDS_RO) && view->ndim == 1 && view->shape[0] > 0 &&
                view->format != nullptr && view->format[0] != '\0' && view->format[1] == '\0') {
                const Py_buffer& v = *view;
                const char* base = static_cast<const char*>(v.buf);
                Py_ssize_t n = v.shape[0], stride = v.strides[0];
                auto read = [&](auto tag, auto& out) {
                    using T = decltype(tag);
                    out.resize(n);
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        T x;
                        std::memcpy(&x, base + i * stride, sizeof(T));
                        out[i] = x;
                    }
                };
                auto floats = [&](auto tag) {
                    if (v.itemsize != sizeof(tag)) return false;
                    read(tag, add(Column::Kind::Float64List, "state").reals);
                    return true;
                };
                auto ints = [&](auto tag) {
                    if (v.itemsize != sizeof(tag)) return false;
                    read(tag, add(Column::Kind::Int64List, "state").integers);
                    return true;
                };
                bool done = false;
                switch (v.format[0]) {
                    case 'f': done = floats(float{}); break;
                    case 'd': done = floats(double{}); break;
                    case 'b': done = ints(int8_t{}); break;
                    case 'B': done = ints(uint8_t{}); break;
                    case 'h': done = ints(int16_t{}); break;
                    case 'H': done = ints(uint16_t{}); break;
                    case 'i': done = ints(int32_t{}); break;
                    case 'I': done = ints(uint32_t{}); break;
                    case 'l': done = ints(int64_t{}); break;
                    case 'q': done = ints(int64_t{}); break;
                    default: break;
                }
                if (done) return;
            }
        }
        ready("state", pa_.attr("array")(one(state.attr("tolist")())));
    }

    // A camera image: natively encoded later when it is a plain RGB byte array, else encoded now
    // by OpenCV as before. A failed encoding adds no column.
    void image(py::handle key, py::handle value, bool native) {
        if (native) {
            auto view = std::make_unique<BufferView>();
            if (auto img = rgb_image(value.ptr(), *view, kJpegMaxSide)) {
                Column& c = add(Column::Kind::Jpeg, utf8(key));
                c.image = frame_.images.size();
                frame_.images.push_back(*img);
                frame_.views.push_back(std::move(view));
                frame_.keep.push_back(py::reinterpret_borrow<py::object>(value));
                return;
            }
        }
        py::object cv2 = global("cv2");
        py::object bgr = cv2.attr("cvtColor")(value, cv2.attr("COLOR_RGB2BGR"));
        py::list params;
        params.append(cv2.attr("IMWRITE_JPEG_QUALITY"));
        params.append(kJpegQuality);
        py::tuple res = cv2.attr("imencode")(".jpg", bgr, params);
        if (!truthy(res[0])) return;
        // The encoded bytes go into the column without a copy into a bytes object: the binary
        // array is made from the encoder's buffer and an offsets buffer.
        py::object np = global("np");
        py::object buf = res[1];
        Py_ssize_t size = buf.attr("nbytes").cast<Py_ssize_t>();
        py::object offsets = np.attr("array")(py::make_tuple(0, size), "dtype"_a = np.attr("int32"));
        py::object column = pa_.attr("Array").attr("from_buffers")(
            pa_.attr("binary")(), 1,
            py::make_tuple(py::none(), pa_.attr("py_buffer")(offsets), pa_.attr("py_buffer")(buf)));
        ready(utf8(key), column);
    }

private:
    Frame& frame_;
    py::object pa_;
};

// Reads everything a batch needs, in the order of its columns; raises what reading raises (the
// state errors, pyarrow's conversion errors, OpenCV's errors for images it encodes).
void read_frame(Frame& frame, py::handle self, py::handle batch_type, py::handle episode_idx,
                py::handle frame_idx, py::handle observation, py::handle action,
                py::handle episode_end, py::handle fps, py::handle robot_type,
                py::handle frame_scores, py::handle include_images) {
    FrameReader r(frame);
    r.string("batch_type", batch_type);
    r.int64("episode_idx", episode_idx);
    r.int64("frame_idx", frame_idx);
    if (has_key(observation, "timestamp")) {
        r.float64("timestamp", py::object(observation[py::str("timestamp")]));
    }
    if (PyList_Check(action.ptr()) && PyList_GET_SIZE(action.ptr()) > 0) {
        r.inferred_list("action", action);
    }
    r.boolean("episode_end", episode_end);
    r.string("user_id", self.attr("user_id"));
    r.string("repo_id", self.attr("repo_id"));
    if (!fps.is_none()) r.float64("fps", fps);
    if (!robot_type.is_none()) r.string("robot_type", robot_type);

    if (!frame_scores.is_none()) {
        for (auto& [key, entry] : items_of(frame_scores)) {
            for (auto& [score_name, value] : items_of(entry)) {
                r.float64(cat("frame_scores:", key, ":", score_name), value);
            }
        }
    }

    py::object ndarray = global("np").attr("ndarray");
    if (truthy(include_images)) {
        bool native = native_jpeg();
        for (auto& [key, value] : items_of(observation)) {
            if (!is_camera_image(key, value, ndarray)) continue;
            r.image(key, value, native);
        }
    }

    if (!has_key(observation, "state")) {
        raise(PyExc_ValueError, "observation must contain 'state' key");
    }
    py::object state = observation[py::str("state")];
    int is_array = PyObject_IsInstance(state.ptr(), ndarray.ptr());
    if (is_array < 0) throw py::error_already_set();
    if (is_array == 0) raise(PyExc_ValueError, "observation['state'] must be a numpy array");
    r.state(state);
}

template <typename Builder, typename Fill>
arrow::Result<std::shared_ptr<arrow::Array>> build_one(Builder&& builder, Fill&& fill) {
    ARROW_RETURN_NOT_OK(fill(builder));
    return builder.Finish();
}

template <typename ValueBuilder, typename T>
arrow::Result<std::shared_ptr<arrow::Array>> list_of(const std::vector<T>& values) {
    auto value_builder = std::make_shared<ValueBuilder>();
    arrow::ListBuilder builder(arrow::default_memory_pool(), value_builder);
    ARROW_RETURN_NOT_OK(builder.Append());
    ARROW_RETURN_NOT_OK(value_builder->AppendValues(values.data(), int64_t(values.size())));
    return builder.Finish();
}

// Builds the batch (encoding the images); needs no GIL.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_batch(const Frame& frame) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    fields.reserve(frame.columns.size());
    arrays.reserve(frame.columns.size());
    for (const Column& c : frame.columns) {
        std::shared_ptr<arrow::Array> array;
        using K = Column::Kind;
        switch (c.kind) {
            case K::Utf8: {
                arrow::StringBuilder b;
                ARROW_RETURN_NOT_OK(c.null ? b.AppendNull() : b.Append(c.text));
                ARROW_ASSIGN_OR_RAISE(array, b.Finish());
                break;
            }
            case K::Int64: {
                arrow::Int64Builder b;
                ARROW_RETURN_NOT_OK(b.Append(c.integer));
                ARROW_ASSIGN_OR_RAISE(array, b.Finish());
                break;
            }
            case K::Float64: {
                arrow::DoubleBuilder b;
                ARROW_RETURN_NOT_OK(b.Append(c.real));
                ARROW_ASSIGN_OR_RAISE(array, b.Finish());
                break;
            }
            case K::Bool: {
                arrow::BooleanBuilder b;
                ARROW_RETURN_NOT_OK(b.Append(c.flag));
                ARROW_ASSIGN_OR_RAISE(array, b.Finish());
                break;
            }
            case K::Float64List: {
                ARROW_ASSIGN_OR_RAISE(array, list_of<arrow::DoubleBuilder>(c.reals));
                break;
            }
            case K::Int64List: {
                ARROW_ASSIGN_OR_RAISE(array, list_of<arrow::Int64Builder>(c.integers));
                break;
            }
            case K::Jpeg: {
                std::shared_ptr<arrow::Buffer> jpeg = encode_jpeg(frame.images[c.image]);
                if (!jpeg) continue;  // a failed encoding leaves out the image
                int32_t offsets[2] = {0, int32_t(jpeg->size())};
                ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> offsets_buffer,
                                      arrow::AllocateBuffer(sizeof(offsets)));
                std::memcpy(offsets_buffer->mutable_data(), offsets, sizeof(offsets));
                array = std::make_shared<arrow::BinaryArray>(1, std::move(offsets_buffer),
                                                             std::move(jpeg));
                break;
            }
            case K::Ready:
                array = c.array;
                break;
        }
        fields.push_back(arrow::field(c.name, array->type()));
        arrays.push_back(std::move(array));
    }
    return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 1, std::move(arrays));
}

// A failed Arrow call as the Python exception pyarrow raises for it: the pyarrow.flight error
// class of a Flight status, else pyarrow's exception for the status code.
[[noreturn]] void raise_status(const arrow::Status& status) {
    if (auto detail = fl::FlightStatusDetail::UnwrapStatus(status)) {
        const char* cls = nullptr;
        switch (detail->code()) {
            case fl::FlightStatusCode::Internal: cls = "FlightInternalError"; break;
            case fl::FlightStatusCode::Failed: cls = "FlightServerError"; break;
            case fl::FlightStatusCode::TimedOut: cls = "FlightTimedOutError"; break;
            case fl::FlightStatusCode::Cancelled: cls = "FlightCancelledError"; break;
            case fl::FlightStatusCode::Unauthenticated: cls = "FlightUnauthenticatedError"; break;
            case fl::FlightStatusCode::Unauthorized: cls = "FlightUnauthorizedError"; break;
            case fl::FlightStatusCode::Unavailable: cls = "FlightUnavailableError"; break;
        }
        if (cls != nullptr) {
            const std::string& text = status.message();
            py::object message = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
            if (!message) throw py::error_already_set();
            if (detail->code() == fl::FlightStatusCode::Failed) {
                message = py::reinterpret_borrow<py::object>(g.munge_server_error)(message);
            }
            py::object error = py::reinterpret_borrow<py::object>(g.flight)
                                   .attr(cls)(message, py::bytes(detail->extra_info()));
            raise(error);
        }
    }
    arrow::py::internal::check_status(status);
    throw py::error_already_set();
}

py::object observation_to_arrow(py::object self, py::object batch_type, py::object episode_idx,
                                py::object frame_idx, py::object observation, py::object action,
                                py::object episode_end, py::object fps, py::object robot_type,
                                py::object frame_scores, py::object include_images) {
    Frame frame;
    read_frame(frame, self, batch_type, episode_idx, frame_idx, observation, action, episode_end,
               fps, robot_type, frame_scores, include_images);
    // Without images to encode the batch is built at once, keeping the GIL.
    auto batch = frame.images.empty() ? build_batch(frame) : nogil([&] { return build_batch(frame); });
    if (!batch.ok()) raise_status(batch.status());
    return py::reinterpret_steal<py::object>(arrow::py::wrap_batch(*batch));
}

// ---------------------------------------------------------------------------------------------
// Native Flight clients
//
// Each client whose constructor made a pyarrow FlightClient also gets a native one connected to
// the same location. They are kept here, keyed by the client object and dropped when it goes
// (the instance's attributes stay exactly the documented ones). Used with the GIL held only.

struct NativeClient {
    py::object flight_client;  // the pyarrow FlightClient the constructor stored in `client`
    std::shared_ptr<fl::FlightClient> native;
    py::object watch;          // weak reference to the instance, removing the entry
};
// Never destroyed: entries hold Python objects, which must not go after the interpreter.
auto* g_native = new std::unordered_map<PyObject*, NativeClient>();

void register_native(py::handle self, py::handle flight_client, const std::string& location) {
    auto connected = nogil([&]() -> arrow::Result<std::unique_ptr<fl::FlightClient>> {
        ARROW_ASSIGN_OR_RAISE(fl::Location loc, fl::Location::Parse(location));
        fl::FlightClientOptions options = fl::FlightClientOptions::Defaults();
        options.write_size_limit_bytes = 0;
        return fl::FlightClient::Connect(loc, options);
    });
    // pyarrow connected with the same location and options; should this one still fail, the
    // uploads simply keep to `client`.
    if (!connected.ok()) return;
    PyObject* key = self.ptr();
    py::cpp_function forget([key](py::handle) {
        auto it = g_native->find(key);
        if (it == g_native->end()) return;
        std::shared_ptr<fl::FlightClient> native = std::move(it->second.native);
        g_native->erase(it);
        nogil([&] { native.reset(); });
    });
    PyObject* watch = PyWeakref_NewRef(self.ptr(), forget.ptr());
    if (watch == nullptr) throw py::error_already_set();
    NativeClient entry{py::reinterpret_borrow<py::object>(flight_client),
                       std::shared_ptr<fl::FlightClient>(std::move(*connected)),
                       py::reinterpret_steal<py::object>(watch)};
    (*g_native)[key] = std::move(entry);
}

// The instance's method `name` is the class's own (neither set on the instance nor replaced on
// the class).
bool own_method(py::handle self, const char* name, PyObject* original) {
    py::object bound = self.attr(name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// The native client for an upload by this instance, or null when the upload goes through the
// Python-visible methods and `client`.
std::shared_ptr<fl::FlightClient> native_for(py::handle self, bool scores) {
    auto it = g_native->find(self.ptr());
    if (it == g_native->end()) return nullptr;
    py::object client = self.attr(names->client);
    if (!client.is(it->second.flight_client)) return nullptr;
    if (!own_method(self, "_observation_to_arrow", g.observation_to_arrow)) return nullptr;
    if (scores && !own_method(self, "_score_frame", g.score_frame)) return nullptr;
    return it->second.native;
}

// Builds the frame's batch and uploads it as one DoPut under the path "robot_data"; needs no GIL.
arrow::Status upload(fl::FlightClient& client, const Frame& frame,
                     std::optional<double> timeout) {
    ARROW_ASSIGN_OR_RAISE(auto batch, build_batch(frame));
    fl::FlightCallOptions options;
    if (timeout) options.timeout = fl::TimeoutDuration(*timeout);
    ARROW_ASSIGN_OR_RAISE(auto put, client.DoPut(options, fl::FlightDescriptor::Path({kUploadPath}),
                                                 batch->schema()));
    ARROW_RETURN_NOT_OK(put.writer->WriteRecordBatch(*batch));
    return put.writer->Close();
}

std::optional<double> do_put_timeout() {
    py::object t = global("_DO_PUT_TIMEOUT");
    if (t.is_none()) return std::nullopt;
    double seconds = PyFloat_AsDouble(t.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return seconds;
}

// The native counterpart of put_batch: the batch is built, encoded and sent with the GIL
// released; a failure raises what pyarrow would raise for it.
void native_put(std::shared_ptr<fl::FlightClient> client, const Frame& frame) {
    std::optional<double> timeout = do_put_timeout();
    arrow::Status status = nogil([&] {
        arrow::Status st = upload(*client, frame, timeout);
        client.reset();
        return st;
    });
    if (!status.ok()) raise_status(status);
}

// ---------------------------------------------------------------------------------------------
// Upload workers

// One DoPut of one batch under the path "robot_data".
void put_batch(py::object self, py::object batch) {
    py::object flight = global("flight");
    py::object descriptor = flight.attr("FlightDescriptor").attr("for_path")(kUploadPath);
    py::object options = flight.attr("FlightCallOptions")("timeout"_a = global("_DO_PUT_TIMEOUT"));
    py::tuple pair = self.attr("client").attr("do_put")(descriptor, batch.attr("schema"),
                                                         "options"_a = options);
    py::object writer = pair[0];
    writer.attr("write_batch")(batch);
    writer.attr("close")();
}

// Runs body() holding _write_lock. An exception of the Exception family is reported by
// on_error(exception) while the lock is still held and gives False; others release the lock and
// go on.
template <typename Body, typename OnError>
bool under_write_lock(py::object self, Body&& body, OnError&& on_error) {
    py::object lock = self.attr("_write_lock");
    lock.attr("acquire")();
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            lock.attr("release")();
            throw;
        }
        try {
            on_error(e);
        } catch (...) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
        return false;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return true;
}

bool send_data(py::object self, py::object episode_idx, py::object frame_idx,
               py::object observation, py::object action, py::object episode_end, py::object fps,
               py::object robot_type) {
    return under_write_lock(
        self,
        [&] {
            if (auto native = native_for(self, true)) {
                py::dict scores = score_frame_impl(observation);
                Frame frame;
                read_frame(frame, self, py::str("data"), episode_idx, frame_idx, observation,
                           action, episode_end, fps, robot_type, scores, py::bool_(false));
                if (truthy(episode_end)) print("[gRPC Client] Sending data for episode_end=True");
                native_put(std::move(native), frame);
                return;
            }
            py::object scores = self.attr("_score_frame")(observation);
            py::object batch = self.attr("_observation_to_arrow")(
                "data", episode_idx, frame_idx, "observation"_a = observation, "action"_a = action,
                "episode_end"_a = episode_end, "fps"_a = fps, "robot_type"_a = robot_type,
                "frame_scores"_a = scores, "include_images"_a = false);
            if (truthy(episode_end)) print("[gRPC Client] Sending data for episode_end=True");
            put_batch(self, batch);
        },
        [&](py::error_already_set& e) { print(cat("Error sending metadata: ", e.value())); });
}

// future.done(). For the pools' own futures (the usual case) the state that done() tests is read
// directly: done() takes the future's condition lock only to read that one attribute, and a call
// per pending future made each log_robot_data cost microseconds per pending upload.
// `plain_done`: Future.done is still the library's own (checked once per prune).
bool is_done(const py::object& future, bool plain_done) {
    if (plain_done && Py_TYPE(future.ptr()) == reinterpret_cast<PyTypeObject*>(g.future)) {
        py::object state = future.attr(names->state);
        int r = PySequence_Contains(g.future_done_states, state.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return truthy(future.attr(names->done)());
}

// Keeps only the futures of the pending list that are not done. The done() tests run outside
// the guard; the store keeps every future appended meanwhile.
void prune_pending(py::handle self, const py::str& attr) {
    py::list snapshot;
    std::vector<py::object> futures;
    {
        PendingGuard guard;
        snapshot = self.attr(attr);
        Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
        futures.reserve(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            futures.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(snapshot.ptr(), i)));
        }
    }
    std::vector<char> keep(futures.size());
    bool plain_done = !futures.empty() &&
                      py::handle(g.future).attr(names->done).ptr() == g.future_done;
    for (size_t i = 0; i < futures.size(); ++i) keep[i] = !is_done(futures[i], plain_done);
    py::list pruned(0);
    {
        PendingGuard guard;
        py::object current = self.attr(attr);
        for (size_t i = 0; i < futures.size(); ++i) {
            if (keep[i] && PyList_Append(pruned.ptr(), futures[i].ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        if (current.is(snapshot)) {
            // Futures appended after the snapshot are still to be tracked.
            PyObject* list = snapshot.ptr();
            for (Py_ssize_t i = Py_ssize_t(futures.size()); i < PyList_GET_SIZE(list); ++i) {
                if (PyList_Append(pruned.ptr(), PyList_GET_ITEM(list, i)) < 0) {
                    throw py::error_already_set();
                }
            }
            self.attr(attr) = pruned;
        }
        // Another prune or a wait replaced the list meanwhile: it already holds every future
        // still tracked, so it stays.
    }
}

Py_ssize_t pending_count(py::object self, const py::str& attr) {
    PendingGuard guard;
    return py::len(self.attr(attr));
}

bool send_images(py::object self, py::object episode_idx, py::object frame_idx,
                 py::object observation, py::object action, py::object episode_end, py::object fps,
                 py::object robot_type) {
    // Throttle, outside the lock: the frame data keeps priority while its backlog is large.
    auto limit = [&](const char* name) { return self.attr(name).cast<Py_ssize_t>(); };
    if (pending_count(self, names->pending_data) > limit("MAX_PENDING_DATA_FUTURES")) {
        while (pending_count(self, names->pending_data) >
               limit("PRUNE_PENDING_DATA_FUTURES_THRESHOLD")) {
            prune_pending(self, names->pending_data);
            global("time").attr("sleep")(kThrottleSleep);
        }
    }
    return under_write_lock(
        self,
        [&] {
            if (auto native = native_for(self, false)) {
                Frame frame;
                read_frame(frame, self, py::str("images"), episode_idx, frame_idx, observation,
                           action, episode_end, fps, robot_type, py::none(), py::bool_(true));
                if (truthy(episode_end)) print("[gRPC Client] Sending images for episode_end=True");
                native_put(std::move(native), frame);
                return;
            }
            py::object batch = self.attr("_observation_to_arrow")(
                "images", episode_idx, frame_idx, "observation"_a = observation,
                "action"_a = action, "episode_end"_a = episode_end, "fps"_a = fps,
                "robot_type"_a = robot_type, "include_images"_a = true);
            if (truthy(episode_end)) print("[gRPC Client] Sending images for episode_end=True");
            put_batch(self, batch);
        },
        [&](py::error_already_set& e) {
            if (e.matches(global("flight").attr("FlightError"))) {
                print(cat("Flight error: ", e.value()));
            } else {
                print(cat("Error sending data: ", e.value()));
            }
        });
}

// ---------------------------------------------------------------------------------------------
// The client

void client_init(py::object self, py::object server_url, py::object user_id) {
    py::object location = server_url;
    if (!truthy(location)) location = global("config").attr("TAVEMO_GRPC_SERVER");
    if (!truthy(location.attr("startswith")("grpc://"))) {
        location = py::str("grpc://").attr("__add__")(location);
    }
    py::object flight_client = global("flight").attr("FlightClient")(location);
    self.attr("client") = flight_client;
    self.attr("user_id") = user_id;
    self.attr("repo_id") = py::none();
    self.attr("MAX_PENDING_DATA_FUTURES") = 20;
    self.attr("PRUNE_PENDING_DATA_FUTURES_THRESHOLD") = 5;
    self.attr("_write_lock") = global("threading").attr("Lock")();
    py::object pool = global("ThreadPoolExecutor");
    self.attr("_send_data_executor") = pool("max_workers"_a = 1);
    self.attr("_send_images_executor") = pool("max_workers"_a = 1);
    self.attr("_pending_data_futures") = py::list();
    self.attr("_pending_images_futures") = py::list();
    if (Py_TYPE(flight_client.ptr()) == reinterpret_cast<PyTypeObject*>(g.flight_client) &&
        PyUnicode_Check(location.ptr())) {
        register_native(self, flight_client, utf8(location));
    }
}

void log_robot_data(py::object self, py::object episode_idx, py::object frame_idx,
                    py::object observation, py::object action, py::object episode_end,
                    py::object fps, py::object robot_type) {
    prune_pending(self, names->pending_data);
    prune_pending(self, names->pending_images);
    bool end = truthy(episode_end);
    py::dict kwargs("episode_idx"_a = episode_idx, "frame_idx"_a = frame_idx,
                    "observation"_a = observation, "action"_a = action,
                    "episode_end"_a = episode_end, "fps"_a = end ? fps : py::none(),
                    "robot_type"_a = end ? robot_type : py::none());
    auto submit = [&](const py::str& pool, const py::str& method) {
        py::object submit = self.attr(pool).attr(names->submit);
        py::tuple args = py::make_tuple(self.attr(method));
        PyObject* future = PyObject_Call(submit.ptr(), args.ptr(), kwargs.ptr());
        if (future == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(future);
    };
    py::object data_future = submit(names->data_pool, names->send_data);
    py::object images_future = submit(names->images_pool, names->send_images);
    PendingGuard guard;
    self.attr(names->pending_data).attr(names->append)(data_future);
    self.attr(names->pending_images).attr(names->append)(images_future);
}

void wait_list(py::object self, const py::str& attr, py::object timeout) {
    py::object futures;
    {
        PendingGuard guard;
        futures = self.attr(attr);
    }
    // The list current at the start, oldest first (indexed: it is the caller's own list).
    for (size_t i = 0; i < py::len(futures); ++i) {
        py::object future = futures[py::int_(i)];
        try {
            future.attr("result")("timeout"_a = timeout);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            print(cat("gRPC call failed: ", e.value()));
        }
    }
    PendingGuard guard;
    self.attr(attr).attr("clear")();
}

void wait_pending_data(py::object self, py::object timeout) {
    wait_list(self, names->pending_data, timeout);
}

void wait_pending_images(py::object self, py::object timeout) {
    wait_list(self, names->pending_images, timeout);
}

void wait_pending(py::object self, py::object timeout) {
    self.attr("wait_pending_data")(timeout);
    self.attr("wait_pending_images")(timeout);
}

void shutdown(py::object self) {
    self.attr("wait_pending_data")();
    self.attr("wait_pending_images")();
    self.attr("_send_data_executor").attr("shutdown")("wait"_a = true);
    self.attr("_send_images_executor").attr("shutdown")("wait"_a = true);
}

// ---------------------------------------------------------------------------------------------
// Episode requests

py::object episode_request(py::object self, py::object http_server_url, const char* path,
                           py::dict body, const char* failure,
                           std::string (*success)(py::handle reply)) {
    py::object requests = global("requests");
    py::object base = http_server_url;
    if (!truthy(base)) base = global("config").attr("TAVEMO_HTTP_SERVER");
    py::object url = base.attr("__add__")(py::str(path));
    py::object reply;
    try {
        py::object response = requests.attr("post")(url, "json"_a = body, "timeout"_a = kHttpTimeout);
        response.attr("raise_for_status")();
        reply = response.attr("json")();
    } catch (py::error_already_set& e) {
        if (!e.matches(requests.attr("exceptions").attr("RequestException"))) throw;
        print(cat(failure, e.value()));
        return py::bool_(false);
    }
    print(success(reply));
    return py::bool_(true);
}

py::object end_episode(py::object self, py::object http_server_url) {
    py::dict body;
    body["userId"] = self.attr("user_id");
    body["repoId"] = self.attr("repo_id");
    return episode_request(self, http_server_url, "/sessions/episodes/end", body,
                           "[gRPC Client] Failed to end episode: ", [](py::handle reply) {
                               return cat("[gRPC Client] Episode ",
                                          reply.attr("get")("episodeIndex"),
                                          " ended, total episodes: ",
                                          reply.attr("get")("totalEpisodes"));
                           });
}

py::object reset_episode(py::object self, py::object http_server_url) {
    py::dict body;
    body["userId"] = self.attr("user_id");
    return episode_request(self, http_server_url, "/sessions/episodes/reset", body,
                           "[gRPC Client] Failed to reset episode: ", [](py::handle reply) {
                               return cat("[gRPC Client] Episode reset, ",
                                          reply.attr("get")("framesCleared"), " frames cleared");
                           });
}

PyObject* keep(py::object obj) { return obj.release().ptr(); }

}  // namespace

IX_MODULE(grpc_client, m) {
    m.doc() = "Arrow Flight client for sending robot data to the visualizer.";
    global.bind(m);
    if (arrow::py::import_pyarrow() != 0) throw py::error_already_set();
    names = new Names{py::str("_pending_data_futures"), py::str("_pending_images_futures"),
                      py::str("_send_data"), py::str("_send_images"),
                      py::str("_send_data_executor"), py::str("_send_images_executor"),
                      py::str("submit"), py::str("done"), py::str("append"), py::str("client"), py::str("_state")};

    m.attr("threading") = import("threading");
    m.attr("time") = import("time");
    py::object futures = import("concurrent.futures");
    m.attr("Future") = futures.attr("Future");
    py::object futures_base = import("concurrent.futures._base");
    g.future = keep(futures.attr("Future"));
    g.future_done = keep(futures.attr("Future").attr("done"));
    g.future_done_states = keep(py::make_tuple(futures_base.attr("CANCELLED"),
                                               futures_base.attr("CANCELLED_AND_NOTIFIED"),
                                               futures_base.attr("FINISHED")));
    m.attr("ThreadPoolExecutor") = futures.attr("ThreadPoolExecutor");
    py::object typing = import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    py::object cv2 = import("cv2");
    py::object np = import("numpy");
    py::object flight = import("pyarrow.flight");
    m.attr("cv2") = cv2;
    m.attr("np") = np;
    m.attr("pa") = import("pyarrow");
    m.attr("flight") = flight;
    m.attr("requests") = import("requests");
    py::object scores = import("morvath.scores");
    m.attr("calculate_blur_score") = scores.attr("calculate_blur_score");
    m.attr("calculate_exposure_score") = scores.attr("calculate_exposure_score");
    m.attr("config") = import("quorlix.config");
    m.attr("_DO_PUT_TIMEOUT") = kDoPutTimeout;

    g.cv2 = keep(cv2);
    g.cvtColor = keep(cv2.attr("cvtColor"));
    g.imencode = keep(cv2.attr("imencode"));
    g.ndarray = keep(np.attr("ndarray"));
    g.np_empty = keep(np.attr("empty"));
    g.np_uint8 = keep(np.attr("uint8"));
    g.flight = keep(flight);
    g.flight_client = keep(flight.attr("FlightClient"));
    g.munge_server_error = keep(import("pyarrow._flight", "_munge_grpc_python_error"));

    auto frame_args = [] {
        return std::make_tuple(py::arg("episode_idx"), py::arg("frame_idx"), py::arg("observation"),
                               py::arg("action"), py::arg("episode_end") = false,
                               py::arg("fps") = py::none(), py::arg("robot_type") = py::none());
    };
    auto [a_ep, a_fr, a_obs, a_act, a_end, a_fps, a_rt] = frame_args();

    py::object cls =
        ClassBuilder(m, "TavemoGrpcClient", "Client for sending robot data via Apache Arrow Flight.")
        .def("__init__", &client_init, py::arg("server_url") = "", py::arg("user_id") = "default",
             py::doc("Initialize the Arrow Flight client."))
        .def("log_robot_data", &log_robot_data, a_ep, a_fr, a_obs, a_act, a_end, a_fps, a_rt,
             py::doc("Send robot data to the visualizer server (non-blocking)."))
        .def("_send_data", &send_data, a_ep, a_fr, a_obs, a_act, a_end, a_fps, a_rt,
             py::doc("Internal sync method to send robot data."))
        .def("_send_images", &send_images, a_ep, a_fr, a_obs, a_act, a_end, a_fps, a_rt,
             py::doc("Internal sync method to send image data."))
        .def("_score_frame", &score_frame, py::arg("observation"))
        .def("_observation_to_arrow", &observation_to_arrow, py::arg("batch_type"),
             py::arg("episode_idx"), py::arg("frame_idx"), py::arg("observation"), py::arg("action"),
             py::arg("episode_end") = false, py::arg("fps") = py::none(),
             py::arg("robot_type") = py::none(), py::arg("frame_scores") = py::none(),
             py::arg("include_images") = true,
             py::doc("Convert observation and action to Apache Arrow RecordBatch."))
        .def("wait_pending", &wait_pending, py::arg("timeout") = kDefaultWait,
             py::doc("Wait for all pending async calls to complete."))
        .def("wait_pending_data", &wait_pending_data, py::arg("timeout") = kDefaultWait,
             py::doc("Wait for all pending async calls on the data thread pool to complete."))
        .def("wait_pending_images", &wait_pending_images, py::arg("timeout") = kDefaultWait,
             py::doc("Wait for all pending async calls on the images thread pool to complete."))
        .def("shutdown", &shutdown, py::doc("Wait for pending calls and shutdown the executor."))
        .def("close", [](py::object self) {}, py::doc("Close the gRPC client connection."))
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](py::object self, py::args args) { self.attr("close")(); })
        .def("end_episode", &end_episode, py::arg("http_server_url") = py::none(),
             py::doc("End the current episode without exporting the dataset."))
        .def("reset_episode", &reset_episode, py::arg("http_server_url") = py::none(),
             py::doc("Reset the current episode by discarding all data points."))
        .finish();
    g.score_frame = keep(cls.attr("_score_frame"));
    g.observation_to_arrow = keep(cls.attr("_observation_to_arrow"));
}
