// The blocking command poll: `TavemoSession.wait_for_command(blocking=True)` handed to the
// session's loop thread by a native callback and waited for on a native condition with the GIL
// released (a native fast path: the control loop polls every control step with a 1 ms time-out).
// Private to quorlix/session.cpp (one translation unit).
#pragma once

#include "module.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace session {

// The blocking form's result wait beyond its time-out.
constexpr double kCommandResultMargin = 1.0;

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

// The blocking wait for a command, from the calling thread, on the session's loop thread.
py::object wait_for_command_blocking(py::object self, py::object timeout) {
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

}  // namespace session
