// Record batches: a frame's values are read with the GIL held, then the batch is built (and its
// images encoded) without it; Arrow failures are raised as the Python exceptions pyarrow raises.
#pragma once

#include "image.hpp"

namespace upload {

// ---------------------------------------------------------------------------------------------
// Record batches
//
// A frame's batch is first read into plain values with the GIL held (Frame), then built and
// encoded without it. Values of the usual Python types are read directly; any other value is
// given to pyarrow as before (pa.array with the column's type, or inferred), so that it converts
// or fails exactly as pyarrow decides.

struct Column {
    // Which fields a column fills depends on its kind: Utf8 uses null or text, Int64 uses integer,
    // Float64 uses real, Bool uses flag, the two list kinds use reals or integers, Jpeg uses
    // image, and Ready carries a one-row array that pyarrow already built. build_batch reads only
    // the field of each kind.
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

// build_batch reads the images without the GIL, so a Frame has to outlive that call. Its views and
// keep hold what the images refer to until then. Column order here is the batch's field order.
struct Frame {
    std::vector<Column> columns;
    std::vector<RgbImage> images;
    std::vector<std::unique_ptr<BufferView>> views;  // keep the images' memory
    std::vector<py::object> keep;                    // and their arrays
};

// The Arrow array of a pyarrow array object.
std::shared_ptr<arrow::Array> unwrap(py::handle obj) {
    // A handle that is not a pyarrow array fails here. check_status turns the failure into the
    // pending Python exception, which is then thrown.
    auto result = arrow::py::unwrap_array(obj.ptr());
    if (!result.ok()) {
        arrow::py::internal::check_status(result.status());
        throw py::error_already_set();
    }
    return *result;
}

// Columns are appended in call order, so the order of calls in read_frame fixes the schema's field
// order.
class FrameReader {
public:
    explicit FrameReader(Frame& frame) : frame_(frame), pa_(global("pa")) {}

    // The returned reference points into frame_.columns and is invalidated by the next
    // emplace_back. Each caller therefore sets its field before adding another column.
    Column& add(Column::Kind kind, std::string name) {
        Column& c = frame_.columns.emplace_back();
        c.kind = kind;
        c.name = std::move(name);
        return c;
    }

    void ready(std::string name, py::object pa_array) {
        add(Column::Kind::Ready, std::move(name)).array = unwrap(pa_array);
    }

    // The value goes to pa.array with the column's explicit type (for example "int64" gives
    // pa.int64()). pyarrow then converts it or raises its own error.
    void typed_fallback(std::string name, py::handle value, const char* type) {
        ready(std::move(name), pa_.attr("array")(one(value), "type"_a = pa_.attr(type)()));
    }

    void string(std::string name, py::handle value) {
        PyObject* v = value.ptr();
        if (v == Py_None) {
            add(Column::Kind::Utf8, std::move(name)).null = true;
            return;
        }
        // Only exact str objects take the direct path; subclasses go to pyarrow. If UTF-8
        // conversion fails (as with lone surrogates), the error is cleared and pyarrow decides.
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
        // Only exact int is read directly. bool is a subclass of int, so True goes to pyarrow's
        // int64 conversion.
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
            // A result of -1 is an error only when an exception is also set. Values beyond int64,
            // such as 2**63, report overflow and fall back to pyarrow.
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
        // PyFloat_Check also accepts float subclasses, such as NumPy's float64 scalar, which then
        // skip pyarrow.
        if (PyFloat_Check(v)) {
            add(Column::Kind::Float64, std::move(name)).real = PyFloat_AS_DOUBLE(v);
            return;
        }
        if (PyLong_CheckExact(v)) {
            // Integers that a double holds exactly; pyarrow decides about the others.
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
            // Only integers in ±2**53 are converted here, because every one of them has an exact
            // double. 2**53 + 1 would round, so it goes to pyarrow.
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
        // Only the True and False singletons are read directly. Any other value, NumPy's bool_
        // included, goes to pa.array with pa.bool_().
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
        // An empty list or a non-list object goes straight to pyarrow's inference. The scan stops
        // early once the items are neither all floats nor all ints. For example, [1, 2.0] is
        // inferred by pyarrow.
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
                // The loop stops at the first item outside int64, and the whole list then falls
                // back to pyarrow.
                for (Py_ssize_t i = 0; i < n && fits; ++i) {
                    int overflow = 0;
                    long long v = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(l, i), &overflow);
                    fits = overflow == 0 && !(v == -1 && PyErr_Occurred());
                    values[i] = v;
                }
                // Clears any error left by the conversions so that a fallback starts with no
                // pending exception.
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
        // Only the exact ndarray type is read natively; subclasses take the tolist path.
        if (Py_TYPE(s) == reinterpret_cast<PyTypeObject*>(g.ndarray)) {
            BufferView view;
            // The buffer must be 1-D, non-empty and have a one-character format. A format carrying
            // a byte-order prefix such as "<d" fails this test and goes through tolist.
            if (view.acquire(s, PyBUF_RECORDS_RO) && view->ndim == 1 && view->shape[0] > 0 &&
                view->format != nullptr && view->format[0] != '\0' && view->format[1] == '\0') {
                const Py_buffer& v = *view;
                const char* base = static_cast<const char*>(v.buf);
                // Each element is read through the stride with memcpy. This covers strided views
                // such as a[::2], negative strides and unaligned data.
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
                    // The itemsize check rejects a code whose C size differs from the tag. For
                    // example, 'l' is read as int64 only where C long is 8 bytes; elsewhere the
                    // array takes the tolist path.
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
                // Unsigned 64-bit, half-precision and bool formats are not listed, so such arrays
                // leave done false and go through tolist.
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
        // The fallback wraps state.tolist() as one list value and leaves the element type to
        // pyarrow's inference.
        ready("state", pa_.attr("array")(one(state.attr("tolist")())));
    }

    // A camera image: natively encoded later when it is a plain RGB byte array, else encoded now
    // by OpenCV as before. A failed encoding adds no column.
    void image(py::handle key, py::handle value, bool native) {
        // native comes from native_jpeg() in read_frame. The image's buffer view and a reference
        // to its array are stored next to it in the frame, so they last as long as the frame.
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
        // The OpenCV path encodes at once with the GIL held. It swaps RGB to BGR, the channel
        // order imencode expects, and uses JPEG quality kJpegQuality.
        py::object cv2 = global("cv2");
        py::object bgr = cv2.attr("cvtColor")(value, cv2.attr("COLOR_RGB2BGR"));
        py::list params;
        params.append(cv2.attr("IMWRITE_JPEG_QUALITY"));
        params.append(kJpegQuality);
        py::tuple res = cv2.attr("imencode")(".jpg", bgr, params);
        // A failed encoding returns before add, so that image gets no column at all.
        if (!truthy(res[0])) return;
        // The encoded bytes go into the column without a copy into a bytes object: the binary
        // array is made from the encoder's buffer and an offsets buffer.
        py::object np = global("np");
        py::object buf = res[1];
        Py_ssize_t size = buf.attr("nbytes").cast<Py_ssize_t>();
        // The two int32 offsets, 0 and size, delimit one binary value. from_buffers gets length 1
        // and the buffers (no validity bitmap, offsets, data).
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
    // timestamp, action, fps and robot_type become columns only when present. An action that is
    // not a non-empty list, such as an empty list or a tuple, adds no action column.
    if (has_key(observation, "timestamp")) {
        r.float64("timestamp", py::object(observation[py::str("timestamp")]));
    }
    if (PyList_Check(action.ptr()) && PyList_GET_SIZE(action.ptr()) > 0) {
        r.inferred_list("action", action);
    }
    r.boolean("episode_end", episode_end);
    // user_id and repo_id are read from the instance for every frame. A repo_id of None becomes a
    // null Utf8 value.
    r.string("user_id", self.attr("user_id"));
    r.string("repo_id", self.attr("repo_id"));
    if (!fps.is_none()) r.float64("fps", fps);
    if (!robot_type.is_none()) r.string("robot_type", robot_type);

    // Each score becomes its own column named by camera and score. For example, {"cam0": {"blur":
    // 0.3}} gives the column "frame_scores:cam0:blur".
    if (!frame_scores.is_none()) {
        for (auto& [key, entry] : items_of(frame_scores)) {
            for (auto& [score_name, value] : items_of(entry)) {
                r.float64(cat("frame_scores:", key, ":", score_name), value);
            }
        }
    }

    py::object ndarray = global("np").attr("ndarray");
    // Images follow the observation's iteration order and come before state, so state is always
    // the last column. The native or OpenCV choice is made once per frame.
    if (truthy(include_images)) {
        bool native = native_jpeg();
        for (auto& [key, value] : items_of(observation)) {
            if (!is_camera_image(key, value, ndarray)) continue;
            r.image(key, value, native);
        }
    }

    // This check runs after the images were read. An observation without state may therefore
    // already have had images encoded by OpenCV before the ValueError.
    if (!has_key(observation, "state")) {
        raise(PyExc_ValueError, "observation must contain 'state' key");
    }
    py::object state = observation[py::str("state")];
    // isinstance also admits ndarray subclasses here; state() then sends them through tolist.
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

// Builds a list array of length 1 whose single slot holds every value. For example, reals {0.1,
// 0.2} gives [[0.1, 0.2]].
template <typename ValueBuilder, typename T>
arrow::Result<std::shared_ptr<arrow::Array>> list_of(const std::vector<T>& values) {
    auto value_builder = std::make_shared<ValueBuilder>();
    arrow::ListBuilder builder(arrow::default_memory_pool(), value_builder);
    ARROW_RETURN_NOT_OK(builder.Append());
    ARROW_RETURN_NOT_OK(value_builder->AppendValues(values.data(), int64_t(values.size())));
    return builder.Finish();
}

// Builds the batch (encoding the images, many of them at once); needs no GIL.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_batch(const Frame& frame) {
    // All images are encoded before any column is built, and each index writes only its own slot.
    // The last argument of for_each is true only when the images' summed raw bytes exceed
    // kSpreadJpegBytes.
    std::vector<std::shared_ptr<arrow::Buffer>> jpegs(frame.images.size());
    size_t bytes = 0;
    for (const RgbImage& img : frame.images) bytes += image_bytes(img);
    quorlix::WorkPool::shared().for_each(
        jpegs.size(), [&](size_t i) { jpegs[i] = encode_jpeg(frame.images[i]); }, bytes > kSpreadJpegBytes);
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
                // The buffer is moved out because each Jpeg column refers to a distinct image
                // index. A null buffer means the encoding failed, and continue leaves out both the
                // field and the array.
                std::shared_ptr<arrow::Buffer> jpeg = std::move(jpegs[c.image]);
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
        // Every array built here has exactly one row, which matches the row count of 1 given to
        // RecordBatch::Make.
        fields.push_back(arrow::field(c.name, array->type()));
        arrays.push_back(std::move(array));
    }
    return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 1, std::move(arrays));
}

// A failed Arrow call as the Python exception pyarrow raises for it: the pyarrow.flight error
// class of a Flight status, else pyarrow's exception for the status code.
[[noreturn]] void raise_status(const arrow::Status& status) {
    // Only a status that carries a Flight detail with one of the listed codes becomes a
    // pyarrow.flight error. Every other status falls through to check_status.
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
            // For the Failed code, the message is first passed through pyarrow's own
            // _munge_grpc_python_error.
            if (detail->code() == fl::FlightStatusCode::Failed) {
                message = py::reinterpret_borrow<py::object>(g.munge_server_error)(message);
            }
            py::object error = py::reinterpret_borrow<py::object>(g.flight)
                                   .attr(cls)(message, py::bytes(detail->extra_info()));
            raise(error);
        }
    }
    // check_status sets pyarrow's exception for the status code. Throwing error_already_set
    // carries it out to the Python caller.
    arrow::py::internal::check_status(status);
    throw py::error_already_set();
}

}  // namespace upload
