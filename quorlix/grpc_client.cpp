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
#include "grpc_client/flight.hpp"
#include "grpc_client/pending.hpp"

namespace {

using namespace upload;

constexpr double kDefaultWait = 5.0;
constexpr double kHttpTimeout = 10.0;
constexpr double kThrottleSleep = 0.1;
// Time limit in seconds of one DoPut (connect, write, close), the module's `_DO_PUT_TIMEOUT`. A
// stalled server must not keep the write lock for ever: without a limit the other worker, the
// throttle and shutdown() would wait with it.
constexpr double kDoPutTimeout = 10.0;

py::object score_frame(py::object self, py::object observation) {
    return score_frame_impl(observation);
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
