// Arrow Flight upload client: every logged frame becomes two one-row record batches ("data" with
// the blur and exposure scores of its images, "images" with the images as JPEG), each uploaded by
// its own single-worker pool as one DoPut under the path "robot_data". Episodes are ended and
// reset through the backend's HTTP API.
//
// This file holds the Python class, its docstrings and bindings; the engine is in grpc_client/:
// images (grayscale, JPEG, scores), batches (reading a frame, building its batch, Arrow errors as
// pyarrow's), the link to the server (retries, stalls, aborts), the client registry and the
// native DoPut, the two upload workers, the native queueing onto the pools, the spool file and
// its thread, the waits and shutdown with the exit hook, the episode requests, the delivery
// accounting and the pending-futures lists.
//
// The class is an ordinary Python class whose methods are C++: its state lives in instance
// attributes (the pools, the lock, the pending futures), and every library the module imports is
// looked up as a module global when it is used, as Python code would.
//
// The per-frame work runs natively. log_robot_data queues the frame for both pools without the
// pools' submit (see grpc_client/dispatch.hpp) as long as the pools and workers are the
// constructor's and the class's own; otherwise it submits the workers looked up on the instance.
// A worker holds the GIL only to read the frame's inputs (and, for the data batch, to call the
// two scoring functions) and to report the outcome; the grayscale conversion, the JPEG encoding
// (libjpeg-turbo), the Arrow batch, its IPC stream and the DoPut run with the GIL released,
// through Flight's client transport connected to the same location as `client`. A caller that
// busy-waits in Python then costs each worker a GIL switch only a few times per frame instead of
// at every library call. The uploads take that native route only while `client` is still the
// FlightClient the constructor made and `_score_frame` / `_observation_to_arrow` are the class's
// own; otherwise the workers call the Python-visible methods and `client`. Likewise images are
// converted and encoded natively only while OpenCV's `cvtColor` / `imencode` are the library's
// own functions; a replaced one is called. On the native route the two workers upload at the
// same time (only the Python-visible route takes `_write_lock`), and a frame of many cameras has
// its images converted and encoded on several native threads (see grpc_client/workers.hpp).
//
// Faults: an outage of the server is ridden out by retrying in order for as long as the client
// lives, a link slower than the recording moves the queued uploads beyond a memory budget to a
// spool file (grpc_client/spool.hpp), a stalled server costs one call time-out rather than one
// per queued upload, shutdown() and the interpreter's exit are bounded whatever the backlog, and
// an episode request is bounded as a whole. What became of every frame is counted per episode
// (grpc_client/accounting.hpp, delivery_counts).
#include "common/compare.hpp"
#include "grpc_client/episode_requests.hpp"
#include "grpc_client/queueing.hpp"
#include "grpc_client/shutdown.hpp"

namespace {

using namespace upload;

// ---------------------------------------------------------------------------------------------
// Documentation strings

constexpr const char* kClassDoc = "Client for sending robot data via Apache Arrow Flight.";
constexpr const char* kInitDoc = "Initialize the Arrow Flight client.";
constexpr const char* kLogDoc = "Send robot data to the visualizer server (non-blocking).";
constexpr const char* kSendDataDoc = "Internal sync method to send robot data.";
constexpr const char* kSendImagesDoc = "Internal sync method to send image data.";
constexpr const char* kScoreDoc = "Compute the blur and exposure scores of every camera image.";
constexpr const char* kToArrowDoc = "Convert observation and action to Apache Arrow RecordBatch.";
constexpr const char* kWaitDoc = "Wait for all pending async calls to complete.";
constexpr const char* kWaitDataDoc = "Wait for all pending async calls on the data thread pool to complete.";
constexpr const char* kWaitImagesDoc =
    "Wait for all pending async calls on the images thread pool to complete.";
constexpr const char* kShutdownDoc = "Wait for pending calls and shutdown the executor.";
constexpr const char* kCloseDoc = "Close the gRPC client connection.";
constexpr const char* kAbandonDoc =
    "Give the queued uploads up at once (from any thread).\n"
    "\n"
    "A shutdown waiting for them ends within moments; what is given up is counted as not\n"
    "delivered. A session's close calls it when a second interrupt abandons the wait.";
constexpr const char* kRequestFailureDoc =
    "Why the last episode request failed (the backend's HTTP status and reason, or the error),\n"
    "or None when it succeeded or none was made.";
constexpr const char* kNoticeDoc =
    "Set the callable told, with a one-line text, what the operator should know about the\n"
    "uploads (a spool file that cannot be written, uploads that fail, with the keyword\n"
    "`reason`, and uploads that go through again, with the keyword `resumed` true); None\n"
    "removes it. It is called from an upload thread.";
constexpr const char* kUnvouchedDoc =
    "Frames that reached the server but that the backend may have discarded, or may hold in an\n"
    "episode that it may not have ended (an episode request whose outcome stayed unknown): they\n"
    "are counted as not delivered in delivery_counts().";
constexpr const char* kCutRequestDoc =
    "Cut off the episode request in flight, if any (from any thread): it ends at once as a\n"
    "request without a reply, and its outcome is left unknown.";
constexpr const char* kEndUnsettledDoc =
    "Whether the outcome of the last episode end is unknown: its reply was lost or unreadable\n"
    "and the backend's state did not tell whether the episode ended. The next end_episode()\n"
    "settles it first; a shutdown with it counts the episode's frames as not delivered.";
constexpr const char* kEnterDoc = "Return the client itself.";
constexpr const char* kExitDoc = "Call close(); an exception raised in the block goes on.";
constexpr const char* kCountsDoc =
    "Delivery figures of the frames logged for one episode index, or for all with None.\n"
    "\n"
    "A frame is delivered once its data batch and its image batch reached the server, not\n"
    "delivered once either was given up, and pending until then. Returns a dict with the keys\n"
    "\"frames\", \"delivered\", \"not_delivered\" and \"pending\".";
constexpr const char* kEndDoc = "End the current episode without exporting the dataset.";
constexpr const char* kResetDoc = "Reset the current episode by discarding all data points.";

// ---------------------------------------------------------------------------------------------
// Frame scores and record batches (the engine is in grpc_client/)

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
// The client

void client_init(py::object self, py::object server_url, py::object user_id) {
    py::object location = server_url;
    if (!truthy(location)) location = global("config").attr("TAVEMO_GRPC_SERVER");
    // A location of Arrow Flight's TLS scheme is kept as given (the uploads then run over TLS,
    // trusting the system's certificates or gRPC's GRPC_DEFAULT_SSL_ROOTS_FILE_PATH); any other
    // location without the plain scheme gets it.
    if (!truthy(location.attr("startswith")(py::make_tuple("grpc://", "grpc+tls://")))) {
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
    std::string text;
    bool native = Py_TYPE(flight_client.ptr()) == reinterpret_cast<PyTypeObject*>(g.flight_client) &&
                  PyUnicode_Check(location.ptr());
    if (native) text = utf8(location);
    register_client(self, flight_client, native ? &text : nullptr, self.attr("_send_data_executor"),
                    self.attr("_send_images_executor"));
}

// ---------------------------------------------------------------------------------------------
// Queueing

void set_upload_notice(py::object self, py::object callback) {
    std::shared_ptr<Spooler> spooler = entry_of(self).spooler;
    if (spooler) spooler->notice = callback.is_none() ? py::object() : callback;
}

// What became of the frames given to log_robot_data, for one episode index or (None) all.
py::dict delivery_counts(py::object self, py::object episode_idx) {
    std::shared_ptr<Accounting> accounting = entry_of(self).accounting;
    DeliveryCounts c = episode_idx.is_none() ? accounting->total() : accounting->of(episode_key(episode_idx));
    py::dict out;
    out["frames"] = c.frames;
    out["delivered"] = c.delivered;
    out["not_delivered"] = c.not_delivered;
    out["pending"] = c.pending();
    return out;
}

PyObject* keep(py::object obj) { return obj.release().ptr(); }

// log_robot_data's target as a plain built-in function taking its eight arguments (self first)
// positionally, as the signed function hands them over: the control loop calls it once per frame,
// and pybind11's generic dispatch cost it several microseconds more per call, most of them
// fetching its cold code after the loop's pause.
PyObject* log_robot_data_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 8) {
        PyErr_SetString(PyExc_TypeError, "log_robot_data takes eight arguments");
        return nullptr;
    }
    auto arg = [&](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(args[i]); };
    try {
        log_robot_data(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7));
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef log_robot_data_def = {"log_robot_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&log_robot_data_fast)),
                                  METH_FASTCALL, nullptr};

}  // namespace

// The installed pyarrow must be of the release line the module was built against: the module
// links its Arrow libraries and uses interfaces of theirs that change between releases.
void check_arrow_version() {
    py::object installed = import("pyarrow").attr("__version__");
    std::string text = utf8(installed);
    std::string built = arrow_adapter::built_release();
    size_t first = text.find('.');
    size_t second = first == std::string::npos ? std::string::npos : text.find('.', first + 1);
    std::string line = text.substr(0, second);
    if (line != built) {
        raise(PyExc_ImportError, cat("quorlix.grpc_client supports pyarrow ", built, ".x (it was built against it); ",
                                     "the installed pyarrow is ", text));
    }
}

IX_MODULE(grpc_client, m) {
    m.doc() = "Arrow Flight client for sending robot data to the visualizer.";
    global.bind(m);
    check_arrow_version();
    if (arrow::py::import_pyarrow() != 0) throw py::error_already_set();
    names = new Names{py::str("_pending_data_futures"), py::str("_pending_images_futures"),
                      py::str("_send_data"), py::str("_send_images"),
                      py::str("_send_data_executor"), py::str("_send_images_executor"),
                      py::str("submit"), py::str("done"), py::str("append"), py::str("client"), py::str("_state"),
                      py::str("_shutdown"), py::str("__dict__"), py::str(quorlix::kImageKeyPrefix)};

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
    g.thread_pool = keep(futures.attr("ThreadPoolExecutor"));
    g.thread_pool_submit = keep(futures.attr("ThreadPoolExecutor").attr("submit"));
    g.thread_module = keep(import("concurrent.futures.thread"));
    py::object typing = import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    // For the annotation of _set_upload_notice (the module's namespace is where it is read).
    m.attr("Callable") = typing.attr("Callable");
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
    m.attr("_RETRY_WINDOW") = kRetryWindow;
    m.attr("_PROBE_INTERVAL") = kProbeInterval;
    m.attr("_PROBE_TIMEOUT") = kProbeTimeout;
    m.attr("_SHUTDOWN_TIMEOUT") = kShutdownTimeout;
    m.attr("_EXIT_TIMEOUT") = kExitTimeout;
    m.attr("_HTTP_TIMEOUT") = kHttpTimeout;
    m.attr("_SPOOL_MEMORY_BUDGET") = kSpoolMemoryBudget;

    g.cv2 = keep(cv2);
    g.cvtColor = keep(cv2.attr("cvtColor"));
    g.imencode = keep(cv2.attr("imencode"));
    g.ndarray = keep(np.attr("ndarray"));
    g.np_empty = keep(np.attr("empty"));
    g.np_uint8 = keep(np.attr("uint8"));
    g.flight = keep(flight);
    g.flight_client = keep(flight.attr("FlightClient"));
    g.munge_server_error = keep(import("pyarrow._flight", "_munge_grpc_python_error"));

    // The frame parameters of log_robot_data and both workers.
    auto frame_sig = [] {
        return Sig()
            .arg("episode_idx", "int")
            .arg("frame_idx", "int")
            .arg("observation", "Dict[str, Any]")
            .arg("action", "List[float]")
            .arg("episode_end", "bool", false)
            .arg("fps", "Optional[float]", py::none())
            .arg("robot_type", "Optional[str]", py::none());
    };
    auto wait_sig = [] { return Sig().arg("timeout", "float", kDefaultWait).returns("None"); };

    // pybind11 checks a function named __init__ as a constructor of its own classes: the target
    // gets another name, and the signed function carries the Python name.
    py::object init = make_function(
        m, "__init__", "TavemoGrpcClient.__init__", py::cpp_function(&client_init, py::name("_init")),
        Sig().arg("server_url", "str", "").arg("user_id", "str", "default").with_self(), kInitDoc);

    py::object log_target = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&log_robot_data_def, nullptr, nullptr));
    if (!log_target) throw py::error_already_set();
    py::object log_method = make_function(m, "log_robot_data", "TavemoGrpcClient.log_robot_data", log_target,
                                           frame_sig().returns("None").with_self(), kLogDoc);

    py::object cls =
        ClassBuilder(m, "TavemoGrpcClient", kClassDoc)
        .attr("__init__", init)
        .attr("log_robot_data", log_method)
        .method("_send_data", &send_data, frame_sig().returns("bool"), kSendDataDoc)
        .method("_send_images", &send_images, frame_sig().returns("bool"), kSendImagesDoc)
        .method("_score_frame", &score_frame,
                Sig().arg("observation", "Dict[str, Any]").returns("Dict[str, Dict[str, float]]"),
                kScoreDoc)
        .method("_observation_to_arrow", &observation_to_arrow,
                Sig()
                    .arg("batch_type", "str")
                    .arg("episode_idx", "int")
                    .arg("frame_idx", "int")
                    .arg("observation", "Dict[str, Any]")
                    .arg("action", "List[float]")
                    .arg("episode_end", "bool", false)
                    .arg("fps", "Optional[float]", py::none())
                    .arg("robot_type", "Optional[str]", py::none())
                    .arg("frame_scores", "Optional[Dict[str, Dict[str, float]]]", py::none())
                    .arg("include_images", "bool", true)
                    .returns("pa.RecordBatch"),
                kToArrowDoc)
        .method("wait_pending", &wait_pending, wait_sig(), kWaitDoc)
        .method("wait_pending_data", &wait_pending_data, wait_sig(), kWaitDataDoc)
        .method("wait_pending_images", &wait_pending_images, wait_sig(), kWaitImagesDoc)
        .method("shutdown", &shutdown, Sig().returns("None"), kShutdownDoc)
        .method("close", [](py::object self) {}, Sig().returns("None"), kCloseDoc)
        .method("__enter__", [](py::object self) { return self; }, Sig(), kEnterDoc)
        .method("__exit__", [](py::object self, py::tuple args) { self.attr("close")(); },
                Sig().varargs("args", "Any").returns("None"), kExitDoc)
        .method("_abandon_uploads", &abandon_uploads, Sig().returns("None"), kAbandonDoc)
        .method("_episode_request_failure", &episode_request_failure, Sig().returns("Optional[str]"),
                kRequestFailureDoc)
        .method("_set_upload_notice", &set_upload_notice,
                Sig().arg("callback", "Optional[Callable[..., None]]").returns("None"), kNoticeDoc)
        .method("_episode_end_unsettled", &episode_end_unsettled, Sig().returns("bool"), kEndUnsettledDoc)
        .method("_cut_episode_request", &cut_episode_request, Sig().returns("None"), kCutRequestDoc)
        .method("_unvouched_frames", &unvouched_frames, Sig().returns("int"), kUnvouchedDoc)
        .method("delivery_counts", &delivery_counts,
                Sig().arg("episode_idx", "Optional[int]", py::none()).returns("Dict[str, int]"), kCountsDoc)
        .method("end_episode", &end_episode,
                Sig().arg("http_server_url", "Optional[str]", py::none()).returns("bool"), kEndDoc)
        .method("reset_episode", &reset_episode,
                Sig().arg("http_server_url", "Optional[str]", py::none()).returns("bool"), kResetDoc)
        .finish();
    g.score_frame = keep(cls.attr("_score_frame"));
    g.observation_to_arrow = keep(cls.attr("_observation_to_arrow"));
    g.send_data = keep(cls.attr("_send_data"));
    g.send_images = keep(cls.attr("_send_images"));
    g.client_class = keep(cls);

    // Registered after concurrent.futures' own hook, so it runs before that hook joins the
    // pools' threads (the hooks run in reverse order).
    import("threading").attr("_register_atexit")(py::cpp_function(&at_exit));
}
