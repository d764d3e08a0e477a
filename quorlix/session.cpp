// The session object: one WebRTC peer towards the browser and one upload client towards the
// backend, usable from blocking code (with its own event-loop thread) or from a caller's loop.
#include <quorlix_interop/interop.hpp>

#include "browser_link.hpp"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace ix;
using browser_link::assertion_failed;
using browser_link::less_equal;

// The module's imported names, looked up at call time.
Globals global;
PyObject* this_module = nullptr;  // borrowed: the module outlives its functions

// Set when the interpreter starts to shut down: a close still running then (one interrupted by
// Ctrl-C) skips the dataset export, so that the exit is not held by a request of up to 30 s.
bool exiting = false;

// The loop threads that run, each with its loop, the session's streamer and the session held
// weakly (a dict: thread -> (loop, streamer, weak session)), so that the exit hook can stop them
// before the interpreter finalises. They are held here, not through their sessions: a session
// dropped without being closed leaves its thread running, and the hook must still find it. An
// entry goes when the session's loop thread is cleaned up; the hook releases the rest.
PyObject* loop_threads = nullptr;

// At interpreter exit, a session's loop thread still running is stopped: its streamer is closed
// on the loop (the peer close inside is bounded to 2 s), then the loop is stopped and the thread
// joined, each wait bounded so that the exit stays bounded too.
constexpr double kExitCloseWait = 3.0;
constexpr double kExitJoinWait = 5.0;

// The blocking forms' result waits beyond their time-outs, and the close's.
constexpr double kConnectResultMargin = 5.0;
constexpr double kCommandResultMargin = 1.0;
constexpr double kCloseResultWait = 60.0;
constexpr double kThreadJoinWait = 2.0;
// Seconds a closed session's loop gives its cancelled tasks to finish.
constexpr double kLoopTaskWait = 2.0;
// Seconds an episode end waits in all for the episode's image uploads still queued.
constexpr double kEpisodeImagesWait = 1.0;
constexpr double kConnectPollInterval = 0.5;
// How often a connect whose deadline has passed looks again whether the offer has gone out.
constexpr double kOfferCheckInterval = 0.05;

// The root logger through the logging module that this module imported.
void log_line(const char* level, const std::string& text) { global("logging").attr(level)(text); }

// ---------------------------------------------------------------------------------------------
// Construction and the loop thread

void session_init(py::object self, py::object camera_names, py::object repo_id, py::object robot_type,
                  py::object fps, py::object server_url, py::object user_id) {
    // The server URL: the caller's when one is given, else the setting as it stands now.
    self.attr("_server_url") =
        truthy(server_url) ? server_url : py::object(global("config").attr("TAVEMO_HTTP_SERVER"));
    self.attr("_camera_names") = camera_names;
    self.attr("_repo_id") = repo_id;
    self.attr("_robot_type") = robot_type;
    self.attr("_fps") = fps;
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    if (self.attr("_server_url").is_none()) assertion_failed();

    // The peer (which signs in through the browser when no user id is given), then the upload
    // client under the peer's user id.
    py::object streamer = global("WebRTCStreamer")("signaling_url"_a = self.attr("_server_url"),
                                                    "user_id"_a = user_id);
    self.attr("_streamer") = streamer;
    self.attr("_grpc") = global("TavemoGrpcClient")("user_id"_a = streamer.attr("user_id"));

    // A repository id given here is the one the peer reports and the client uploads under.
    if (PyUnicode_Check(repo_id.ptr()) && truthy(repo_id)) {
        streamer.attr("_repo_id") = repo_id;
        self.attr("_grpc").attr("repo_id") = repo_id;
    }
    self.attr("_episode_index") = 0;
    self.attr("_episode_frame_count") = 0;
    self.attr("_total_frame_count") = 0;
}

// The loop thread runs the loop's own run_forever, with no C++ frame of this module beneath it:
// a thread that is still running when the interpreter finalises (one whose session was never
// closed, past the exit hook's wait) is ended by the interpreter as soon as it wakes, and the
// ending unwinds its stack; a C++ frame there would release the Python objects it holds after
// the interpreter has gone, and crash the process. The loop becomes the thread's event loop by
// its first callback.
void prune_loop_threads();

void ensure_loop(py::object self) {
    if (!self.attr("_loop").is_none()) return;
    py::object asyncio = global("asyncio");
    py::object loop = asyncio.attr("new_event_loop")();
    self.attr("_loop") = loop;
    loop.attr("call_soon")(asyncio.attr("set_event_loop"), loop);
    py::object thread = global("threading").attr("Thread")("target"_a = loop.attr("run_forever"), "daemon"_a = true);
    self.attr("_thread") = thread;
    thread.attr("start")();
    prune_loop_threads();
    if (loop_threads != nullptr) {
        py::tuple entry = py::make_tuple(loop, self.attr("_streamer"), py::weakref(self));
        if (PyDict_SetItem(loop_threads, thread.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    }
}

// A result wait of `timeout` seconds for concurrent.futures: a wait longer than the threading
// module can express (infinity included) is a wait without limit.
py::object result_wait(py::object timeout) {
    if (timeout.is_none()) return timeout;
    py::object limit = global("threading").attr("TIMEOUT_MAX");
    return less_equal(timeout, limit) ? timeout : py::object(py::none());
}

py::object run_async(py::object self, py::object coro, py::object timeout) {
    self.attr("_ensure_loop")();
    py::object loop = self.attr("_loop");
    if (loop.is_none()) assertion_failed();
    py::object future = global("asyncio").attr("run_coroutine_threadsafe")(coro, loop);
    return future.attr("result")("timeout"_a = result_wait(timeout));
}

// Releases what a stopped loop still holds, on the calling thread: its tasks are cancelled and
// let finish (a peer's media tasks let go of their encoders and their threads then), its
// asynchronous generators closed, its default executor's threads ended, and the loop closed.
// Each step is bounded; a caller inside a running loop of its own cannot run this one, and
// leaves it to the collector.
void release_loop(py::object loop) {
    py::object asyncio = global("asyncio");
    try {
        if (!asyncio.attr("_get_running_loop")().is_none()) return;
        py::object tasks = asyncio.attr("all_tasks")(loop);
        if (truthy(tasks)) {
            for (py::handle task : tasks) task.attr("cancel")();
            loop.attr("run_until_complete")(asyncio.attr("wait")(tasks, "timeout"_a = kLoopTaskWait));
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")("timeout"_a = kThreadJoinWait));
        loop.attr("close")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log_line("debug", cat("Session loop not released: ", e.value()));
    }
}

// Forgets the loop threads that have ended (their sessions were dropped without a close, or
// closed from another thread): the registry keeps only those the exit hook may have to stop.
void prune_loop_threads() {
    if (loop_threads == nullptr) return;
    py::list threads = py::module_::import("builtins").attr("list")(py::handle(loop_threads));
    for (py::handle thread : threads) {
        if (!truthy(thread.attr("is_alive")())) py::handle(loop_threads).attr("pop")(thread, py::none());
    }
}

void cleanup_thread(py::object self) {
    py::object loop = self.attr("_loop");
    if (loop.is_none()) return;
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    py::object thread = self.attr("_thread");
    bool stopped = true;
    if (!thread.is_none()) {
        thread.attr("join")("timeout"_a = kThreadJoinWait);
        stopped = !truthy(thread.attr("is_alive")());
        // A thread still running after the wait stays known to the exit hook.
        if (loop_threads != nullptr && stopped) {
            py::handle(loop_threads).attr("pop")(thread, py::none());
        }
    }
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    if (stopped && !truthy(loop.attr("is_closed")())) release_loop(loop);
    // The session's media (frames, encoders) was freed from the threads that used it, and the C
    // allocator keeps such memory in per-thread arenas: it is handed back to the system, so that
    // one session after another (serve mode) does not grow the process.
    loop = py::object();
    nogil([] { malloc_trim(0); });
}

// Runs when the interpreter starts to shut down, while threads can still run: a loop thread left
// running (a session never closed, or a close interrupted by Ctrl-C) is stopped here, before the
// interpreter finalises.
void stop_loop_threads_at_exit() {
    if (loop_threads == nullptr) return;
    py::list threads = py::module_::import("builtins").attr("list")(py::handle(loop_threads).attr("items")());
    py::object asyncio = global("asyncio");
    for (auto item : threads) {
        try {
            py::object thread = item[py::int_(0)];
            py::object loop = item[py::int_(1)][py::int_(0)];
            py::object streamer = item[py::int_(1)][py::int_(1)];
            if (!truthy(thread.attr("is_alive")()) || truthy(loop.attr("is_closed")())) continue;
            try {
                // The streamer's own close ends its polls, the peer and the HTTP session, so the
                // loop stops with no task of theirs left pending.
                py::object future = asyncio.attr("run_coroutine_threadsafe")(streamer.attr("close")(), loop);
                future.attr("result")("timeout"_a = kExitCloseWait);
            } catch (py::error_already_set& e) {
                if (!is_ordinary(e)) throw;
            }
            loop.attr("call_soon_threadsafe")(loop.attr("stop"));
            thread.attr("join")("timeout"_a = kExitJoinWait);
            // A session still alive forgets the stopped loop: a later blocking call (a close from
            // an atexit handler) makes a new one rather than wait on this one.
            py::object self = item[py::int_(1)][py::int_(2)]();
            if (!truthy(thread.attr("is_alive")()) && !self.is_none() && py::object(self.attr("_thread")).is(thread)) {
                self.attr("_loop") = py::none();
                self.attr("_thread") = py::none();
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    PyObject* registry = loop_threads;
    loop_threads = nullptr;
    Py_DECREF(registry);
}

// Registers `hook` to run when the interpreter starts to shut down, before the non-daemon threads
// are joined (threading's own exit hooks, which run in the reverse order of their registration;
// atexit where there are none).
template <typename F>
void register_at_exit(py::object threading, const char* name, F hook) {
    py::object fn = py::cpp_function(hook, py::name(name));
    if (py::hasattr(threading, "_register_atexit")) {
        threading.attr("_register_atexit")(fn);
    } else {
        import("atexit", "register")(fn);
    }
}

// ---------------------------------------------------------------------------------------------
// connect, wait_for_command, close

// Offers the connection and waits for the browser. The wait for the browser's answer is bounded
// by `timeout` from the start (the answer poll has no limit of its own); the offer and the local
// candidates keep their own request time-outs, and their errors reach the caller unchanged.
Coro<bool> connect_async(py::object self, py::object timeout) {
    py::object streamer = self.attr("_streamer");
    py::object asyncio = global("asyncio");
    log_line("debug", cat("Connecting WebRTC for cameras: ", self.attr("_camera_names")));

    py::object loop = asyncio.attr("get_running_loop")();
    py::object deadline = loop.attr("time")() + timeout;
    py::object signalling =
        asyncio.attr("ensure_future")(streamer.attr("connect")("camera_names"_a = self.attr("_camera_names")));
    py::object zero = py::float_(0.0);
    bool gave_up = false;
    try {
        while (!truthy(signalling.attr("done")())) {
            py::object remaining = deadline - loop.attr("time")();
            const bool past = less_equal(remaining, zero);
            // `_running` is set once the offer and the local candidates are out: from then on the
            // signalling is waiting for the browser.
            if (past && truthy(streamer.attr("_running"))) {
                gave_up = true;
                break;
            }
            py::object wait = past ? py::object(py::float_(kOfferCheckInterval)) : result_wait(remaining);
            py::list pending;
            pending.append(signalling);
            co_await asyncio.attr("wait")(pending, "timeout"_a = wait);
        }
    } catch (py::error_already_set&) {
        signalling.attr("cancel")();  // this coroutine was cancelled: so is the signalling
        throw;
    }
    if (gave_up) {
        signalling.attr("cancel")();
        try {
            co_await signalling;
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e) && !is_cancelled(e)) throw;
        }
        log_line("error", "WebRTC connection timeout");
        co_return false;
    }
    signalling.attr("result")();  // the signalling's own error, unchanged

    // Poll the connection every 0.5 s, at most int(timeout / 0.5) times, with Python's arithmetic
    // (an infinite time-out polls without end).
    log_line("debug", "Waiting for WebRTC connection...");
    py::object polls = timeout / py::float_(kConnectPollInterval);
    for (long long done = 1; less_equal(py::int_(done), polls); ++done) {
        if (truthy(streamer.attr("is_connected"))) break;
        co_await sleep_for(kConnectPollInterval);
    }
    if (!truthy(streamer.attr("is_connected"))) {
        log_line("error", "WebRTC connection timeout");
        co_return false;
    }
    log_line("debug", "WebRTC connected!");
    streamer.attr("send_status")("waiting");
    co_return true;
}

py::object connect(py::object self, py::object timeout, py::object blocking) {
    py::object coro = self.attr("_connect_async")(timeout);
    if (!truthy(blocking)) return coro;
    return self.attr("_run_async")(coro, "timeout"_a = timeout + py::float_(kConnectResultMargin));
}

Coro<> wait_for_command_async(py::object self, py::object timeout) {
    co_return co_await self.attr("_streamer").attr("wait_for_command")("timeout"_a = timeout);
}

// The blocking command poll. The control loop polls every control step with a 1 ms time-out, so
// the hop to the loop thread must cost little: instead of a task running the coroutine form under
// asyncio.wait_for, with the result handed back through a concurrent future, a native callback
// on the loop thread drives the streamer's command wait (without a time-out of its own) directly,
// and the caller waits on a native condition with the GIL released. The command is still taken
// from the streamer's queue on the loop thread, in arrival order, and the loop thread always
// answers first. The time-out counts from the call: once the loop thread has started the wait,
// the caller itself ends it when `timeout` has passed (on its own precise clock, rather than
// after a loop timer that fires late while the loop runs the video tracks); a timer of the loop
// ends the wait there too, and lets go of it once the caller has.
using Clock = std::chrono::steady_clock;

struct CommandPoll {
    enum class State {
        pending,    // no result yet; the loop side may take a command
        taking,     // the loop thread is resuming the wait, which may take a command
        done,       // `result` or `error` is set
        abandoned,  // the caller has gone (time-out, interrupt, or no command in time): the loop
                    // side takes nothing more
    };

    explicit CommandPoll(Clock::time_point deadline) : deadline(deadline) {}

    const Clock::time_point deadline;  // the end of the wait for a command
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::pending;
    bool started = false;  // the loop thread has taken the poll up
    bool taken = false;    // the caller has the result and the GIL again
    py::object result;   // set on the loop thread, taken by the caller, both with the GIL held
    py::object error;    // the exception raised by the wait, likewise

    // Loop thread only: the streamer's command wait being driven, and the time-out timer.
    py::object wait;
    py::object timer;

    // Both threads: the loop side (with the GIL) before it resumes the wait, so that a command is
    // never taken for a caller that has gone.
    bool claim() {
        std::lock_guard<std::mutex> lock(mutex);
        if (state != State::pending) return false;
        state = State::taking;
        return true;
    }
    void unclaim() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state == State::taking) state = State::pending;
        }
        changed.notify_all();
    }
    bool abandoned() {
        std::lock_guard<std::mutex> lock(mutex);
        return state == State::abandoned;
    }
};
using PollRef = std::shared_ptr<CommandPoll>;

// How long the loop thread, having handed a result over, stands back from the GIL so that the
// waiting caller gets it at once rather than after a switch interval behind the loop's Python.
constexpr auto kHandOverWait = std::chrono::microseconds(2000);
// How often a caller that waits longer looks for signals (Ctrl-C).
constexpr double kSignalCheckInterval = 0.05;
constexpr double kUnboundedWait = 1e7;  // seconds

void poll_step(const PollRef& p);

// Ends the poll with a result (error null) or an error, on the loop thread with the GIL held.
void poll_finish(const PollRef& p, py::object result, py::object error) {
    if (p->timer) {
        py::object timer = std::move(p->timer);
        timer.attr("cancel")();
    }
    p->wait = py::object();
    bool handed = false;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (p->state == CommandPoll::State::pending || p->state == CommandPoll::State::taking) {
            p->result = std::move(result);
            p->error = std::move(error);
            p->state = CommandPoll::State::done;
            handed = true;
        }
    }
    if (!handed) return;  // the caller has gone; `result` is released here, with the GIL
    p->changed.notify_all();
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(p->mutex);
    p->changed.wait_for(lock, kHandOverWait, [&] { return p->taken; });
}

// Closes the streamer's wait: a wait for the queue gives its place (and a wake-up it may have
// had) to the queue's next getter, and the command stays queued.
void poll_close_wait(const PollRef& p) {
    if (!p->wait) return;
    py::object wait = std::move(p->wait);
    wait.attr("close")();
}

void poll_abandoned(const PollRef& p) {
    if (p->timer) {
        py::object timer = std::move(p->timer);
        timer.attr("cancel")();
    }
    try {
        poll_close_wait(p);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

py::object step_callback(const PollRef& p, bool takes_future) {
    if (takes_future) return py::cpp_function([p](py::object) { poll_step(p); }, py::name("command_poll_step"));
    return py::cpp_function([p]() { poll_step(p); }, py::name("command_poll_step"));
}

// Resumes the streamer's wait, as a task's step would: it either returns (the command), raises,
// or yields the future it waits for, whose completion resumes it again.
void poll_step(const PollRef& p) {
    if (!p->wait) return;  // ended already (by the timer)
    if (!p->claim()) {
        if (p->abandoned()) poll_abandoned(p);
        return;
    }
    PyObject* out = nullptr;
    PySendResult r = PyIter_Send(p->wait.ptr(), Py_None, &out);
    if (r == PYGEN_RETURN) {
        poll_finish(p, py::reinterpret_steal<py::object>(out), py::object());
        return;
    }
    if (r == PYGEN_ERROR) {
        py::object error = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        poll_finish(p, py::object(), error);
        return;
    }
    p->unclaim();
    py::object yielded = py::reinterpret_steal<py::object>(out);
    try {
        if (yielded.is_none()) {
            global("asyncio").attr("get_running_loop")().attr("call_soon")(step_callback(p, false));
        } else if (py::hasattr(yielded, "_asyncio_future_blocking")) {
            yielded.attr("_asyncio_future_blocking") = false;
            yielded.attr("add_done_callback")(step_callback(p, true));
        } else {
            PyErr_Format(PyExc_RuntimeError, "the command wait yielded an unexpected value: %R", yielded.ptr());
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object error = py::reinterpret_borrow<py::object>(e.value());
        poll_close_wait(p);
        poll_finish(p, py::object(), error);
    }
}

// The timer: `timeout` has passed on the loop without a command.
void poll_expire(const PollRef& p) {
    p->timer = py::object();
    if (!p->wait) return;
    if (p->abandoned()) {
        poll_abandoned(p);
        return;
    }
    try {
        poll_close_wait(p);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        poll_finish(p, py::object(), py::reinterpret_borrow<py::object>(e.value()));
        return;
    }
    poll_finish(p, py::none(), py::object());
}

// Seconds from now to `t` (zero when it has passed).
double seconds_until(Clock::time_point t) {
    return std::max(0.0, std::chrono::duration<double>(t - Clock::now()).count());
}

// The poll's first step on the loop thread.
void poll_start(const PollRef& p, const py::weakref& ref, py::object timeout) {
    if (p->abandoned()) return;  // too late: the caller has gone
    try {
        py::object self = ref();
        if (self.is_none()) return;
        // As the coroutine form: a time-out of zero or less gives None without looking at the queue.
        if (less_equal(timeout, py::int_(0))) {
            poll_finish(p, py::none(), py::object());
            return;
        }
        p->wait = self.attr("_streamer").attr("wait_for_command")("timeout"_a = py::none());
        poll_step(p);
        if (p->wait) {
            // No command queued: from now on the caller may end the wait at its deadline.
            {
                std::lock_guard<std::mutex> lock(p->mutex);
                p->started = true;
            }
            p->changed.notify_all();
            if (Clock::now() >= p->deadline) {
                // The time ran out while the poll was on its way: only a queued command counted.
                poll_expire(p);
                return;
            }
            py::object expire = py::cpp_function([p]() { poll_expire(p); }, py::name("command_poll_expire"));
            py::object delay = p->deadline == Clock::time_point::max() ? timeout : py::float_(seconds_until(p->deadline));
            p->timer = global("asyncio").attr("get_running_loop")().attr("call_later")(delay, expire);
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object error = py::reinterpret_borrow<py::object>(e.value());
        try {
            poll_abandoned(p);
        } catch (py::error_already_set& inner) {
            if (!is_ordinary(inner)) throw;
        }
        poll_finish(p, py::object(), error);
    }
}

// A point `seconds` after `from`; none past about a hundred days (the clock must not overflow).
Clock::time_point after(Clock::time_point from, double seconds) {
    if (!(seconds < kUnboundedWait)) return Clock::time_point::max();  // NaN too
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// The caller's side: waits for the result with the GIL released, until `limit` (the result
// wait), looking for signals now and then. Once the loop thread has started the poll and the
// poll's deadline has passed with nothing taken, the result is None; the loop side then takes
// nothing more for it. When the result wait runs out first, the poll is abandoned likewise and
// TimeoutError is raised.
py::object poll_result(const PollRef& p, py::object loop, Clock::time_point limit) {
    const auto slice = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSignalCheckInterval));
    for (;;) {
        enum { done, no_command, timed_out, waiting } outcome = waiting;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(p->mutex);
            using State = CommandPoll::State;
            auto until = std::min(Clock::now() + slice, limit);
            // Until a result, or until the deadline once the loop thread has the poll.
            const auto ready = [&] { return p->state == State::done || p->started; };
            p->changed.wait_until(lock, until, ready);
            if (p->state != State::done && p->started) {
                p->changed.wait_until(lock, std::min(until, p->deadline), [&] { return p->state == State::done; });
                // A command being taken at the deadline is the result.
                p->changed.wait_until(lock, until, [&] { return p->state != State::taking; });
            }
            const auto now = Clock::now();
            if (p->state == State::done) {
                outcome = done;
            } else if (p->state == State::pending && p->started && now >= p->deadline) {
                p->state = State::abandoned;
                outcome = no_command;
            } else if (p->state == State::pending && now >= limit) {
                p->state = State::abandoned;
                outcome = timed_out;
            }
        }
        if (outcome == no_command) return py::none();
        if (outcome == done) {
            py::object result = std::move(p->result);
            py::object error = std::move(p->error);
            {
                std::lock_guard<std::mutex> lock(p->mutex);
                p->taken = true;
            }
            p->changed.notify_all();
            if (error) {
                PyErr_SetRaisedException(error.release().ptr());
                throw py::error_already_set();
            }
            return result;
        }
        bool interrupted = false;
        if (outcome == waiting) {
            if (PyErr_CheckSignals() == 0) continue;
            interrupted = true;
            std::lock_guard<std::mutex> lock(p->mutex);
            if (p->state != CommandPoll::State::done) p->state = CommandPoll::State::abandoned;
        }
        // The loop side lets go of the streamer's wait as soon as it runs.
        py::object error = py::reinterpret_steal<py::object>(interrupted ? PyErr_GetRaisedException() : nullptr);
        try {
            loop.attr("call_soon_threadsafe")(
                py::cpp_function([p]() { poll_abandoned(p); }, py::name("command_poll_abandoned")));
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // a closed loop runs nothing more
        }
        if (interrupted) {
            PyErr_SetRaisedException(error.release().ptr());
            throw py::error_already_set();
        }
        PyErr_SetNone(PyExc_TimeoutError);
        throw py::error_already_set();
    }
}

// `value` in seconds, for the native clock (with Python's conversion of numbers).
double as_seconds(py::handle value) {
    const double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return seconds;
}

py::object wait_for_command(py::object self, py::object timeout, py::object blocking) {
    if (!truthy(blocking)) return self.attr("_wait_for_command_async")(timeout);
    const auto now = Clock::now();
    py::object bound = result_wait(timeout + py::float_(kCommandResultMargin));
    const Clock::time_point limit = bound.is_none() ? Clock::time_point::max() : after(now, as_seconds(bound));
    const Clock::time_point deadline = after(now, as_seconds(timeout));
    self.attr("_ensure_loop")();
    py::object loop = self.attr("_loop");
    if (loop.is_none()) assertion_failed();
    auto poll = std::make_shared<CommandPoll>(deadline);
    py::weakref ref(self);
    loop.attr("call_soon_threadsafe")(py::cpp_function([poll, ref, timeout]() { poll_start(poll, ref, timeout); },
                                                       py::name("command_poll_start")));
    return poll_result(poll, loop, limit);
}

// Requests the dataset export; every ordinary error is logged and dropped.
void export_dataset(py::object self, py::object streamer) {
    py::object name = streamer.attr("dataset_name");
    py::object dataset = PyUnicode_Check(name.ptr()) && truthy(name) ? name : py::object(self.attr("_repo_id"));
    // The episodes the backend confirmed as ended (the index counts them).
    py::object episodes = self.attr("_episode_index");
    log_line("info", cat("Exporting dataset '", dataset, "' with ", episodes, " episode(s)..."));
    // The whole request, reply body included, is bounded: a backend that trickles its reply must
    // not hold the close.
    bool expired = false;
    py::object limit = global("_EXPORT_TIMEOUT");
    py::object reply;
    try {
        py::dict body;
        body["userId"] = streamer.attr("user_id");
        body["repoId"] = dataset;
        body["robotType"] = self.attr("_robot_type");
        body["fps"] = self.attr("_fps");
        py::object url = py::object(self.attr("_server_url")) + py::str("/sessions/end");
        reply = post_within(global("requests"), url, body, limit, expired, [](py::object response) {
            response.attr("raise_for_status")();
            return response.attr("json")();
        });
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        if (!expired) {
            log_line("error", cat("Failed to export dataset: ", e.value()));
            return;
        }
    }
    if (expired) {
        log_line("error", cat("Failed to export dataset: no complete reply within ", limit, " s"));
        return;
    }
    // The backend answers with a JSON object; any other JSON value is a failed export.
    if (!PyDict_Check(reply.ptr())) {
        log_line("error", cat("Failed to export dataset: the reply is not a JSON object: ", py::repr(reply)));
        return;
    }
    log_line("info", cat("Dataset export started: ", reply));
}

Coro<void> close_async(py::object self, py::object export_flag) {
    // The upload client waits for what is queued and stops its workers (a blocking call).
    py::object grpc = self.attr("_grpc");
    grpc.attr("shutdown")();
    grpc.attr("close")();
    // The upload connection's channel (threads, descriptors) goes with the close, not with the
    // session object, which its caller may keep.
    try {
        py::object client = grpc.attr("client");
        if (py::hasattr(client, "close")) client.attr("close")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log_line("debug", cat("Upload connection not closed: ", e.value()));
    }
    py::object streamer = self.attr("_streamer");
    if (truthy(export_flag) && !less_equal(self.attr("_total_frame_count"), py::int_(0))) {
        if (exiting) {
            log_line("warning", "Dataset export skipped: the program is exiting");
        } else {
            export_dataset(self, streamer);
        }
    }
    log_line("debug", "Closing WebRTC...");
    co_await streamer.attr("close")();
}

py::object session_close(py::object self, py::object export_flag, py::object blocking) {
    py::object coro = self.attr("_close_async")(export_flag);
    if (!truthy(blocking)) return coro;
    self.attr("_run_async")(coro, "timeout"_a = kCloseResultWait);
    self.attr("_cleanup_thread")();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Recording

void update_frame(py::object self, py::object camera_key, py::object frame) {
    self.attr("_streamer").attr("update_camera_frame")(camera_key, frame);
}

void log_frame(py::object self, py::object observation, py::object action, py::object episode_end) {
    self.attr("_grpc").attr("log_robot_data")(
        "episode_idx"_a = self.attr("_episode_index"), "frame_idx"_a = self.attr("_episode_frame_count"),
        "observation"_a = observation, "action"_a = action, "episode_end"_a = episode_end,
        "fps"_a = self.attr("_fps"), "robot_type"_a = self.attr("_robot_type"));
    self.attr("_episode_frame_count") = py::object(self.attr("_episode_frame_count")) + py::int_(1);
    self.attr("_total_frame_count") = py::object(self.attr("_total_frame_count")) + py::int_(1);
}

py::object delivery_counts(py::object self, py::object episode_index) {
    return self.attr("_grpc").attr("delivery_counts")(episode_index);
}

py::object end_episode(py::object self) {
    py::object grpc = self.attr("_grpc");
    grpc.attr("wait_pending_data")();
    // The images get a short wait too (bounded as a whole), so that the counts below are final
    // in the usual case; what is still queued then (a slow link) is reported as pending.
    try {
        py::object images = import("builtins").attr("list")(grpc.attr("_pending_images_futures"));
        import("concurrent.futures").attr("wait")(images, "timeout"_a = kEpisodeImagesWait);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    // The session's own repository id wins over the one the browser sent.
    py::object own = self.attr("_repo_id");
    grpc.attr("repo_id") = truthy(own) ? own : py::object(self.attr("_streamer").attr("repo_id"));
    py::object success = grpc.attr("end_episode")("http_server_url"_a = self.attr("_server_url"));
    if (truthy(success)) {
        const std::string line = cat("Episode ", self.attr("_episode_index"), " ended with ",
                                     self.attr("_episode_frame_count"), " frames");
        py::dict counts = self.attr("delivery_counts")(self.attr("_episode_index"));
        py::object missing = counts["not_delivered"];
        py::object pending = counts["pending"];
        if (less_equal(missing, py::int_(0)) && less_equal(pending, py::int_(0))) {
            log_line("info", line);
        } else {
            log_line("warning", cat(line, " (uploads: ", counts["delivered"], " delivered, ", missing,
                                    " not delivered, ", pending, " pending)"));
        }
        self.attr("_episode_index") = py::object(self.attr("_episode_index")) + py::int_(1);
        self.attr("_episode_frame_count") = 0;
    }
    return success;
}

py::object reset_episode(py::object self) {
    py::object grpc = self.attr("_grpc");
    grpc.attr("wait_pending")();
    py::object success = grpc.attr("reset_episode")("http_server_url"_a = self.attr("_server_url"));
    if (truthy(success)) {
        log_line("info", cat("Episode ", self.attr("_episode_index"), " reset, ",
                             self.attr("_episode_frame_count"), " frames cleared"));
        self.attr("_episode_frame_count") = 0;
    }
    return success;
}

void send_status(py::object self, py::object status, py::object data) {
    py::object loop = self.attr("_loop");
    if (!loop.is_none() && !self.attr("_thread").is_none()) {
        // Sent on the loop thread, which owns the channel. The callback holds the session weakly
        // (a callback still queued when the loop stops must not keep it alive).
        py::object _status = status, _data = data;
        py::weakref ref(self);
        py::cpp_function callback(
            [ref, _status, _data]() {
                py::object session = ref();
                if (!session.is_none()) session.attr("_streamer").attr("send_status")(_status, _data);
            },
            py::name("send_status_on_loop"));
        loop.attr("call_soon_threadsafe")(callback);
        return;
    }
    self.attr("_streamer").attr("send_status")(status, data);
}

py::object get_camera_selection(py::object self) { return self.attr("_streamer").attr("selected_cameras"); }

// ---------------------------------------------------------------------------------------------
// Documentation

constexpr const char* kModuleDoc =
    "Unified session manager for WebRTC streaming and gRPC recording.\n"
    "\n"
    "Combines WebRTCStreamer and TavemoGrpcClient into one interface that supports\n"
    "synchronous (blocking=True) and asynchronous (blocking=False) use.";

constexpr const char* kClassDoc =
    "Unified session manager for WebRTC streaming and gRPC recording.\n"
    "\n"
    "Methods support both sync (blocking=True, default) and async (blocking=False) usage.\n"
    "\n"
    "Sync usage:\n"
    "    session = TavemoSession(camera_names=[\"observation.images.cam_front\"])\n"
    "    session.connect()\n"
    "    cmd = session.wait_for_command()\n"
    "    session.log_frame(observation, action)\n"
    "    session.close(export=True)\n"
    "\n"
    "Async usage:\n"
    "    await session.connect(blocking=False)\n"
    "    cmd = await session.wait_for_command(blocking=False)\n"
    "    session.log_frame(observation, action)\n"
    "    await session.close(export=True, blocking=False)";

constexpr const char* kInitDoc =
    "Initialize the session.\n"
    "\n"
    "Args:\n"
    "    camera_names: Camera keys, one video track each, in this order.\n"
    "    repo_id: Repository id of the recording.\n"
    "    robot_type: Robot type sent with the export.\n"
    "    fps: Recording frame rate.\n"
    "    server_url: Base URL of the backend's HTTP API (default: TAVEMO_HTTP_SERVER).\n"
    "    user_id: User id; None signs in through the browser.";

constexpr const char* kConnectAsyncDoc =
    "Async implementation of connect.\n"
    "\n"
    "Offers the WebRTC connection and waits for the browser's answer, at most `timeout`\n"
    "seconds from the start; then polls the connection every 0.5 s, at most int(timeout / 0.5)\n"
    "times, and sends \"waiting\" once connected. Returns False after logging \"WebRTC\n"
    "connection timeout\" when the browser does not answer or connect in time. Errors of the\n"
    "offer itself (such as its own 5 s request time-out) reach the caller unchanged.";

constexpr const char* kConnectDoc =
    "Connect WebRTC and gRPC, wait for browser connection.\n"
    "\n"
    "Args:\n"
    "    timeout: Seconds to wait for the browser (answer and connection).\n"
    "    blocking: True runs on the session's loop thread and returns the result, waiting at\n"
    "        most timeout + 5 s; False returns the coroutine to await on the caller's loop.\n"
    "\n"
    "Returns:\n"
    "    True when the browser is connected, False otherwise.";

constexpr const char* kWaitForCommandDoc =
    "Wait for a control command from the browser.\n"
    "\n"
    "Args:\n"
    "    timeout: Seconds to wait for a command.\n"
    "    blocking: True waits on the session's loop thread (at most timeout + 1 s); False\n"
    "        returns the coroutine.\n"
    "\n"
    "Returns:\n"
    "    The next command text (or the whole mapping of an arrow command), or None when none\n"
    "    arrived within `timeout` seconds.";

constexpr const char* kCloseDoc =
    "Cleanup: optionally export dataset, close connections.\n"
    "\n"
    "Shuts the upload client down, requests the dataset export when `export` is true and\n"
    "frames were recorded, and closes the WebRTC peer.\n"
    "\n"
    "Args:\n"
    "    export: Request the dataset export when frames were recorded.\n"
    "    blocking: True runs on the session's loop thread (bounded to 60 s) and then stops it;\n"
    "        False returns the coroutine.";

py::object streamer_attr(py::object self, const char* name) { return self.attr("_streamer").attr(name); }

}  // namespace

IX_MODULE(session, m) {
    m.doc() = kModuleDoc;
    global.bind(m);
    this_module = m.ptr();

    m.attr("asyncio") = import("asyncio");
    m.attr("logging") = import("logging");
    m.attr("threading") = import("threading");
    // Exit hooks run in the reverse order of their registration. Registered before the upload
    // client's module is loaded, this one runs after the upload client's own hook has abandoned
    // the queued uploads, so a close interrupted inside the client's shutdown can end first.
    register_at_exit(m.attr("threading"), "stop_loop_threads_at_exit", &stop_loop_threads_at_exit);
    m.attr("Any") = import("typing", "Any");
    m.attr("np") = import("numpy");
    m.attr("requests") = import("requests");
    m.attr("TavemoGrpcClient") = import("quorlix.grpc_client", "TavemoGrpcClient");
    m.attr("WebRTCStreamer") = import("quorlix.webrtc_streamer", "WebRTCStreamer");
    m.attr("config") = import("quorlix.config");
    // Seconds the dataset export request may take as a whole (connection, request and reply).
    m.attr("_EXPORT_TIMEOUT") = py::float_(30.0);
    loop_threads = PyDict_New();
    if (loop_threads == nullptr) throw py::error_already_set();

    py::object cls =
        ClassBuilder(m, "TavemoSession", kClassDoc)
            .method("__init__", &session_init,
                    Sig()
                        .arg("camera_names", "list[str]")
                        .arg("repo_id", "str", "dataset")
                        .arg("robot_type", "str", "unknown")
                        .arg("fps", "int", 30)
                        .arg("server_url", "str | None", py::none())
                        .arg("user_id", "str | None", py::none()),
                    kInitDoc)
            .method("_ensure_loop", &ensure_loop, Sig().returns("None"),
                    "Lazily create background event loop for sync operations.")
            .method("_run_async", &run_async, Sig().arg("coro", "Any").arg("timeout", "float", 30.0).returns("Any"),
                    "Run an async coroutine from sync context.")
            .method("_connect_async", &connect_async, Sig().arg("timeout", "float", 15.0).returns("bool").coroutine(),
                    kConnectAsyncDoc)
            .method("connect", &connect,
                    Sig().arg("timeout", "float", 15.0).arg("blocking", "bool", true).returns("Any"), kConnectDoc)
            .method("_wait_for_command_async", &wait_for_command_async,
                    Sig().arg("timeout", "float", 1.0).returns("Any").coroutine(),
                    "Async implementation of wait_for_command.")
            .method("wait_for_command", &wait_for_command,
                    Sig().arg("timeout", "float", 1.0).arg("blocking", "bool", true).returns("Any"),
                    kWaitForCommandDoc)
            .method("_close_async", &close_async, Sig().arg("export", "bool", true).returns("None").coroutine(),
                    "Async implementation of close.")
            .method("_cleanup_thread", &cleanup_thread, Sig().returns("None"),
                    "Stop background event loop and join thread (must be called from main thread).")
            .method("close", &session_close,
                    Sig().arg("export", "bool", true).arg("blocking", "bool", true).returns("Any"), kCloseDoc)
            .method("update_frame", &update_frame,
                    Sig().arg("camera_key", "str").arg("frame", "np.ndarray").returns("None"),
                    "Update camera frame for WebRTC streaming.")
            .method("log_frame", &log_frame,
                    Sig()
                        .arg("observation", "dict[str, Any]")
                        .arg("action", "list[float]")
                        .arg("episode_end", "bool", false)
                        .returns("None"),
                    "Log frame data via gRPC (non-blocking).")
            .method("end_episode", &end_episode, Sig().returns("bool"),
                    "End the current episode and prepare for the next one.\n\n"
                    "The last frame must have been sent with episode_end=True.")
            .method("reset_episode", &reset_episode, Sig().returns("bool"),
                    "Reset the current episode to start over from scratch.")
            .method("delivery_counts", &delivery_counts,
                    Sig().arg("episode_index", "int | None", py::none()).returns("dict[str, int]"),
                    "Delivery figures of the frames of one upload episode, or of the session.\n\n"
                    "Args:\n"
                    "    episode_index: The episode index the frames were logged under; None counts\n"
                    "        every frame of the session.\n\n"
                    "Returns:\n"
                    "    {\"frames\", \"delivered\", \"not_delivered\", \"pending\"}: frames logged, frames\n"
                    "    whose data and images reached the backend, frames of which a part was given up,\n"
                    "    and frames still on their way.")
            .method("send_status", &send_status,
                    Sig().arg("status", "str").arg("data", "dict[str, Any] | None", py::none()).returns("None"),
                    "Send status update to browser via data channel.")
            // Placeholders that keep the members in order; the signed getters replace them below.
            .property("user_id", [](py::object) { return py::none(); })
            .property("is_connected", [](py::object) { return py::none(); })
            .property("dataset_name", [](py::object) { return py::none(); })
            .property("repo_id", [](py::object) { return py::none(); })
            .property("episode_index", [](py::object) { return py::none(); })
            .property("episode_frame_count", [](py::object) { return py::none(); })
            .property("total_frame_count", [](py::object) { return py::none(); })
            .method("get_camera_selection", &get_camera_selection, Sig().returns("list[str]"),
                    "Camera selection provided by the browser.")
            .finish();
    browser_link::signed_property(m, cls, "user_id", [](py::object self) { return streamer_attr(self, "user_id"); }, "str",
                    "Session identifier (from authentication).");
    browser_link::signed_property(m, cls, "is_connected", [](py::object self) { return streamer_attr(self, "is_connected"); }, "bool",
                    "Whether WebRTC is connected to browser.");
    browser_link::signed_property(m, cls, "dataset_name", [](py::object self) { return streamer_attr(self, "dataset_name"); },
                    "str | None", "Dataset name provided by browser on session end.");
    browser_link::signed_property(m, cls, "repo_id", [](py::object self) { return streamer_attr(self, "repo_id"); }, "str | None",
                    "Repo ID provided by browser on session start.");
    browser_link::signed_property(m, cls, "episode_index", [](py::object self) { return self.attr("_episode_index"); }, "int",
                    "Current episode index (0-based).");
    browser_link::signed_property(m, cls, "episode_frame_count", [](py::object self) { return self.attr("_episode_frame_count"); },
                    "int", "Number of frames in current episode.");
    browser_link::signed_property(m, cls, "total_frame_count", [](py::object self) { return self.attr("_total_frame_count"); }, "int",
                    "Total number of frames across all episodes.");

    // Registered last, so run first at exit: from then on a close skips the export.
    register_at_exit(m.attr("threading"), "note_exit", []() { exiting = true; });
}
