// The control loop: one episode driven from the teleoperator at a fixed control rate, frames
// taken on the deadlines of the episode clock, the browser's commands of a recording step. Its
// timing is native: the clock is read natively while it is the interpreter's own, the pacing wait
// (LeRobot's precise_sleep, which leaves the GIL to the session's threads) and the command poll
// after it run at real-time priority where permitted, and the GIL's switch interval is short
// while the loop runs.
// Everything else is called through Python.
#pragma once

#include "observation.hpp"
#include "refused_end.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace capture {

// ---------------------------------------------------------------------------------------------
// The clock: time.perf_counter, read natively while it is the interpreter's own. A program (a
// test) that replaces it, or the module's `time`, is heard: its clock is called instead.

struct Clock {
    py::object replacement;  // a replacement of time.perf_counter, or null

    static Clock current() {
        py::object fn = global("time").attr("perf_counter");
        Clock c;
        if (!fn.is(state->perf_counter)) c.replacement = fn;
        return c;
    }

    double now() const {
        if (!replacement) {
            // The interpreter's perf_counter: CLOCK_MONOTONIC in nanoseconds, divided by 1e9.
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
            return static_cast<double>(ns) / 1e9;
        }
        return as_double(replacement());
    }
};

// A limit in seconds given by the caller, as a double that compares with clock differences as
// the Python number would (an int too large for a double is beyond every reading).
double limit_seconds(py::handle value) {
    if (PyLong_Check(value.ptr())) {
        double d = PyLong_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return py::reinterpret_borrow<py::object>(value) > py::int_(0) ? HUGE_VAL : -HUGE_VAL;
        }
        return d;
    }
    PyObject* number = PyNumber_Float(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    return as_double(py::reinterpret_steal<py::object>(number));
}

// The result of a number operation of the C API.
py::object number(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Seconds of one control step: one frame period when the frame rate is above the minimum control
// rate, else the frame period divided by the smallest whole number that reaches that rate.
double control_interval(py::object fps, py::object min_control_frequency_hz) {
    py::object one = seconds(1.0);
    if (fps > min_control_frequency_hz) return as_double(one / fps);
    py::object multiplier = py::int_(number(PyNumber_FloorDivide(min_control_frequency_hz.ptr(), fps.ptr())));
    py::object remainder = number(PyNumber_Remainder(min_control_frequency_hz.ptr(), fps.ptr()));
    if (!equals(remainder, py::int_(0))) multiplier = multiplier + py::int_(1);
    return as_double(one / (fps * multiplier));
}

// ---------------------------------------------------------------------------------------------
// Real-time priority of the pacing wait and the command poll
//
// Under load a thread of normal priority is woken late at the end of the pacing wait and of the
// command poll's short wait, so the step starts late. As robot controllers do, the loop's thread
// waits at SCHED_FIFO at a modest priority where the process is allowed to (an RLIMIT_RTPRIO limit
// or CAP_SYS_NICE; see the README), so that the kernel wakes it on time, and keeps the priority
// through the command poll that opens the next step. It makes the devices' calls, and the rest of
// the step, at its own policy: LeRobot's motor buses wait for a reply by polling the serial port
// without pause, and a real-time thread polling so keeps the thread that must produce the reply
// (the USB adapter's tty worker, a simulator) off its processor for tens of milliseconds, until the
// read times out. The rest of the step stays at the own policy too: with the step at real-time
// priority between its devices' calls, a recording with three cameras had several times as many
// long bus reads, and a slower rate, as with the whole step at the own policy. The session's
// episode end and reset, which wait on requests to the backend and on the uploads, run at the own
// policy as well. The thread goes back to its own policy when the poll returns rather than when
// the wait ends: going back lets the kernel give the processor to another thread at once, which
// would start the step late. Elsewhere the thread stays as it is, and a thread that already runs at a
// real-time policy is left as the program set it. The priority lies below that of the kernel's
// interrupt threads on a real-time kernel. Threads started from the loop (the upload workers start
// on the first frame) and child processes never inherit it (SCHED_RESET_ON_FORK).

constexpr int kLoopPriority = 10;

class PacingPriority {
public:
    // Finds whether the thread may wait at real-time priority by raising it once; the thread is
    // back at its own policy when the constructor returns.
    PacingPriority() {
        policy_ = sched_getscheduler(0);
        if (policy_ < 0 || sched_getparam(0, &param_) != 0) return;
        const int base = policy_ & ~SCHED_RESET_ON_FORK;
        if (base == SCHED_FIFO || base == SCHED_RR || base == SCHED_DEADLINE) return;  // already real-time
        fifo_.sched_priority = kLoopPriority;
        int err = set(SCHED_FIFO | SCHED_RESET_ON_FORK, fifo_);
        rlimit limit{};
        if (err == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(kLoopPriority)) {
            fifo_.sched_priority = static_cast<int>(limit.rlim_cur);  // the highest the limit grants
            err = set(SCHED_FIFO | SCHED_RESET_ON_FORK, fifo_);
        }
        if (err != 0) {
            log::debug("Control loop at normal priority: real-time scheduling not permitted (" + std::string(std::strerror(err)) + ")");
            return;
        }
        permitted_ = true;
        // Without CAP_SYS_NICE the reset-on-fork flag cannot be cleared again: the thread goes back
        // to its own policy and priority with the flag kept.
        if (set(policy_, param_) == EPERM) {
            policy_ |= SCHED_RESET_ON_FORK;
            set(policy_, param_);
        }
        log::debug("Control loop's pacing wait and command poll at real-time priority (SCHED_FIFO " +
                   std::to_string(fifo_.sched_priority) + "), its devices' calls at normal priority");
    }

    ~PacingPriority() { lower(); }

    PacingPriority(const PacingPriority&) = delete;
    PacingPriority& operator=(const PacingPriority&) = delete;

    // Before the pacing wait: the thread at real-time priority, where permitted.
    void raise() {
        if (!permitted_ || raised_) return;
        raised_ = set(SCHED_FIFO | SCHED_RESET_ON_FORK, fifo_) == 0;
    }

    // Before any device's call: the thread at its own policy.
    void lower() {
        if (!raised_) return;
        raised_ = false;
        set(policy_, param_);
    }

private:
    // The calling thread's policy (pid 0 is the calling thread); the error number, 0 on success.
    static int set(int policy, const sched_param& param) {
        return sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
    }

    int policy_ = -1;  // the thread's own policy, to which it returns for the devices' calls
    sched_param param_{};
    sched_param fifo_{};
    bool permitted_ = false;
    bool raised_ = false;
};

// A thread that waits for the GIL sleeps up to the interpreter's switch interval (5 ms by
// default) before it asks the holder to let go, and when the GIL comes free while another waiter
// was woken for it, the rest sleep on until that interval ends. With the video tracks, the upload
// workers and any other Python thread of the program wanting the GIL, each of the loop's takes of
// the GIL can cost it that much. While the loop runs the interval is shortened; a shorter one
// that the program set stays, and the program's own value comes back when the loop ends (unless
// the program changed it meanwhile).
constexpr double kLoopSwitchInterval = 0.0002;  // seconds

class ShortSwitchInterval {
public:
    ShortSwitchInterval() : sys_(import("sys")) {
        saved_ = as_double(sys_.attr("getswitchinterval")());
        if (saved_ <= kLoopSwitchInterval) return;
        sys_.attr("setswitchinterval")(kLoopSwitchInterval);
        changed_ = true;
    }

    ~ShortSwitchInterval() {
        if (!changed_) return;
        try {
            // The interpreter keeps whole microseconds: ours is the value within a tenth of one.
            const double now = as_double(sys_.attr("getswitchinterval")());
            if (std::fabs(now - kLoopSwitchInterval) < 1e-7) sys_.attr("setswitchinterval")(saved_);
        } catch (py::error_already_set&) {
            // Nothing to do about it while the loop ends (the interpreter is shutting down).
        }
    }

    ShortSwitchInterval(const ShortSwitchInterval&) = delete;
    ShortSwitchInterval& operator=(const ShortSwitchInterval&) = delete;

private:
    py::object sys_;
    double saved_ = 0.0;
    bool changed_ = false;
};

// Whether the robot can carry out any entry of the action: a robot that declares its action
// entries (LeRobot's `action_features`) gets only actions naming at least one of them. LeRobot's
// keyboard teleoperator names the keys held down, which no arm takes, and an SO arm given an
// action without any of its joints fails instead of holding still.
bool robot_takes(const py::object& features, py::handle action) {
    if (!features || !PyDict_Check(features.ptr()) || !PyDict_Check(action.ptr())) return true;
    PyObject* key = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(action.ptr(), &pos, &key, nullptr)) {
        int found = PyDict_Contains(features.ptr(), key);
        if (found < 0) throw py::error_already_set();
        if (found == 1) return true;
    }
    return false;
}

// The deadlines of an episode's frames: start + k * interval for k = 1, 2, ...
class FrameSchedule {
public:
    FrameSchedule(double start, double interval) : start_(start), interval_(interval) {}

    // Whether a frame is due at `now`. When one is, it is taken: the next deadline is the first one
    // after `now`, so that a step that finds several due takes one frame, not a burst of them.
    bool take(double now) {
        if (now < due()) return false;
        ++k_;
        if (due() <= now) {
            const double behind = std::floor((now - start_) / interval_);
            if (behind + 1.0 > static_cast<double>(k_)) k_ = static_cast<long long>(behind) + 1;
            while (due() <= now) ++k_;  // rounding of the division
        }
        return true;
    }

private:
    double due() const { return start_ + static_cast<double>(k_) * interval_; }

    double start_, interval_;
    long long k_ = 1;
};

py::object teleop_loop(py::object teleop, py::object robot, py::object fps, py::object teleop_action_processor,
                       py::object robot_observation_processor, py::object selected_cameras, py::object duration,
                       py::object session, py::object min_control_frequency_hz) {
    const Clock clock = Clock::current();
    double start = clock.now();
    const double observation_interval_s = as_double(seconds(1.0) / fps);
    const double control_interval_s = control_interval(fps, min_control_frequency_hz);
    // Frames are due on fixed deadlines of the episode clock, start + k / fps (k = 1, 2, ...), so
    // that the recorded rate is the declared one: a late frame does not push the later ones back.
    FrameSchedule frames(start, observation_interval_s);

    const bool with_session = !session.is_none();
    const bool with_duration = !duration.is_none();
    const double duration_s = with_duration ? limit_seconds(duration) : 0.0;
    const py::object precise_sleep = global("precise_sleep");
    const py::object action_features = optional_attr(robot, "action_features");
    const py::str end("end"), end_episode("end_episode"), retry_episode("retry_episode");
    PacingPriority priority;
    const ShortSwitchInterval switch_interval;

    auto leave = [&](const py::object& reason) { return py::make_tuple(reason, start); };
    auto close_episode = [&]() {
        // The closing frame's device calls and the episode's end at the thread's own policy.
        priority.lower();
        end_episode_call(robot, teleop, robot_observation_processor, teleop_action_processor, session,
                         selected_cameras, clock.now() - start);
    };

    for (;;) {
        const double loop_start = clock.now();

        if (with_session) {
            py::object command = session.attr("wait_for_command")("timeout"_a = kCommandPollLoop);
            // Nothing arrived (most steps): only the connection is tested.
            const bool none = command.is_none();
            if (!none && equals(command, end)) {
                log::info("Stop recording requested");
                return leave(end);
            }
            // A lost browser ends the episode before any command of the same poll is acted on.
            if (!session_connected(session)) {
                log::info("Browser disconnected");
                return leave(end);
            }
            if (!none && equals(command, end_episode)) {
                close_episode();
                if (!episode_left_open(session)) log::info("Episode ended.");
                return leave(end_episode);
            }
            if (!none && equals(command, retry_episode)) {
                // The reset waits on the take's uploads and on a request to the backend: at the
                // thread's own policy, so that the upload workers and the network run meanwhile.
                priority.lower();
                if (!truthy(session.attr("reset_episode")())) {
                    // Not reset on the backend: the take goes on, on its clock and its frame
                    // numbering, so that the episode never holds two takes.
                    const std::string reason = quorlix::episode_reset_failure(session);
                    send_status(session, "recording", py::dict("retried"_a = false, "reason"_a = reason));
                    log::warning(quorlix::not_retried_line(reason));
                    continue;
                }
                // The episode starts over on a new clock, and its frames on deadlines of that clock.
                send_status(session, "recording", py::dict("retried"_a = true));
                start = clock.now();
                frames = FrameSchedule(start, observation_interval_s);
                log::info("Episode reset. Recording restarted.");
                continue;
            }
            // Any other command (start, select_cameras, an arrow mapping) is not for this loop.
        }

        // From here on the step runs at the thread's own policy (the devices' calls above all).
        priority.lower();
        py::object action = read_action_call(robot, teleop, teleop_action_processor);

        // A step that finds a frame due takes it, timed on the episode clock when it is read.
        if (frames.take(clock.now())) {
            const double taken = clock.now();
            py::object obs = capture_frame_call(robot, robot_observation_processor, selected_cameras,
                                                seconds(taken - start));
            if (with_session) {
                for (auto& [key, value] : items_of(obs)) {
                    if (is_image_key(key)) session.attr("update_frame")(key, value);
                }
                session.attr("log_frame")(obs, action_list(action));
            }
        }

        if (robot_takes(action_features, action)) {
            device_call(robot, true, [&] { return robot.attr("send_action")(action); });
        }

        // Pacing from the top of this step; LeRobot's precise_sleep returns at once for an overrun.
        const double dt_s = clock.now() - loop_start;
        // The wait and the next step's command poll at real-time priority, where permitted.
        priority.raise();
        precise_sleep(control_interval_s - dt_s);

        if (with_duration && clock.now() - start >= duration_s) {
            if (with_session) close_episode();
            return leave(py::str("duration"));
        }
        check_signals();
    }
}

py::object teleop_loop_call(py::handle teleop, py::handle robot, py::handle fps, py::handle duration,
                            py::handle tap, py::handle rop, py::handle session, py::handle selected) {
    if (py::object f = replaced(Own::teleop_loop)) {
        return f("teleop"_a = teleop, "robot"_a = robot, "fps"_a = fps, "duration"_a = duration,
                 "teleop_action_processor"_a = tap, "robot_observation_processor"_a = rop, "session"_a = session,
                 "selected_cameras"_a = selected);
    }
    return teleop_loop(borrowed(teleop), borrowed(robot), borrowed(fps), borrowed(tap), borrowed(rop),
                       borrowed(selected), borrowed(duration), borrowed(session), seconds(100.0));
}

}  // namespace capture
