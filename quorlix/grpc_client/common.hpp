// Shared ground of the upload client's engine: the libraries, the module's imported names as
// looked up at call time, the library objects the native paths compare against, and small
// helpers over Python objects. Private to quorlix/grpc_client.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../common/camera_keys.hpp"
#include "../common/values.hpp"

#include <arrow/api.h>
#include <arrow/flight/client.h>
#include <arrow/flight/types.h>
#include <arrow/python/pyarrow.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace upload {

using namespace ix;
namespace fl = arrow::flight;

constexpr const char* kUploadPath = "robot_data";
constexpr int kJpegQuality = 95;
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
    PyObject* thread_pool;    // concurrent.futures.ThreadPoolExecutor, its submit, and the
    PyObject* thread_pool_submit;  // module whose `_shutdown` is set at interpreter exit
    PyObject* thread_module;
    PyObject* send_data;      // the class's own workers
    PyObject* send_images;
    PyObject* client_class;   // TavemoGrpcClient
};
Originals g;

// Attribute names used on every frame, made once.
struct Names {
    py::str pending_data, pending_images, send_data, send_images, data_pool, images_pool, submit,
        done, append, client, state, shutdown, dict, image_key_prefix;
};
Names* names = nullptr;

// A one-element Python list [v].
py::list one(py::handle v) {
    py::list l(1);
    l[0] = v;
    return l;
}

// Camera images: the key contains the image-key prefix anywhere (the upload's own rule, wider than
// the recording loops' "begins with"), and the value is a NumPy array.
bool is_camera_image(py::handle key, py::handle value, py::handle ndarray) {
    if (!PyUnicode_Check(key.ptr())) return false;
    Py_ssize_t len = PyUnicode_GET_LENGTH(key.ptr());
    Py_ssize_t pos = PyUnicode_Find(key.ptr(), names->image_key_prefix.ptr(), 0, len, 1);
    if (pos == -2) throw py::error_already_set();
    if (pos < 0) return false;
    int r = PyObject_IsInstance(value.ptr(), ndarray.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

using quorlix::items_of;

bool has_key(py::handle mapping, const char* key) { return quorlix::contains(mapping, py::str(key)); }

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, size);
}
}  // namespace upload
