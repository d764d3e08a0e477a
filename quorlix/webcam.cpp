// Webcam-only capture: records datasets from cameras alone (no robot, no teleoperator), with an
// all-zero state and action, through the browser's episode cycle. The whole run is one coroutine
// on a new event loop in the caller's thread, using the session's coroutine forms only.
//
// Cameras are never touched on the event loop: the loop also carries the WebRTC peer and the
// signalling polls, and a camera read waits for the device's next frame, or stalls for good when
// the device hangs. Every OpenCV call on a capture of a run (open, settings, read, release) goes
// to one reader thread of that run, and the coroutine awaits the result; OpenCV drops the GIL
// while it works, so the loop keeps serving the browser. A read that does not come back within a
// moment does not hold the run either: commands are still taken (the browser can end the episode
// or the session, Ctrl-C ends the run), and a stall is reported.
//
// A stalled read must not hold the process at its end either. The reader is a daemon thread, so
// the interpreter does not wait for it; but a thread that comes back from OpenCV while the
// interpreter finalises is ended by the interpreter with a forced unwind, which OpenCV's
// exception handlers turn into an abort ("FATAL: exception not rethrown"). So a run gives its
// stuck reader up (after a short wait for the read), and an exit hook ends the process without
// the interpreter's finalisation when a reader is still inside OpenCV at exit: the read can then
// never come back into a finalising interpreter.
#include <quorlix_interop/interop.hpp>

#include "common/args.hpp"
#include "common/camera_keys.hpp"
#include "common/log.hpp"
#include "common/values.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ix;
using quorlix::contains;
using quorlix::unpack;

// The module's imported names, looked up at call time.
Globals global;

constexpr double kConnectTimeout = 30.0;   // seconds to wait for the browser
constexpr double kPreviewPoll = 0.01;      // command poll while choosing cameras and waiting
constexpr double kRecordingPoll = 0.001;   // command poll of each recording pass
constexpr double kReadGrace = 0.5;         // a read is awaited this long before commands are taken again
constexpr double kStallReport = 2.0;       // a read that has not come back after this is reported
constexpr double kReleaseWait = 0.5;       // the end of a run waits this long for a read under way
constexpr double kExitWait = 0.5;          // the exit hook waits this long for a reader to end
constexpr double kStatusFlush = 0.5;       // the last status gets this long to leave before the close
constexpr size_t kShownLength = 200;       // error lines for the log and the page are cut to this length

constexpr const char* kEndedByOperator = "Session ended by the operator";
constexpr const char* kInterrupted = "Interrupted on the robot computer";

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// The reader thread

struct Reader;

// One piece of camera work; `stop` ends the thread instead.
struct Job {
    std::function<py::object(Reader&)> work;
    py::object future;  // asyncio future settled on `loop` with the result, or None
    py::object loop;
    bool stop = false;
};

struct Reader {
    // Used with the GIL held, by the run's coroutine and by the thread.
    py::dict caps;            // camera name -> open capture, in the camera table's order
    py::dict failed_reads;    // camera name -> reads failed in a row
    py::object reading;       // name of the camera being read, while a read is under way
    bool stall_reported = false;
    bool abandoned = false;   // the run ended without it: a read never came back
    bool track_health = false;
    int exit_status = 1;      // the process's status when the exit hook has to end it

    // Shared with waits that run without the GIL.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Job>> jobs;
    bool busy = false;        // inside a job, that is inside OpenCV
    double busy_since = 0.0;
    bool stopping = false;    // told to end
    bool running = true;      // the thread has not ended

    // True when the thread cannot be inside OpenCV any more, nor be woken: it has ended, or it
    // sleeps with nothing to do.
    bool settled() const { return !running || (!busy && !stopping && jobs.empty()); }
};

// Every reader made, for the exit hook; nothing here holds a Python object.
std::mutex registry_mutex;
std::vector<std::weak_ptr<Reader>>* registry = new std::vector<std::weak_ptr<Reader>>();
bool exiting = false;  // the exit hook ran: no reader may be woken any more

void settle(py::object future, py::object value, py::object error) {
    if (truthy(future.attr("done")())) return;  // given up by the run
    if (!error.is_none()) {
        future.attr("set_exception")(error);
    } else {
        future.attr("set_result")(value);
    }
}

// The thread's loop: one job at a time, in order, until a stop job. It waits without the GIL.
void work(const std::shared_ptr<Reader>& r) {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(r->m);
            r->cv.wait(lock, [&] { return !r->jobs.empty(); });
            job = std::move(r->jobs.front());
            r->jobs.pop_front();
            if (!job->stop) {
                r->busy = true;
                r->busy_since = now_seconds();
            }
        }
        if (job->stop) break;
        py::object value = py::none(), error = py::none();
        try {
            value = job->work(*r);
        } catch (py::error_already_set& e) {
            error = e.value();
        } catch (std::exception& e) {
            error = import("builtins", "RuntimeError")(e.what());
        }
        const double took = now_seconds() - r->busy_since;
        {
            std::lock_guard<std::mutex> lock(r->m);
            r->busy = false;
        }
        r->cv.notify_all();
        if (r->stall_reported) {
            r->stall_reported = false;
            log::warning(cat("Cameras answer again, after ", format("{:.1f}", took), " s"));
        }
        if (!job->future.is_none()) {
            try {
                job->loop.attr("call_soon_threadsafe")(global("_settle"), job->future, value, error);
            } catch (py::error_already_set&) {
                // The run's loop is closed: nobody waits for this result any more.
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->running = false;
    }
    r->cv.notify_all();
}

std::shared_ptr<Reader> start_reader() {
    auto r = std::make_shared<Reader>();
    r->reading = py::none();
    py::cpp_function target([r]() { work(r); }, py::name("camera_reader"));
    py::object thread = import("threading", "Thread")("target"_a = target, "name"_a = "quorlix-webcam-read",
                                                     "daemon"_a = true);
    thread.attr("start")();
    std::lock_guard<std::mutex> lock(registry_mutex);
    std::erase_if(*registry, [](const std::weak_ptr<Reader>& weak) { return weak.expired(); });
    registry->push_back(r);
    return r;
}

// Hands a job to the reader; false once the process is ending (the thread is then left asleep:
// waking it inside a finalising interpreter would end it with a forced unwind).
bool push(const std::shared_ptr<Reader>& r, std::unique_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> registry_lock(registry_mutex);
        if (exiting || Py_IsFinalizing()) return false;
    }
    {
        std::lock_guard<std::mutex> lock(r->m);
        if (job->stop) r->stopping = true;
        r->jobs.push_back(std::move(job));
    }
    r->cv.notify_all();
    return true;
}

// An asyncio future of `work` run on the reader.
py::object submit(const std::shared_ptr<Reader>& r, std::function<py::object(Reader&)> work) {
    py::object loop = global("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    auto job = std::make_unique<Job>();
    job->work = std::move(work);
    job->future = future;
    job->loop = loop;
    if (!push(r, std::move(job))) raise(PyExc_RuntimeError, "the process is ending");
    return future;
}

void stop_reader(const std::shared_ptr<Reader>& r) {
    auto job = std::make_unique<Job>();
    job->stop = true;
    push(r, std::move(job));
}

void release_captures(Reader& r) {
    for (auto item : r.caps) {
        try {
            item.second.attr("release")();
        } catch (py::error_already_set& e) {
            log::warning(cat("Cannot release camera '", item.first, "': ", e.what()));
        }
    }
    r.caps.clear();
}

// Releases the run's cameras on the reader (after any read under way) and ends the reader. A read
// that does not come back in time is given up: its cameras are left to the operating system, and
// the exit hook sees that the thread is still inside OpenCV.
Coro<void> close_reader(std::shared_ptr<Reader> r, int exit_status) {
    r->exit_status = exit_status;
    py::object released = py::none();
    try {
        released = submit(r, [](Reader& reader) {
            release_captures(reader);
            return py::object(py::none());
        });
    } catch (py::error_already_set&) {
    }
    stop_reader(r);
    if (released.is_none()) co_return;
    try {
        co_await global("asyncio").attr("wait")(py::make_tuple(released), "timeout"_a = kReleaseWait);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) && !is_cancelled(e)) throw;
    }
    if (!truthy(released.attr("done")())) {
        released.attr("cancel")();
        r->abandoned = true;
        py::object name = r->reading;
        log::warning(cat(name.is_none() ? std::string("A camera") : cat("Camera '", name, "'"),
                         " does not answer: the cameras are left to the operating system"));
    } else if (!truthy(released.attr("cancelled")())) {
        released.attr("result")();
    }
}

// The exit hook: a reader still inside OpenCV gets a moment to come back; one that does not ends
// the process here, before the interpreter finalises (see the top of this file).
void exit_guard() {
    std::vector<std::shared_ptr<Reader>> readers;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        exiting = true;
        for (auto& weak : *registry) {
            if (auto r = weak.lock()) readers.push_back(r);
        }
    }
    std::shared_ptr<Reader> stuck;
    {
        py::gil_scoped_release nogil;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kExitWait);
        for (auto& r : readers) {
            std::unique_lock<std::mutex> lock(r->m);
            if (r->abandoned && r->busy) {  // already waited for at the end of its run
                stuck = r;
                break;
            }
            if (!r->cv.wait_until(lock, deadline, [&] { return r->settled(); })) {
                stuck = r;
                break;
            }
        }
    }
    if (!stuck) return;
    py::object name = stuck->reading;
    log::warning(cat(name.is_none() ? std::string("A camera") : cat("Camera '", name, "'"),
                     " still does not answer: the process ends without waiting for it"));
    for (auto handler : import("logging").attr("getLogger")().attr("handlers")) {
        try {
            handler.attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    py::object sys = import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            py::object s = sys.attr(stream);
            if (!s.is_none()) s.attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    import("os").attr("_exit")(stuck->exit_status);
}

// ---------------------------------------------------------------------------------------------
// Frame reading and command waiting

py::object cam_key(py::object name) { return quorlix::camera_key(name); }

// A camera whose reads start or stop failing is reported once each way.
void note_read(Reader& r, py::handle name, bool ok) {
    py::object count = r.failed_reads.contains(name) ? py::object(r.failed_reads[name]) : py::object(py::int_(0));
    const long failed = count.cast<long>();
    if (ok) {
        if (failed > 0) {
            r.failed_reads[name] = 0;
            log::warning(cat("Camera '", name, "' delivers frames again, after ", failed, " failed read(s)"));
        }
        return;
    }
    if (failed == 0) {
        log::warning(cat("Camera '", name,
                         "' failed to deliver a frame: frames are recorded without its image until it does"));
    }
    r.failed_reads[name] = failed + 1;
}

// One read of every capture: the RGB frames of the selected cameras, each also pushed to its
// preview. With a reader, the camera being read is kept for the stall report, and failing
// cameras are reported when the reader tracks them.
py::dict read_cameras(py::object caps, py::object session, py::object selected, Reader* r) {
    py::dict frames;
    const bool filtered = !selected.is_none() && truthy(selected);
    py::object cv2 = global("cv2");
    for (auto item : caps.attr("items")()) {
        auto [name, cap] = unpack<2>(item);
        if (r) r->reading = name;
        auto [ret, frame] = unpack<2>(cap.attr("read")());
        if (r) r->reading = py::none();
        const bool ok = truthy(ret);
        if (r && r->track_health) note_read(*r, name, ok);
        if (!ok) continue;
        py::object key = global("_cam_key")(name);
        // An unselected camera is still read, so that its device keeps delivering fresh frames.
        if (filtered && !contains(selected, key)) continue;
        py::object rgb = cv2.attr("cvtColor")(frame, cv2.attr("COLOR_BGR2RGB"));
        frames[key] = rgb;
        session.attr("update_frame")(key, rgb);
    }
    return frames;
}

py::dict read_frames(py::object caps, py::object session, py::object selected) {
    return read_cameras(caps, session, selected, nullptr);
}

// A read of every camera on the reader, as a future.
py::object start_read(const std::shared_ptr<Reader>& r, py::object caps, py::object session, py::object selected) {
    return submit(r, [caps, session, selected](Reader& reader) {
        return py::object(read_cameras(caps, session, selected, &reader));
    });
}

// Waits up to `seconds` for a read; true when it is done. A read that has been under way for
// long is reported once.
Coro<> read_done_within(std::shared_ptr<Reader> r, py::object future, double seconds) {
    if (!truthy(future.attr("done")())) {
        co_await global("asyncio").attr("wait")(py::make_tuple(future), "timeout"_a = seconds);
    }
    if (truthy(future.attr("done")())) co_return py::bool_(true);
    double since = 0.0;
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(r->m);
        busy = r->busy;
        since = r->busy_since;
    }
    if (busy && !r->stall_reported && now_seconds() - since >= kStallReport) {
        r->stall_reported = true;
        py::object name = r->reading;
        log::warning(cat("Camera ", name.is_none() ? std::string("read") : cat("'", name, "'"),
                         " has not answered for ", format("{:.1f}", now_seconds() - since),
                         " s: no frame is taken until it does"));
    }
    co_return py::bool_(false);
}

void give_up(py::object& future) {
    if (!future.is_none()) future.attr("cancel")();
    future = py::none();
}

// Previews (through reads on the reader) until the browser sends `target` or "end".
Coro<> wait_on_reader(std::shared_ptr<Reader> r, py::object session, py::object caps, py::object target,
                      py::object selected) {
    py::str end("end");
    py::object pending = py::none();
    try {
        for (;;) {
            py::object cmd =
                co_await session.attr("wait_for_command")("timeout"_a = kPreviewPoll, "blocking"_a = false);
            if (cmd.equal(target) || cmd.equal(end)) {
                give_up(pending);
                co_return cmd;
            }
            // Keep the previews moving while waiting; the frames themselves are not kept.
            if (pending.is_none()) pending = start_read(r, caps, session, selected);
            py::object done = co_await read_done_within(r, pending, kReadGrace);
            if (truthy(done)) {
                py::object finished = pending;
                pending = py::none();
                finished.attr("result")();  // a failed read ends the wait with its error
            }
        }
    } catch (...) {
        give_up(pending);
        throw;
    }
}

Coro<> wait_for(py::object session, py::object caps, py::object target, py::object selected) {
    std::shared_ptr<Reader> r = start_reader();
    try {
        py::object cmd = co_await wait_on_reader(r, session, caps, target, selected);
        stop_reader(r);
        co_return cmd;
    } catch (...) {
        stop_reader(r);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// The capture session

double wall_clock() { return global("time").attr("time")().cast<double>(); }
double perf_clock() { return global("time").attr("perf_counter")().cast<double>(); }

py::dict closing_frame(double start_time) {
    return py::dict("state"_a = global("ZERO_STATE"), "timestamp"_a = wall_clock() - start_time);
}

// Opens every camera of the table that opens, in the table's order (on the reader thread).
py::object open_cameras(Reader& r, py::object cameras) {
    py::object cv2 = global("cv2");
    py::object cap;
    try {
        for (auto item : cameras.attr("items")()) {
            auto [name, cfg] = unpack<2>(item);
            py::object device = cfg["index_or_path"];
            r.reading = name;
            cap = cv2.attr("VideoCapture")(device);
            if (!truthy(cap.attr("isOpened")())) {
                log::warning(cat("Failed to open camera '", name, "' at index ", device));
                cap = py::object();
                continue;
            }
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_WIDTH"), cfg["width"]);
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_HEIGHT"), cfg["height"]);
            cap.attr("set")(cv2.attr("CAP_PROP_FPS"), cfg["fps"]);
            r.caps[name] = cap;
            cap = py::object();
        }
        r.reading = py::none();
    } catch (...) {
        // What opened so far is released here and now, with the capture whose opening or
        // settings failed.
        r.reading = py::none();
        release_captures(r);
        if (cap) cap.attr("release")();
        throw;
    }
    return r.caps;
}

// What the browser is offered as already chosen: the given keys, else the saved choice, else all.
py::object preselection(py::object selected_cameras, py::object setup, py::object camera_names) {
    py::object chosen = selected_cameras;
    if ((chosen.is_none() || !truthy(chosen)) && !setup.is_none()) {
        py::object saved = setup.attr("selected_cameras");
        chosen = truthy(saved) ? saved : camera_names;
    }
    if (chosen.is_none() || !truthy(chosen)) chosen = camera_names;
    return chosen;
}

// The browser's camera choice, kept to this session's camera keys by the rule that capture
// follows too (unknown names dropped with a warning, never saved). A choice that names no camera
// of this session is no selection: a webcam recording without images would hold nothing at all
// (its state and action are zeros), so every camera is recorded, and nothing is saved (`save`
// false).
py::list chosen_cameras(py::object chosen, py::list camera_names, bool& save) {
    py::list known = quorlix::known_cameras(chosen, camera_names);
    save = !known.empty();
    if (save) return known;
    log::warning("The browser's camera choice names no camera of this session: every camera is recorded");
    return py::list(camera_names);
}

// Frames of the current episode (or of its current try, after a retry) whose image of a
// selected camera is missing because the camera's read failed.
struct ImageCount {
    long frames = 0;
    long without_image = 0;
    py::dict missing;  // camera key -> frames without its image

    void reset() {
        frames = 0;
        without_image = 0;
        missing = py::dict();
    }
    void add(py::handle frames_read, py::handle expected) {
        ++frames;
        bool lacking = false;
        for (auto key : expected) {
            if (contains(frames_read, key)) continue;
            lacking = true;
            missing[key] = (missing.contains(key) ? missing[key].cast<long>() : 0L) + 1;
        }
        if (lacking) ++without_image;
    }
    std::string summary() const {
        return cat(without_image, " of ", frames, " frame(s) recorded without an image (", missing, ")");
    }
};

// How the run went, for the closing step.
struct CycleState {
    bool export_on_exit = false;
    long long episode_count = 0;
    long long episodes_ended = 0;  // episode ends the backend confirmed
    double start_time = 0.0;
    ImageCount images;
};

// The upload client's figures of one episode (or of the session with None), when it gives them.
py::object delivery_counts(py::object session, py::object episode) {
    py::object counts = py::getattr(session, "delivery_counts", py::none());
    if (counts.is_none()) return py::none();
    return counts(episode);
}

// Ends the session's open episode at the backend; logs how the episode went when frames lack images.
void end_open_episode(py::object session, CycleState* state, bool log_line) {
    if (truthy(session.attr("end_episode")())) ++state->episodes_ended;
    if (state->images.without_image > 0) {
        log::warning(cat("Episode ", state->episode_count, " ended. ", state->images.summary()));
    } else if (log_line) {
        log::info(cat("Episode ", state->episode_count, " ended."));
    }
    state->images.reset();
}

// The episode cycle: waiting, recording, idle, until "end" (or an exception leaves it).
Coro<void> episode_cycle(std::shared_ptr<Reader> r, py::object session, py::object fps, py::object selected,
                         CycleState* state) {
    py::str start("start"), end("end"), end_episode("end_episode"), retry_episode("retry_episode");
    py::object period = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::float_(1.0).ptr(), fps.ptr()));
    if (!period) throw py::error_already_set();
    const double interval = period.cast<double>();
    py::object zero_action = global("ZERO_ACTION");
    py::object caps = r->caps;
    py::object pending = py::none();
    try {
        for (;;) {
            long long next = state->episode_count + 1;
            session.attr("send_status")("waiting", py::dict("episode"_a = next));
            log::info(cat("\nWaiting for 'start' command... (Episode ", next, ")"));
            py::object cmd = co_await wait_on_reader(r, session, caps, start, selected);
            if (cmd.equal(end)) {
                state->export_on_exit = true;
                co_return;
            }
            long long episode = ++state->episode_count;
            session.attr("send_status")("recording", py::dict("episode"_a = episode));
            log::info(cat("\nStarting episode ", episode, "..."));
            state->images.reset();
            // Frames are due on fixed deadlines of the episode clock: frame k at clock_start + k *
            // interval. A pass that finds a frame due takes it; when it finds more than one due
            // (a slow read, a stalled camera), it takes one and the next deadline is the first one
            // still ahead, so lost time is not made up with a burst of frames.
            state->start_time = wall_clock();
            double clock_start = perf_clock();
            double due_index = 0.0;

            for (;;) {
                cmd = co_await session.attr("wait_for_command")("timeout"_a = kRecordingPoll, "blocking"_a = false);
                if (cmd.equal(end)) {
                    give_up(pending);
                    state->export_on_exit = true;
                    co_return;
                }
                if (cmd.equal(end_episode)) {
                    give_up(pending);
                    py::object index = session.attr("episode_index");
                    session.attr("log_frame")(closing_frame(state->start_time), zero_action, "episode_end"_a = true);
                    end_open_episode(session, state, true);
                    py::dict idle("episode"_a = episode, "completed"_a = true);
                    try {
                        py::object counts = delivery_counts(session, index);
                        if (!counts.is_none()) {
                            for (const char* key : {"frames", "delivered", "not_delivered", "pending"}) {
                                if (counts.contains(key)) idle[key] = counts[key];
                            }
                        }
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        log::warning(cat("No delivery figures for episode ", episode, ": ", e.what()));
                    }
                    session.attr("send_status")("idle", idle);
                    log::info(cat("Episode ", episode, " complete!"));
                    break;
                }
                if (cmd.equal(retry_episode)) {
                    give_up(pending);
                    session.attr("reset_episode")();
                    session.attr("send_status")("recording", py::dict("episode"_a = episode, "retried"_a = true));
                    state->start_time = wall_clock();
                    clock_start = perf_clock();
                    due_index = 0.0;
                    state->images.reset();
                    log::info("Episode reset.");
                    continue;
                }
                if (pending.is_none()) {
                    const double now = perf_clock();
                    const double due = clock_start + due_index * interval;
                    if (now < due) {
                        co_await sleep_for(due - now);
                        continue;  // the command poll comes first in every pass
                    }
                    // Every open camera is read (and previewed); unselected images are dropped
                    // before logging.
                    pending = start_read(r, caps, session, py::none());
                    due_index = std::max(due_index + 1.0, std::floor((now - clock_start) / interval) + 1.0);
                }
                py::object done = co_await read_done_within(r, pending, kReadGrace);
                if (!truthy(done)) continue;  // a slow camera: the browser's commands still count
                py::object finished = pending;
                pending = py::none();
                py::dict frames = finished.attr("result")();
                py::dict obs("state"_a = global("ZERO_STATE"), "timestamp"_a = wall_clock() - state->start_time);
                for (auto item : frames) obs[item.first] = item.second;
                py::object logged = global("filter_cameras")(obs, selected);
                session.attr("log_frame")(logged, zero_action);
                state->images.add(frames, selected);
            }
        }
    } catch (...) {
        give_up(pending);
        throw;
    }
}

// Waits a moment for the last status to leave on the control channel: the close that follows
// aborts the channel, and a message still queued would never reach the browser.
Coro<void> flush_statuses(py::object session) {
    py::object streamer = py::getattr(session, "_streamer", py::none());
    if (streamer.is_none()) co_return;
    py::object channel = py::getattr(streamer, "_control_channel", py::none());
    if (channel.is_none()) co_return;
    py::object transport = py::getattr(channel, "transport", py::none());
    const double deadline = perf_clock() + kStatusFlush;
    while (perf_clock() < deadline) {
        if (!py::str(channel.attr("readyState")).equal(py::str("open"))) co_return;
        bool queued = truthy(channel.attr("bufferedAmount"));
        if (!queued && !transport.is_none()) {
            // Sent and acknowledged by the browser: nothing left in the association's queues.
            for (const char* q : {"_outbound_queue", "_sent_queue"}) {
                py::object items = py::getattr(transport, q, py::none());
                if (!items.is_none() && truthy(items)) queued = true;
            }
        }
        if (!queued) co_return;
        co_await sleep_for(0.01);
    }
}

Coro<void> webcam_capture_async(py::object cameras, py::object selected_cameras) {
    global("init_logging")();

    std::shared_ptr<Reader> r = start_reader();
    py::object session = py::none();
    CycleState state;
    bool in_cycle = false, interrupted = false, ended_by_operator = false;
    std::exception_ptr failure;
    std::string failure_line;
    try {
        // The job is made before the co_await: a lambda made inside a co_await expression is
        // copied into the coroutine frame bit for bit by this compiler, so its captured reference
        // would be released twice.
        std::function<py::object(Reader&)> open = [cameras](Reader& reader) { return open_cameras(reader, cameras); };
        py::object opened = submit(r, std::move(open));
        co_await opened;
        if (py::len(r->caps) == 0) {
            log::error("No cameras could be opened");
        } else {
            r->track_health = true;
            // The slowest configured rate, cameras that failed to open included.
            py::list rates;
            for (auto cfg : cameras.attr("values")()) rates.append(cfg["fps"]);
            py::object fps = import("builtins", "min")(rates);
            py::list camera_names;
            for (auto item : r->caps) camera_names.append(global("_cam_key")(item.first));
            log::info(cat("Opened ", py::len(r->caps), " camera(s): ", py::list(r->caps)));

            // Connecting (the constructor signs the user in through the browser first).
            session = global("TavemoSession")("camera_names"_a = camera_names, "repo_id"_a = "webcam_capture",
                                              "robot_type"_a = "webcam", "fps"_a = fps);
            log::info("Connecting to browser...");
            py::object connected =
                co_await session.attr("connect")("timeout"_a = kConnectTimeout, "blocking"_a = false);
            if (!truthy(connected)) {
                log::error("TavemoSession connection failed");
            } else {
                log::info("Connected!");

                // Choosing the cameras.
                py::object ports = import("quorlix.ports");
                py::object load_capture_setup = ports.attr("load_capture_setup");
                py::object save_capture_setup = ports.attr("save_capture_setup");
                py::object setup = load_capture_setup();
                py::object offered = preselection(selected_cameras, setup, camera_names);
                session.attr("send_status")("camera_selection",
                                            py::dict("cameras"_a = camera_names, "selected"_a = offered));
                log::info("Waiting for camera selection from browser...");
                py::object choice = co_await wait_on_reader(r, session, r->caps, py::str("select_cameras"), py::none());
                if (choice.equal(py::str("end"))) {
                    ended_by_operator = true;
                } else {
                    bool save = true;
                    py::list chosen = chosen_cameras(session.attr("get_camera_selection")(), camera_names, save);
                    log::info(cat("Cameras selected: ", chosen));
                    if (save && !setup.is_none()) {
                        setup.attr("selected_cameras") = chosen;
                        save_capture_setup(setup);
                    }

                    in_cycle = true;
                    co_await episode_cycle(r, session, fps, chosen, &state);
                    ended_by_operator = true;
                }
            }
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_GeneratorExit)) {
            // The coroutine is being closed: nothing may be awaited any more. The cameras are
            // still released on the reader, after a read that may be under way.
            auto job = std::make_unique<Job>();
            job->work = [](Reader& reader) {
                release_captures(reader);
                return py::object(py::none());
            };
            job->future = py::none();
            push(r, std::move(job));
            stop_reader(r);
            throw;
        }
        if (e.matches(PyExc_KeyboardInterrupt) || is_cancelled(e)) {
            interrupted = true;
            // An interrupt from the keyboard during the episode cycle ends the run normally; a
            // cancellation, or an interrupt before the cycle, goes on to the caller.
            if (!(in_cycle && e.matches(PyExc_KeyboardInterrupt))) failure = std::current_exception();
        } else {
            failure = std::current_exception();
            failure_line = quorlix::error_line(e.value(), kShownLength);
        }
    } catch (std::exception& e) {
        failure = std::current_exception();
        failure_line = cat("RuntimeError: ", e.what());
    }

    // Closing: the open episode's last frame when the browser ended the cycle, the last status,
    // then the session, then the cameras, even when one of the steps before fails. After an
    // error the episodes already ended are still exported; an interrupt exports nothing.
    std::exception_ptr closing_failure;
    if (!session.is_none()) {
        if (interrupted) log::info("\nKeyboardInterrupt - exiting without export");
        const bool error = !failure_line.empty();
        try {
            if (state.export_on_exit && py::object(session.attr("episode_frame_count")) > py::int_(0)) {
                session.attr("log_frame")(closing_frame(state.start_time), global("ZERO_ACTION"),
                                          "episode_end"_a = true);
                end_open_episode(session, &state, false);
            }
        } catch (...) {
            closing_failure = std::current_exception();
        }
        try {
            if ((error || interrupted) && py::object(session.attr("episode_frame_count")) > py::int_(0)) {
                log::warning(cat("Episode ", state.episode_count, " was not ended: ",
                                 session.attr("episode_frame_count"), " frame(s) recorded in it"));
            }
            std::string reason = error ? failure_line : interrupted ? kInterrupted : kEndedByOperator;
            if (error || interrupted || ended_by_operator) {
                session.attr("send_status")("ended", py::dict("reason"_a = reason, "error"_a = error));
                co_await flush_statuses(session);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) && !is_cancelled(e) && !e.matches(PyExc_KeyboardInterrupt)) throw;
        }
        try {
            const bool do_export = state.export_on_exit || (error && state.episodes_ended > 0);
            co_await session.attr("close")("export"_a = do_export, "blocking"_a = false);
        } catch (...) {
            if (!closing_failure) closing_failure = std::current_exception();
        }
        try {
            py::object counts = delivery_counts(session, py::none());
            py::object lost = py::int_(0);
            if (!counts.is_none()) {
                for (const char* key : {"not_delivered", "pending"}) {
                    if (counts.contains(key)) lost = lost + counts[key];
                }
            }
            std::string line = cat("Session summary: ", state.episodes_ended, " episode(s), ",
                                   session.attr("total_frame_count"), " frames recorded, ", lost, " not delivered");
            quorlix::log_line(lost > py::int_(0) ? "warning" : "info", line);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    const int exit_status = interrupted ? 130 : failure ? 1 : 0;
    try {
        co_await close_reader(r, exit_status);
    } catch (...) {
        if (!closing_failure) closing_failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (closing_failure) std::rethrow_exception(closing_failure);
}

// ---------------------------------------------------------------------------------------------
// The entry: the coroutine on a new event loop, with Ctrl-C handled so that it ends the run at
// once wherever it is: while the run awaits (the browser, a camera), the run is cancelled and
// closes; while it is inside a plain call (the sign-in, an episode request), the interrupt is
// raised there. The caller gets KeyboardInterrupt once the run has closed.

[[noreturn]] void raise_interrupt() {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

void nothing() {}

struct Interrupts {
    long count = 0;
    py::object loop, task;
};

void webcam_capture(py::object cameras, py::object selected_cameras) {
    py::object asyncio = global("asyncio");
    py::object signal = import("signal");
    py::object threading = import("threading");
    py::object runner = asyncio.attr("Runner")();
    auto state = std::make_shared<Interrupts>();
    py::object previous = py::none();
    try {
        py::object loop = runner.attr("get_loop")();
        py::object task = loop.attr("create_task")(global("_webcam_capture_async")(cameras, selected_cameras));
        state->loop = loop;
        state->task = task;
        if (threading.attr("current_thread")().is(threading.attr("main_thread")()) &&
            signal.attr("getsignal")(signal.attr("SIGINT")).is(signal.attr("default_int_handler"))) {
            py::cpp_function on_sigint(
                [state](py::object, py::object) {
                    ++state->count;
                    py::object task = state->task;
                    if (!task.is_none() && !truthy(task.attr("done")())) {
                        py::object current = global("asyncio").attr("current_task")(state->loop);
                        if (!current.is(task)) {
                            task.attr("cancel")();
                            state->loop.attr("call_soon_threadsafe")(py::cpp_function(&nothing));
                            return;
                        }
                    }
                    raise_interrupt();
                },
                py::name("on_sigint"));
            previous = signal.attr("signal")(signal.attr("SIGINT"), on_sigint);
        }
        try {
            loop.attr("run_until_complete")(task);
        } catch (py::error_already_set& e) {
            if (!(is_cancelled(e) && state->count > 0)) throw;
        }
        if (!previous.is_none()) signal.attr("signal")(signal.attr("SIGINT"), previous);
        previous = py::none();
        runner.attr("close")();
    } catch (...) {
        if (!previous.is_none()) signal.attr("signal")(signal.attr("SIGINT"), previous);
        state->task = py::none();
        try {
            runner.attr("close")();
        } catch (py::error_already_set&) {
        }
        if (state->count > 0) raise_interrupt();
        throw;
    }
    state->task = py::none();
    if (state->count > 0) raise_interrupt();
}

constexpr const char* kModuleDoc = "Webcam-only capture mode (no robot required).";

constexpr const char* kWebcamCaptureDoc =
    "Capture from webcams without a robot.\n"
    "\n"
    "Args:\n"
    "    cameras: Camera configs from detect_camera_configs().\n"
    "    selected_cameras: Pre-selected camera keys (from saved setup).";

constexpr const char* kWebcamCaptureAsyncDoc =
    "Run one webcam capture session: open the cameras, connect the browser, let it choose the\n"
    "cameras, record the episodes it commands, then close the session and release the cameras.";

}  // namespace

IX_MODULE(webcam, m) {
    m.doc() = kModuleDoc;
    global.bind(m);

    m.attr("asyncio") = import("asyncio");
    m.attr("logging") = import("logging");
    m.attr("time") = import("time");
    m.attr("cv2") = import("cv2");
    m.attr("np") = import("numpy");
    m.attr("init_logging") = import("lerobot.utils.utils", "init_logging");
    m.attr("filter_cameras") = import("quorlix.capture", "filter_cameras");
    m.attr("TavemoSession") = import("quorlix.session", "TavemoSession");

    m.attr("NUM_JOINTS") = 6;
    py::object np = m.attr("np");
    m.attr("ZERO_STATE") = np.attr("zeros")(m.attr("NUM_JOINTS"), "dtype"_a = np.attr("float32"));
    m.attr("ZERO_ACTION") = np.attr("zeros")(m.attr("NUM_JOINTS")).attr("tolist")();

    m.attr("_settle") = py::cpp_function(&settle, py::name("_settle"));
    import("atexit").attr("register")(py::cpp_function(&exit_guard, py::name("_exit_guard")));

    def(m, "_cam_key", &cam_key, Sig().arg("name", "str").returns("str"),
        "Camera key of a camera name: \"observation.images.cam_\" followed by the name.");
    def(m, "_read_frames", &read_frames,
        Sig()
            .arg("caps", "dict[str, cv2.VideoCapture]")
            .arg("session", "TavemoSession")
            .arg("selected", "list[str] | None", py::none())
            .returns("dict[str, np.ndarray]"),
        "Read all cameras, stream to WebRTC, return {cam_key: rgb_frame}.");
    def(m, "_wait_for", &wait_for,
        Sig()
            .arg("session", "TavemoSession")
            .arg("caps", "dict[str, cv2.VideoCapture]")
            .arg("target", "str")
            .arg("selected", "list[str] | None", py::none())
            .returns("str")
            .coroutine(),
        "Stream preview frames until *target* command or 'end'. Returns the command.");
    def(m, "_webcam_capture_async", &webcam_capture_async,
        Sig()
            .arg("cameras", "dict[str, dict]")
            .arg("selected_cameras", "list[str] | None", py::none())
            .returns("None")
            .coroutine(),
        kWebcamCaptureAsyncDoc);
    def(m, "webcam_capture", &webcam_capture,
        Sig()
            .arg("cameras", "dict[str, dict]")
            .arg("selected_cameras", "list[str] | None", py::none())
            .returns("None"),
        kWebcamCaptureDoc);
}
