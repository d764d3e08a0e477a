// Arrow Flight upload client: every logged frame becomes two one-row record batches ("data" with
// the blur and exposure scores of its images, "images" with the images as JPEG), each uploaded by
// its own single-worker pool as one DoPut under the path "robot_data". Episodes are ended and
// reset through the backend's HTTP API.
//
// The class is an ordinary Python class whose methods are C++: its state lives in instance
// attributes (the pools, the lock, the pending futures), the submitted callables are looked up on
// the instance, and every library the module imports is looked up as a module global when it is
// used, as Python code would.
#include <quorlix_interop/interop.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ix;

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

// The module object, set once when the module is executed. Borrowed: the module outlives every
// call of its functions.
PyObject* g_module = nullptr;

py::object global(const char* name) {
    return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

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

bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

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

// ---------------------------------------------------------------------------------------------
// Frame scores and record batches

py::object score_frame(py::object self, py::object observation) {
    py::object np = global("np");
    py::object cv2 = global("cv2");
    py::object ndarray = np.attr("ndarray");
    py::object blur = global("calculate_blur_score");
    py::object exposure = global("calculate_exposure_score");
    py::object to_gray = cv2.attr("COLOR_RGB2GRAY");
    py::dict scores;
    for (auto& [key, value] : items_of(observation)) {
        if (!is_camera_image(key, value, ndarray)) continue;
        py::object gray = cv2.attr("cvtColor")(value, to_gray);
        py::object blur_score = blur(gray);
        py::object exposure_score = exposure(gray);
        py::dict entry;
        entry["blur_score"] = blur_score;
        entry["exposure_score"] = exposure_score;
        scores[key] = entry;
    }
    return scores;
}

py::object observation_to_arrow(py::object self, py::object batch_type, py::object episode_idx,
                                py::object frame_idx, py::object observation, py::object action,
                                py::object episode_end, py::object fps, py::object robot_type,
                                py::object frame_scores, py::object include_images) {
    py::object pa = global("pa");
    py::object np = global("np");
    py::object array = pa.attr("array");
    py::object string_t = pa.attr("string")();
    py::object int64_t_ = pa.attr("int64")();
    py::object float64_t = pa.attr("float64")();
    py::list arrays;
    py::list names;
    auto add = [&](py::handle name, py::object arr) {
        names.append(name);
        arrays.append(std::move(arr));
    };
    auto typed = [&](py::handle v, py::handle type) { return array(one(v), "type"_a = type); };

    add(py::str("batch_type"), typed(batch_type, string_t));
    add(py::str("episode_idx"), typed(episode_idx, int64_t_));
    add(py::str("frame_idx"), typed(frame_idx, int64_t_));
    if (has_key(observation, "timestamp")) {
        add(py::str("timestamp"), typed(observation["timestamp"], float64_t));
    }
    if (PyList_Check(action.ptr()) && PyList_GET_SIZE(action.ptr()) > 0) {
        add(py::str("action"), array(one(action)));
    }
    add(py::str("episode_end"), typed(episode_end, pa.attr("bool_")()));
    add(py::str("user_id"), typed(self.attr("user_id"), string_t));
    add(py::str("repo_id"), typed(self.attr("repo_id"), string_t));
    if (!fps.is_none()) add(py::str("fps"), typed(fps, float64_t));
    if (!robot_type.is_none()) add(py::str("robot_type"), typed(robot_type, string_t));

    if (!frame_scores.is_none()) {
        for (auto& [key, entry] : items_of(frame_scores)) {
            for (auto& [score_name, value] : items_of(entry)) {
                py::str name(cat("frame_scores:", key, ":", score_name));
                add(name, typed(value, float64_t));
            }
        }
    }

    py::object ndarray = np.attr("ndarray");
    if (truthy(include_images)) {
        py::object cv2 = global("cv2");
        py::object binary_t = pa.attr("binary")();
        py::object to_bgr = cv2.attr("COLOR_RGB2BGR");
        py::list params;
        params.append(cv2.attr("IMWRITE_JPEG_QUALITY"));
        params.append(kJpegQuality);
        py::str ext(".jpg");
        for (auto& [key, value] : items_of(observation)) {
            if (!is_camera_image(key, value, ndarray)) continue;
            py::object bgr = cv2.attr("cvtColor")(value, to_bgr);
            py::tuple res = cv2.attr("imencode")(ext, bgr, params);
            if (!truthy(res[0])) continue;
            // The encoded bytes go into the column without a copy into a bytes object: the
            // binary array is made from the encoder's buffer and an offsets buffer.
            py::object buf = res[1];
            Py_ssize_t size = buf.attr("nbytes").cast<Py_ssize_t>();
            py::object offsets = np.attr("array")(py::make_tuple(0, size), "dtype"_a = np.attr("int32"));
            py::object column = pa.attr("Array").attr("from_buffers")(
                binary_t, 1,
                py::make_tuple(py::none(), pa.attr("py_buffer")(offsets), pa.attr("py_buffer")(buf)));
            add(key, column);
        }
    }

    if (!has_key(observation, "state")) {
        raise(PyExc_ValueError, "observation must contain 'state' key");
    }
    py::object state = observation["state"];
    int r = PyObject_IsInstance(state.ptr(), ndarray.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) raise(PyExc_ValueError, "observation['state'] must be a numpy array");
    add(py::str("state"), array(one(state.attr("tolist")())));

    return pa.attr("RecordBatch").attr("from_arrays")(arrays, "names"_a = names);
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

// Keeps only the futures of the pending data list that are not done. The done() tests run outside
// the guard; the store keeps every future appended meanwhile.
void prune_pending(py::object self, const char* attr) {
    py::list snapshot;
    {
        PendingGuard guard;
        snapshot = self.attr(attr);
    }
    Py_ssize_t n = py::len(snapshot);
    std::vector<bool> keep(n);
    for (Py_ssize_t i = 0; i < n; ++i) keep[i] = !truthy(snapshot[i].attr("done")());
    py::list pruned;
    {
        PendingGuard guard;
        py::object current = self.attr(attr);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (keep[i]) pruned.append(snapshot[i]);
        }
        if (current.is(snapshot)) {
            // Futures appended after the snapshot are still to be tracked.
            Py_ssize_t now = py::len(snapshot);
            for (Py_ssize_t i = n; i < now; ++i) pruned.append(snapshot[i]);
            self.attr(attr) = pruned;
        }
        // Another prune or a wait replaced the list meanwhile: it already holds every future
        // still tracked, so it stays.
    }
}

Py_ssize_t pending_count(py::object self, const char* attr) {
    PendingGuard guard;
    return py::len(self.attr(attr));
}

bool send_images(py::object self, py::object episode_idx, py::object frame_idx,
                 py::object observation, py::object action, py::object episode_end, py::object fps,
                 py::object robot_type) {
    // Throttle, outside the lock: the frame data keeps priority while its backlog is large.
    auto limit = [&](const char* name) { return self.attr(name).cast<Py_ssize_t>(); };
    if (pending_count(self, "_pending_data_futures") > limit("MAX_PENDING_DATA_FUTURES")) {
        while (pending_count(self, "_pending_data_futures") >
               limit("PRUNE_PENDING_DATA_FUTURES_THRESHOLD")) {
            prune_pending(self, "_pending_data_futures");
            global("time").attr("sleep")(kThrottleSleep);
        }
    }
    return under_write_lock(
        self,
        [&] {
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
    self.attr("client") = global("flight").attr("FlightClient")(location);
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
}

void log_robot_data(py::object self, py::object episode_idx, py::object frame_idx,
                    py::object observation, py::object action, py::object episode_end,
                    py::object fps, py::object robot_type) {
    prune_pending(self, "_pending_data_futures");
    prune_pending(self, "_pending_images_futures");
    bool end = truthy(episode_end);
    py::dict kwargs("episode_idx"_a = episode_idx, "frame_idx"_a = frame_idx,
                    "observation"_a = observation, "action"_a = action,
                    "episode_end"_a = episode_end, "fps"_a = end ? fps : py::none(),
                    "robot_type"_a = end ? robot_type : py::none());
    py::object data_future =
        self.attr("_send_data_executor").attr("submit")(self.attr("_send_data"), **kwargs);
    py::object images_future =
        self.attr("_send_images_executor").attr("submit")(self.attr("_send_images"), **kwargs);
    PendingGuard guard;
    self.attr("_pending_data_futures").attr("append")(data_future);
    self.attr("_pending_images_futures").attr("append")(images_future);
}

void wait_list(py::object self, const char* attr, py::object timeout) {
    py::object futures;
    {
        PendingGuard guard;
        futures = self.attr(attr);
    }
    // The list current at the start, oldest first (indexed: it is the caller's own list).
    for (Py_ssize_t i = 0; i < py::len(futures); ++i) {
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
    wait_list(self, "_pending_data_futures", timeout);
}

void wait_pending_images(py::object self, py::object timeout) {
    wait_list(self, "_pending_images_futures", timeout);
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

}  // namespace

IX_MODULE(grpc_client, m) {
    m.doc() = "Arrow Flight client for sending robot data to the visualizer.";
    g_module = m.ptr();

    m.attr("threading") = import("threading");
    m.attr("time") = import("time");
    py::object futures = import("concurrent.futures");
    m.attr("Future") = futures.attr("Future");
    m.attr("ThreadPoolExecutor") = futures.attr("ThreadPoolExecutor");
    py::object typing = import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("cv2") = import("cv2");
    m.attr("np") = import("numpy");
    m.attr("pa") = import("pyarrow");
    m.attr("flight") = import("pyarrow.flight");
    m.attr("requests") = import("requests");
    py::object scores = import("morvath.scores");
    m.attr("calculate_blur_score") = scores.attr("calculate_blur_score");
    m.attr("calculate_exposure_score") = scores.attr("calculate_exposure_score");
    m.attr("config") = import("quorlix.config");
    m.attr("_DO_PUT_TIMEOUT") = kDoPutTimeout;

    auto frame_args = [] {
        return std::make_tuple(py::arg("episode_idx"), py::arg("frame_idx"), py::arg("observation"),
                               py::arg("action"), py::arg("episode_end") = false,
                               py::arg("fps") = py::none(), py::arg("robot_type") = py::none());
    };
    auto [a_ep, a_fr, a_obs, a_act, a_end, a_fps, a_rt] = frame_args();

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
}
