// Arrow Flight upload client: every logged frame becomes two one-row record batches ("data" with
// the blur and exposure scores of its images, "images" with the images as JPEG), each uploaded by
// its own single-worker pool as one DoPut under the path "robot_data". Episodes are ended and
// reset through the backend's HTTP API.
//
// This file holds the Python class and its bindings; the engine is in grpc_client/: images
// (grayscale, JPEG, scores), batches (reading a frame, building its batch, Arrow errors as
// pyarrow's), the link to the server (retries, stalls, aborts), the client registry and the
// native DoPut, the native queueing onto the pools, and the pending-futures lists.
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
// own functions; a replaced one is called.
//
// Faults: an outage of the server is ridden out by retrying in order for as long as the client
// lives, a link slower than the recording moves the queued uploads beyond a memory budget to a
// spool file (grpc_client/spool.hpp), a stalled server costs one call time-out rather than one
// per queued upload, shutdown() and the interpreter's exit are bounded whatever the backlog, and
// an episode request is bounded as a whole. What became of every frame is counted per episode
// (grpc_client/accounting.hpp, delivery_counts).
#include "common/compare.hpp"
#include "grpc_client/flight.hpp"
#include "grpc_client/pending.hpp"

#include <algorithm>
#include <thread>

namespace {

using namespace upload;

constexpr double kDefaultWait = 5.0;
constexpr double kThrottleSleep = 0.1;
// Time limit in seconds of one DoPut (connect, write, close), the module's `_DO_PUT_TIMEOUT`. A
// stalled server must not keep the write lock for ever: without a limit the other worker, the
// throttle and shutdown() would wait with it.
constexpr double kDoPutTimeout = 10.0;
// How long an outage of a server that was reachable is ridden out by retrying (`_RETRY_WINDOW`),
// and, once a DoPut ran into its time-out, how often one upload probes the stalled server
// (`_PROBE_INTERVAL`) and with which call time-out (`_PROBE_TIMEOUT`).
constexpr double kRetryWindow = 10.0;
constexpr double kProbeInterval = 1.0;
constexpr double kProbeTimeout = 2.0;
// Time shutdown() gives the queued uploads (`_SHUTDOWN_TIMEOUT`); then what is still queued is
// abandoned and a native DoPut in flight is cancelled (one through a replaced `client` ends
// within its call time-out).
constexpr double kShutdownTimeout = 10.0;
// The same at the interpreter's exit, for all clients together (`_EXIT_TIMEOUT`).
constexpr double kExitTimeout = 2.0;
// Time limit of a whole episode request (`_HTTP_TIMEOUT`): connecting, sending, and reading the
// whole reply.
constexpr double kHttpTimeout = 10.0;

constexpr const char* kSkipped =
    "upload skipped: the Flight server did not answer an earlier upload before its deadline";
constexpr const char* kAbandoned = "upload abandoned: the client is shutting down";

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
// Delivery: attempts, retries and skips as the link allows

// One DoPut of one batch under the path "robot_data", through `client`.
void put_batch(py::object self, py::object batch, std::optional<double> timeout) {
    py::object flight = global("flight");
    py::object descriptor = flight.attr("FlightDescriptor").attr("for_path")(kUploadPath);
    py::object seconds = timeout ? py::object(py::float_(*timeout)) : py::object(py::none());
    py::object options = flight.attr("FlightCallOptions")("timeout"_a = seconds);
    py::tuple pair = self.attr("client").attr("do_put")(descriptor, batch.attr("schema"),
                                                         "options"_a = options);
    py::object writer = pair[0];
    writer.attr("write_batch")(batch);
    writer.attr("close")();
}

// What a failed attempt means for the link, from the error pyarrow raises for it.
Failure failure_of_error(py::error_already_set& e) {
    py::handle flight(g.flight);
    if (e.matches(flight.attr("FlightTimedOutError"))) return Failure::timed_out;
    if (e.matches(flight.attr("FlightUnavailableError"))) {
        return is_connect_failure(str(e.value())) ? Failure::unreachable : Failure::other;
    }
    if (e.matches(flight.attr("FlightCancelledError"))) return Failure::unreachable;
    return Failure::other;
}

void log_dropped(int64_t count) {
    if (count <= 0) return;
    log::to("quorlix.grpc_client", "warning",
            cat("[gRPC Client] ", count, " batches dropped while the Flight server was unreachable or stalled"));
}

// A delivery that did not go through, as the error the worker reports.
[[noreturn]] void raise_outcome(Outcome outcome) {
    if (outcome == Outcome::abandoned) {
        raise_status(fl::MakeFlightError(fl::FlightStatusCode::Cancelled, kAbandoned));
    }
    raise_status(fl::MakeFlightError(fl::FlightStatusCode::TimedOut, kSkipped));
}

// Delivers a batch through `client` (the Python-visible route): the attempts run with the GIL,
// the pauses between them without it.
void deliver_python(Link& link, py::object self, py::object batch) {
    std::optional<py::error_already_set> error;
    int64_t recovered = 0;
    Outcome outcome = attempts(
        link, link_times(), do_put_timeout(), recovered,
        [&](std::optional<double> timeout) -> std::optional<Failure> {
            try {
                put_batch(self, batch, timeout);
                return std::nullopt;
            } catch (py::error_already_set& e) {
                Failure failure = failure_of_error(e);
                error = std::move(e);
                return failure;
            }
        },
        [&](Clock::duration pause) { nogil([&] { link.pause(pause); }); });
    if (outcome == Outcome::failed) throw *error;
    if (outcome != Outcome::delivered) raise_outcome(outcome);
    log_dropped(recovered);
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

// Builds the frame's batch and delivers it through the native client, all in one section
// without the GIL (a caller spinning in Python makes every return to the GIL cost a switch
// interval).
template <typename Make>
void deliver_built(Link& link, std::shared_ptr<arrow_adapter::Transport> transport, Make&& make) {
    LinkTimes times = link_times();
    std::optional<double> timeout = do_put_timeout();
    arrow::Status status;
    int64_t recovered = 0;
    Outcome outcome = nogil([&] {
        arrow::Result<std::shared_ptr<arrow::RecordBatch>> built = make();
        if (!built.ok()) {
            status = built.status();
            return Outcome::failed;
        }
        std::shared_ptr<arrow::RecordBatch> batch = *built;
        Outcome o = attempts(
            link, times, timeout, recovered,
            [&](std::optional<double> t) -> std::optional<Failure> {
                bool unsent = false;
                status = put_native(*transport, *batch, t, link, unsent);
                if (status.ok()) return std::nullopt;
                return failure_of(status, unsent);
            },
            [&](Clock::duration pause) { link.pause(pause); });
        batch.reset();
        transport.reset();
        return o;
    });
    if (outcome == Outcome::failed) raise_status(status);
    if (outcome != Outcome::delivered) raise_outcome(outcome);
    log_dropped(recovered);
}

void deliver_native(Link& link, std::shared_ptr<arrow_adapter::Transport> transport,
                    const Frame& frame) {
    deliver_built(link, std::move(transport), [&] { return build_batch(frame); });
}

// An upload that finds its client aborted returns at once, without a line: shutdown reports
// the count.
bool skip_abandoned(Link& link) {
    if (!link.aborted()) return false;
    ++link.abandoned;
    return true;
}

// The lines of a failed upload (none for one abandoned at shutdown: shutdown counts them).
void report_data_error(Link& link, py::error_already_set& e) {
    if (skip_abandoned(link)) return;
    print(cat("Error sending metadata: ", e.value()));
}

void report_images_error(Link& link, py::error_already_set& e) {
    if (skip_abandoned(link)) return;
    if (e.matches(global("flight").attr("FlightError"))) {
        print(cat("Flight error: ", e.value()));
    } else {
        print(cat("Error sending data: ", e.value()));
    }
}

bool send_data(py::object self, py::object episode_idx, py::object frame_idx,
               py::object observation, py::object action, py::object episode_end, py::object fps,
               py::object robot_type) {
    ClientEntry entry = entry_of(self);
    if (skip_abandoned(*entry.link)) return false;
    return under_write_lock(
        self,
        [&] {
            if (auto native = native_for(self, entry, true)) {
                py::dict scores = score_frame_impl(observation);
                Frame frame;
                read_frame(frame, self, py::str("data"), episode_idx, frame_idx, observation,
                           action, episode_end, fps, robot_type, scores, py::bool_(false));
                if (truthy(episode_end)) print("[gRPC Client] Sending data for episode_end=True");
                deliver_native(*entry.link, std::move(native), frame);
                return;
            }
            py::object scores = self.attr("_score_frame")(observation);
            py::object batch = self.attr("_observation_to_arrow")(
                "data", episode_idx, frame_idx, "observation"_a = observation, "action"_a = action,
                "episode_end"_a = episode_end, "fps"_a = fps, "robot_type"_a = robot_type,
                "frame_scores"_a = scores, "include_images"_a = false);
            if (truthy(episode_end)) print("[gRPC Client] Sending data for episode_end=True");
            deliver_python(*entry.link, self, batch);
        },
        [&](py::error_already_set& e) { report_data_error(*entry.link, e); });
}

// len(pending data list) > the instance's limit `name`, compared as Python compares them.
bool pending_over(py::object self, const char* name) {
    py::int_ count(pending_count(self, names->pending_data));
    return quorlix::greater(count, self.attr(name));
}

// Throttle of the image uploads, outside the lock: the frame data keeps priority while its
// backlog is large.
void throttle(py::object self, Link& link) {
    if (pending_over(self, "MAX_PENDING_DATA_FUTURES")) {
        while (pending_over(self, "PRUNE_PENDING_DATA_FUTURES_THRESHOLD") && !link.aborted()) {
            prune_pending(self, names->pending_data);
            global("time").attr("sleep")(kThrottleSleep);
        }
    }
}

bool send_images(py::object self, py::object episode_idx, py::object frame_idx,
                 py::object observation, py::object action, py::object episode_end, py::object fps,
                 py::object robot_type) {
    ClientEntry entry = entry_of(self);
    if (skip_abandoned(*entry.link)) return false;
    throttle(self, *entry.link);
    return under_write_lock(
        self,
        [&] {
            if (auto native = native_for(self, entry, false)) {
                Frame frame;
                read_frame(frame, self, py::str("images"), episode_idx, frame_idx, observation,
                           action, episode_end, fps, robot_type, py::none(), py::bool_(true));
                if (truthy(episode_end)) print("[gRPC Client] Sending images for episode_end=True");
                deliver_native(*entry.link, std::move(native), frame);
                return;
            }
            py::object batch = self.attr("_observation_to_arrow")(
                "images", episode_idx, frame_idx, "observation"_a = observation,
                "action"_a = action, "episode_end"_a = episode_end, "fps"_a = fps,
                "robot_type"_a = robot_type, "include_images"_a = true);
            if (truthy(episode_end)) print("[gRPC Client] Sending images for episode_end=True");
            deliver_python(*entry.link, self, batch);
        },
        [&](py::error_already_set& e) { report_images_error(*entry.link, e); });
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
    std::string text;
    bool native = Py_TYPE(flight_client.ptr()) == reinterpret_cast<PyTypeObject*>(g.flight_client) &&
                  PyUnicode_Check(location.ptr());
    if (native) text = utf8(location);
    register_client(self, flight_client, native ? &text : nullptr, self.attr("_send_data_executor"),
                    self.attr("_send_images_executor"));
}

// ---------------------------------------------------------------------------------------------
// Queueing

// Sends an upload whose batch was moved to the spool file, as its worker would have: the same
// throttle, lock, lines and result.
bool send_spooled(const WorkItem& item, bool data) {
    ClientEntry entry = entry_of(item.self);
    Spooled where = *item.spooled;
    std::shared_ptr<Spooler> spooler = entry.spooler;
    struct Release {
        std::shared_ptr<Spooler> spooler;
        Spooled where;
        ~Release() {
            if (spooler) spooler->file.release(where);
        }
    } release{spooler, where};
    if (skip_abandoned(*entry.link)) return false;
    if (!data) throttle(item.self, *entry.link);
    return under_write_lock(
        item.self,
        [&] {
            if (truthy(item.episode_end)) {
                print(data ? "[gRPC Client] Sending data for episode_end=True"
                           : "[gRPC Client] Sending images for episode_end=True");
            }
            if (!spooler || !entry.native) raise(PyExc_RuntimeError, "the upload spool is gone");
            deliver_built(*entry.link, entry.native, [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                ARROW_ASSIGN_OR_RAISE(auto bytes, spooler->file.read(where));
                return deserialize(std::move(bytes));
            });
        },
        [&](py::error_already_set& e) {
            if (data) {
                report_data_error(*entry.link, e);
            } else {
                report_images_error(*entry.link, e);
            }
        });
}

// Runs one queued upload as the pool's work item would: the future is marked running (or the
// upload skipped when it was cancelled), then gets the worker's result or its exception. The
// outcome goes to the delivery accounting.
void run_item(WorkItem& item, bool data, Accounting* accounting) {
    if (!truthy(item.future.attr("set_running_or_notify_cancel")())) {
        if (accounting) accounting->part(item.seq, false);
        return;
    }
    py::object result;
    try {
        bool sent = item.spooled ? send_spooled(item, data)
                                 : (data ? send_data : send_images)(item.self, item.episode_idx, item.frame_idx,
                                                                    item.observation, item.action,
                                                                    item.episode_end, item.fps, item.robot_type);
        if (accounting) accounting->part(item.seq, sent);
        result = py::bool_(sent);
    } catch (py::error_already_set& e) {
        if (accounting) accounting->part(item.seq, false);
        item.future.attr("set_exception")(e.value());
        return;
    } catch (const std::exception& e) {
        if (accounting) accounting->part(item.seq, false);
        item.future.attr("set_exception")(py::handle(PyExc_RuntimeError)(e.what()));
        return;
    }
    item.future.attr("set_result")(result);
}

// ---------------------------------------------------------------------------------------------
// The spooler (see grpc_client/spool.hpp)

// The memory budget as the module global says (an int, as Python reads it).
long long spool_budget() {
    py::object value = global("_SPOOL_MEMORY_BUDGET");
    if (value.is_none()) return LLONG_MAX;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(py::object(py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()))).ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : 0;
    return n;
}

// Bytes of the arrays a frame's observation holds (its images and state).
long long observation_bytes(py::handle observation) {
    long long total = 0;
    if (!PyDict_Check(observation.ptr())) return 0;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(observation.ptr(), &pos, &k, &v)) {
        if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(g.ndarray)) continue;
        Py_buffer view;
        if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE | PyBUF_ANY_CONTIGUOUS) != 0) {
            PyErr_Clear();
            continue;
        }
        total += view.len;
        PyBuffer_Release(&view);
    }
    return total;
}

// Builds one queued upload's batch, as its worker would, and appends it to the spool file.
// Nothing when it cannot be spooled (a client whose uploads take the Python-visible route, an
// input its worker will report, a full disk): it then stays in memory.
std::optional<Spooled> spool_one(Spooler& spooler, const WorkItem& copy, bool data, const std::string& dir) {
    ClientEntry entry = entry_of(copy.self);
    if (!native_for(copy.self, entry, data)) return std::nullopt;
    Frame frame;
    try {
        py::object scores = data ? py::object(score_frame_impl(copy.observation)) : py::object(py::none());
        read_frame(frame, copy.self, py::str(data ? "data" : "images"), copy.episode_idx, copy.frame_idx,
                   copy.observation, copy.action, copy.episode_end, copy.fps, copy.robot_type, scores,
                   py::bool_(!data));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    return nogil([&]() -> std::optional<Spooled> {
        auto built = build_batch(frame);
        if (!built.ok()) return std::nullopt;
        auto bytes = serialize(**built);
        if (!bytes.ok()) return std::nullopt;
        return spooler.file.append(**bytes, dir);
    });
}

// One look at the queues: while the frames they hold exceed the budget, the newest frames'
// uploads are moved to the spool file. True when something was moved.
bool spool_pass(Spooler& spooler, const std::shared_ptr<Dispatch>& data, const std::shared_ptr<Dispatch>& images) {
    struct Raw {
        Dispatch* dispatch;
        bool data;
        uint64_t seq;
        PyObject* observation;  // borrowed: compared only, while the GIL is held
    };
    std::vector<Raw> raw;  // newest first, both queues
    for (auto& [dispatch, is_data] : {std::pair{data.get(), true}, std::pair{images.get(), false}}) {
        dispatch->newest_first([&](WorkItem& item) {
            if (!item.spooled && !item.converting && item.observation) {
                raw.push_back({dispatch, is_data, item.seq, item.observation.ptr()});
            }
            return true;
        });
    }
    if (raw.empty()) return false;
    // The frames' sizes, each frame once (both of its uploads hold the same observation).
    std::sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.seq > b.seq; });
    long long total = 0;
    std::unordered_map<PyObject*, long long> sizes;
    std::unordered_map<PyObject*, int> holders;  // queued uploads still holding each frame
    for (const Raw& r : raw) {
        if (holders[r.observation]++ > 0) continue;
        long long n = observation_bytes(r.observation);
        sizes[r.observation] = n;
        total += n;
    }
    long long budget = spool_budget();
    if (total <= budget) return false;
    std::string dir = utf8(import("tempfile").attr("gettempdir")());
    bool moved = false;
    for (const Raw& r : raw) {
        if (total <= budget) break;
        {
            std::lock_guard<std::mutex> lock(spooler.mutex);
            if (spooler.stop) break;
        }
        // Takes a copy of the upload's inputs and marks it, when it is still queued.
        std::optional<WorkItem> copy;
        r.dispatch->newest_first([&](WorkItem& item) {
            if (item.seq != r.seq) return true;
            if (!item.spooled && !item.converting && item.observation) {
                item.converting = true;
                copy = WorkItem{py::object(), item.self, item.episode_idx, item.frame_idx, item.observation,
                                item.action, item.episode_end, item.fps, item.robot_type, item.seq, std::nullopt, false};
            }
            return false;
        });
        if (!copy) continue;
        std::optional<Spooled> where;
        try {
            where = spool_one(spooler, *copy, r.data, dir);
        } catch (...) {
            r.dispatch->finish_conversion(r.seq, std::nullopt);
            throw;
        }
        r.dispatch->finish_conversion(r.seq, where);
        if (!where) return moved;  // cannot spool now: try again later
        moved = true;
        ++spooler.spooled;
        // The frame's memory goes once all of its queued uploads are spooled.
        if (--holders[r.observation] == 0) total -= sizes[r.observation];
    }
    return moved;
}

// The spooler thread: looks at the queues every 20 ms until it is stopped, or until they have
// stayed short for two seconds.
void spool_loop(std::shared_ptr<Spooler> spooler, std::shared_ptr<Dispatch> data, std::shared_ptr<Dispatch> images) {
    Clock::time_point quiet_since = Clock::now();
    for (;;) {
        bool stop = nogil([&] {
            std::unique_lock<std::mutex> lock(spooler->mutex);
            spooler->wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return spooler->stop; });
            return spooler->stop;
        });
        if (stop) break;
        bool moved = false;
        try {
            moved = spool_pass(*spooler, data, images);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            e.discard_as_unraisable("quorlix.grpc_client spool");
        }
        if (moved || data->size() + images->size() >= kSpoolQueueLength) {
            quiet_since = Clock::now();
            continue;
        }
        if (Clock::now() - quiet_since > std::chrono::seconds(2)) {
            std::lock_guard<std::mutex> lock(spooler->mutex);
            spooler->running = false;
            break;
        }
    }
}

// Starts the client's spooler unless it runs (or the client is shutting down); GIL held.
void ensure_spooler(const ClientEntry& entry) {
    std::shared_ptr<Spooler> spooler = entry.spooler;
    if (!spooler || !entry.data_dispatch || !entry.native) return;
    {
        std::lock_guard<std::mutex> lock(spooler->mutex);
        if (spooler->running || spooler->stop) return;
        spooler->running = true;
    }
    std::shared_ptr<Dispatch> data = entry.data_dispatch, images = entry.images_dispatch;
    py::object thread = global("threading").attr("Thread")(
        "target"_a = py::cpp_function([spooler, data, images] { spool_loop(spooler, data, images); }),
        "name"_a = "quorlix-upload-spool", "daemon"_a = true);
    spooler->thread = thread;
    thread.attr("start")();
}

// Stops the spooler and waits for its thread (GIL held; the join releases it).
void stop_spooler(const std::shared_ptr<Spooler>& spooler) {
    if (!spooler) return;
    {
        std::lock_guard<std::mutex> lock(spooler->mutex);
        spooler->stop = true;
    }
    spooler->wake.notify_all();
    py::object thread = std::exchange(spooler->thread, py::object());
    if (thread) thread.attr("join")();
}

// The drain task of one pool: runs the queued uploads in order until the queue has been idle.
// A long queue starts the client's spooler.
void drain(const std::shared_ptr<Dispatch>& dispatch, bool data, const std::shared_ptr<Accounting>& accounting) {
    for (;;) {
        std::optional<WorkItem> item = dispatch->try_pop();
        if (!item) item = nogil([&] { return dispatch->pop(); });
        if (!item) return;
        try {
            if (dispatch->size() >= kSpoolQueueLength) ensure_spooler(entry_of(item->self));
            run_item(*item, data, accounting.get());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("quorlix.grpc_client upload");
        }
        item.reset();
        dispatch->release_kept();
        dispatch->top_up();
    }
}

void start_drain(py::handle pool, const std::shared_ptr<Dispatch>& dispatch, bool data,
                 const std::shared_ptr<Accounting>& accounting) {
    try {
        pool.attr(names->submit)(py::cpp_function([dispatch, data, accounting] { drain(dispatch, data, accounting); }));
    } catch (...) {
        for (WorkItem& item : dispatch->give_up()) {
            accounting->part(item.seq, false);
            item.future.attr("cancel")();
        }
        throw;
    }
}

// The pool is the one the constructor made, still open, with the library's own submit, and the
// worker the class's own: its uploads can be queued natively.
bool queues_natively(py::handle self, py::handle pool, const py::object& own, const py::str& method,
                     PyObject* original) {
    if (!pool.is(own) || Py_TYPE(pool.ptr()) != reinterpret_cast<PyTypeObject*>(g.thread_pool)) return false;
    py::object submit = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(pool.ptr()))).attr(names->submit);
    if (submit.ptr() != g.thread_pool_submit) return false;
    if (truthy(pool.attr(names->shutdown)) || truthy(py::handle(g.thread_module).attr("_shutdown"))) return false;
    py::object worker = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr(method);
    if (worker.ptr() != original) return false;
    int r = PyDict_Contains(py::object(self.attr(names->dict)).ptr(), method.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 0;
}

// The accounting's key of an episode index: the int as Python reads it (an index beyond 64 bits,
// or not an int, is counted under one key of its own).
long long episode_key(py::handle episode_idx) {
    if (!PyLong_Check(episode_idx.ptr())) return LLONG_MIN;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(episode_idx.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return LLONG_MIN;
    }
    return overflow != 0 ? LLONG_MIN : n;
}

void log_robot_data(py::object self, py::object episode_idx, py::object frame_idx,
                    py::object observation, py::object action, py::object episode_end,
                    py::object fps, py::object robot_type) {
    // Only what this call needs is taken from the registry, before any Python call.
    std::shared_ptr<Dispatch> data_dispatch, images_dispatch;
    std::shared_ptr<Accounting> accounting;
    py::object own_data_pool, own_images_pool;
    if (auto it = g_clients->find(self.ptr()); it != g_clients->end()) {
        data_dispatch = it->second.data_dispatch;
        images_dispatch = it->second.images_dispatch;
        own_data_pool = it->second.data_pool;
        own_images_pool = it->second.images_pool;
        accounting = it->second.accounting;
    }
    if (!accounting) accounting = std::make_shared<Accounting>();
    py::object data_pool = self.attr(names->data_pool);
    py::object images_pool = self.attr(names->images_pool);
    bool natively = data_dispatch &&
                    queues_natively(self, data_pool, own_data_pool, names->send_data, g.send_data) &&
                    queues_natively(self, images_pool, own_images_pool, names->send_images, g.send_images);
    prune_pending(self, names->pending_data, natively ? data_dispatch->keep_for_worker() : nullptr);
    prune_pending(self, names->pending_images, natively ? images_dispatch->keep_for_worker() : nullptr);
    bool end = truthy(episode_end);
    py::object fps_given = end ? fps : py::none();
    py::object robot_type_given = end ? robot_type : py::none();

    if (natively) {
        Dispatch& data = *data_dispatch;
        Dispatch& images = *images_dispatch;
        // Both drains run before either frame is queued, so that the caller gives the GIL away
        // (starting a pool's thread) only before its frames are in the queues.
        if (data.activate()) start_drain(data_pool, data_dispatch, true, accounting);
        if (images.activate()) start_drain(images_pool, images_dispatch, false, accounting);
        py::object data_future = data.take_future();
        py::object images_future = images.take_future();
        const uint64_t seq = accounting->logged(episode_key(episode_idx));
        auto item = [&](py::object future) {
            return WorkItem{std::move(future), self, episode_idx, frame_idx, observation, action,
                            episode_end, fps_given, robot_type_given, seq, std::nullopt, false};
        };
        if (data.push(item(data_future))) start_drain(data_pool, data_dispatch, true, accounting);
        if (images.push(item(images_future))) start_drain(images_pool, images_dispatch, false, accounting);
        PendingGuard guard;
        if (PyList_Append(py::object(self.attr(names->pending_data)).ptr(), data_future.ptr()) < 0 ||
            PyList_Append(py::object(self.attr(names->pending_images)).ptr(), images_future.ptr()) < 0) {
            throw py::error_already_set();
        }
        return;
    }

    // A replaced pool or worker: the pools' own submit, with the worker looked up on the instance.
    py::dict kwargs("episode_idx"_a = episode_idx, "frame_idx"_a = frame_idx,
                    "observation"_a = observation, "action"_a = action,
                    "episode_end"_a = episode_end, "fps"_a = fps_given,
                    "robot_type"_a = robot_type_given);
    auto submit = [&](py::handle pool, const py::str& method) {
        py::object submit = pool.attr(names->submit);
        py::tuple args = py::make_tuple(self.attr(method));
        PyObject* future = PyObject_Call(submit.ptr(), args.ptr(), kwargs.ptr());
        if (future == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(future);
    };
    py::object data_future = submit(data_pool, names->send_data);
    py::object images_future = submit(images_pool, names->send_images);
    // Each future reports its part of the frame to the delivery accounting when it is done.
    const uint64_t seq = accounting->logged(episode_key(episode_idx));
    py::cpp_function report([accounting, seq](py::handle future) {
        bool sent = false;
        if (!truthy(future.attr("cancelled")()) && future.attr("exception")().is_none()) {
            sent = truthy(future.attr("result")());
        }
        accounting->part(seq, sent);
    });
    data_future.attr("add_done_callback")(report);
    images_future.attr("add_done_callback")(report);
    PendingGuard guard;
    self.attr(names->pending_data).attr(names->append)(data_future);
    self.attr(names->pending_images).attr(names->append)(images_future);
}

// Seconds until a deadline, never below zero.
double left(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// Waits for each future of a pending list (the list current at the start, oldest first) for at
// most `timeout`; an upload that is riding out an outage is waited for until its retries end.
// With a deadline (shutdown) no wait goes past it, and the futures not waited for then are
// returned; without one every future is waited for.
size_t wait_list(py::object self, const py::str& attr, py::object timeout,
                 std::optional<Clock::time_point> deadline = std::nullopt) {
    std::optional<double> seconds = seconds_of(timeout);
    py::object futures;
    {
        PendingGuard guard;
        futures = self.attr(attr);
    }
    std::shared_ptr<Link> link = entry_of(self).link;
    size_t given_up = 0;
    auto wait = [&](py::handle future, py::object limit) {
        future.attr("result")("timeout"_a = limit);
    };
    // The list current at the start (indexed: it is the caller's own list).
    for (size_t i = 0; i < py::len(futures); ++i) {
        py::object future = futures[py::int_(i)];
        py::object limit = seconds ? timeout : py::object(py::none());
        if (deadline) {
            double budget = left(*deadline);
            if (budget <= 0.0) {
                given_up += !truthy(future.attr("done")());
                continue;
            }
            if (!seconds || *seconds > budget) limit = py::float_(budget);
        }
        try {
            try {
                wait(future, limit);
            } catch (py::error_already_set& e) {
                double outage = link->outage_left();
                if (!e.matches(PyExc_TimeoutError) || outage <= 0.0) throw;
                // The upload retries until the outage's window closes: an episode end waits for
                // it, up to the window and one more wait.
                double extra = outage + (seconds ? *seconds : 0.0);
                if (deadline) extra = std::min(extra, left(*deadline));
                wait(future, py::float_(extra));
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (deadline && left(*deadline) <= 0.0) {
                ++given_up;
                continue;
            }
            bool timed_out = e.matches(PyExc_TimeoutError);
            print(cat("gRPC call failed: ", e.value()));
            // During an outage past its retry window the uploads behind this one are queued
            // after it: the wait ends here and they stay pending (counted by delivery_counts)
            // rather than costing a time-out each.
            if (timed_out && !deadline && link->in_outage()) {
                print(cat("[gRPC Client] ", py::len(futures) - i - 1,
                          " more uploads still pending after the wait"));
                break;
            }
        }
    }
    PendingGuard guard;
    self.attr(attr).attr("clear")();
    return given_up;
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

// Waits for the queued uploads until `deadline`; past it the client is aborted, so what is
// still queued returns at once, and the pools are shut down. Prints how many batches were
// abandoned, and reports to the log those dropped by an outage or a stall.
void finish(py::object self, Clock::time_point deadline) {
    ClientEntry entry = entry_of(self);
    std::shared_ptr<Link> link = entry.link;
    py::float_ wait(kDefaultWait);
    size_t given_up = wait_list(self, names->pending_data, wait, deadline);
    given_up += wait_list(self, names->pending_images, wait, deadline);
    // Frames no longer in the pending lists (an episode end stopped waiting for them) may still
    // be queued: they get the rest of the time too.
    std::shared_ptr<Accounting> accounting = entry.accounting;
    while (accounting->open() > 0 && left(deadline) > 0.0) {
        nogil([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    }
    if (given_up > 0 || accounting->open() > 0 || left(deadline) <= 0.0) link->abort();
    stop_spooler(entry.spooler);
    for (auto& dispatch : {entry.data_dispatch, entry.images_dispatch}) {
        if (dispatch) dispatch->close();
    }
    self.attr("_send_data_executor").attr("shutdown")("wait"_a = true);
    self.attr("_send_images_executor").attr("shutdown")("wait"_a = true);
    // What nothing can deliver any more is not delivered.
    accounting->give_up_open();
    if (entry.spooler) entry.spooler->file.close();
    // The native client's channel (its threads and descriptors) goes now rather than with the
    // object: a program may keep a client that was shut down. Later uploads (only a direct call
    // of a worker can make one) go through `client`.
    if (auto it = g_clients->find(self.ptr()); it != g_clients->end() && it->second.native) {
        std::shared_ptr<arrow_adapter::Transport> native = std::exchange(it->second.native, nullptr);
        it->second.flight_client = py::object();
        // Closed here; the object itself goes with the client (destroying it right after its
        // close can wait for ever on Flight's own clean-up thread).
        it->second.closed_native = native;
        nogil([&] { (void)native->Close(); });
    }
    // The batches' memory goes back to the system rather than stay cached by Arrow's allocator
    // (a long-running program makes one client per session).
    nogil([] { arrow::default_memory_pool()->ReleaseUnused(); });
    int64_t not_delivered = link->abandoned.exchange(0);
    if (not_delivered > 0) {
        print(cat("[gRPC Client] Shutdown: ", not_delivered, " batches not delivered"));
    }
    log_dropped(link->unreported.exchange(0));
}

void shutdown(py::object self) {
    std::optional<double> limit = seconds_of(global("_SHUTDOWN_TIMEOUT"));
    finish(self, limit ? Clock::now() + Link::seconds(*limit) : Clock::time_point::max());
}

// At interpreter exit (before the pools' threads are joined): the live clients' queued uploads
// get `_EXIT_TIMEOUT` seconds in all to go out, then are given up, so that neither the end of a
// program nor a Ctrl-C is held by a backlog or a stalled server.
void at_exit() {
    std::optional<double> limit = seconds_of(global("_EXIT_TIMEOUT"));
    Clock::time_point deadline = limit ? Clock::now() + Link::seconds(*limit) : Clock::time_point::max();
    for (py::object& client : live_clients()) {
        try {
            finish(client, deadline);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("quorlix.grpc_client exit");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Episode requests
//
// The HTTP library's time-out bounds each read, so a server that trickles its reply could hold a
// request without end: each request is bounded as a whole to `_HTTP_TIMEOUT` seconds.

py::object episode_request(py::object self, py::object http_server_url, const char* path,
                           py::dict body, const char* failure,
                           std::string (*success)(py::handle reply)) {
    py::object requests = global("requests");
    py::object base = http_server_url;
    if (!truthy(base)) base = global("config").attr("TAVEMO_HTTP_SERVER");
    py::object url = base.attr("__add__")(py::str(path));

    py::object limit = global("_HTTP_TIMEOUT");
    bool expired = false;
    py::object reply;
    try {
        reply = post_within(requests, url, body, limit, expired, [](py::object response) {
            response.attr("raise_for_status")();
            return response.attr("json")();
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(requests.attr("exceptions").attr("RequestException"))) throw;
        if (expired) {
            print(cat(failure, "no complete reply within ", limit, " s"));
        } else {
            print(cat(failure, e.value()));
        }
        return py::bool_(false);
    }
    if (expired) {
        print(cat(failure, "no complete reply within ", limit, " s"));
        return py::bool_(false);
    }
    // The backend answers with a JSON object; any other JSON value is a failed request.
    if (!PyDict_Check(reply.ptr())) {
        print(cat(failure, "the reply is not a JSON object: ", py::repr(reply)));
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

    py::object cls =
        ClassBuilder(m, "TavemoGrpcClient", kClassDoc)
        .attr("__init__", init)
        .method("log_robot_data", &log_robot_data, frame_sig().returns("None"), kLogDoc)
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

    // Registered after concurrent.futures' own hook, so it runs before that hook joins the
    // pools' threads (the hooks run in reverse order).
    import("threading").attr("_register_atexit")(py::cpp_function(&at_exit));
}
