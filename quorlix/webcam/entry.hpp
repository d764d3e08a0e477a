// The entry of webcam mode: the run's coroutine on a new event loop, with Ctrl-C handled so that
// it ends the run at once wherever it is, and so do SIGTERM and SIGHUP where the command line
// raises them: while the run awaits (the browser, a camera), the run is cancelled and closes; while
// it is inside a plain call (the sign-in, an episode request), the interrupt is raised there. The
// caller gets the interrupt (KeyboardInterrupt, or the command line's StopSignal) once the run has
// closed.
// Private to quorlix/webcam.cpp (one translation unit).
#pragma once

#include "../common/stop_signals.hpp"
#include "run.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace webcam {

void nothing() {}

// The run's stop signals: how many came, the first one and the handler it met before the run's
// own (which raises it as the program expects: KeyboardInterrupt for Ctrl-C, the command line's
// StopSignal for SIGTERM and SIGHUP), and the run's loop and task.
struct Interrupts {
    long count = 0;
    int first = 0;
    std::vector<std::pair<int, py::object>> previous;
    bool restored = false;
    py::object loop, task;

    py::object previous_of(int signum) const {
        for (const auto& [number, handler] : previous) {
            if (number == signum) return handler;
        }
        return py::object();
    }

    // Raises the interrupt of `signum` through the handler it met before the run's own.
    [[noreturn]] void raise_signal(int signum, py::handle frame) const {
        py::object handler = previous_of(signum);
        if (handler) handler(signum, frame);
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
};

// Puts the handlers that were there back (once).
void restore_handlers(Interrupts& state) {
    if (state.restored) return;
    state.restored = true;
    py::object signal = import("signal");
    for (auto& [signum, handler] : state.previous) signal.attr("signal")(signum, handler);
}

void webcam_capture(py::object cameras, py::object selected_cameras) {
    py::object asyncio = global("asyncio");
    py::object signal = import("signal");
    py::object threading = import("threading");
    py::object runner = asyncio.attr("Runner")();
    auto state = std::make_shared<Interrupts>();
    run_stop_signal = 0;
    try {
        py::object loop = runner.attr("get_loop")();
        py::object task = loop.attr("create_task")(global("_webcam_capture_async")(cameras, selected_cameras));
        state->loop = loop;
        state->task = task;
        if (threading.attr("current_thread")().is(threading.attr("main_thread")())) {
            // Each stop signal that a handler of Python's raises (Ctrl-C always; SIGTERM and SIGHUP
            // where the command line raises them) cancels the run, which then closes.
            py::cpp_function on_signal(
                [state](py::object signum, py::object frame) {
                    const int received = signum.cast<int>();
                    ++state->count;
                    if (state->first == 0) {
                        state->first = received;
                        run_stop_signal = received;
                    }
                    py::object task = state->task;
                    if (!task.is_none() && !truthy(task.attr("done")())) {
                        py::object current = global("asyncio").attr("current_task")(state->loop);
                        if (!current.is(task)) {
                            task.attr("cancel")();
                            state->loop.attr("call_soon_threadsafe")(py::cpp_function(&nothing));
                            return;
                        }
                    }
                    state->raise_signal(received, frame);
                },
                py::name("on_stop_signal"));
            for (int signum : quorlix::kStopSignals) {
                py::object handler = signal.attr("getsignal")(signum);
                if (handler.is_none() || !PyCallable_Check(handler.ptr())) continue;
                signal.attr("signal")(signum, on_signal);
                state->previous.emplace_back(signum, handler);
            }
        }
        try {
            loop.attr("run_until_complete")(task);
        } catch (py::error_already_set& e) {
            if (!(is_cancelled(e) && state->count > 0)) throw;
        }
        restore_handlers(*state);
        runner.attr("close")();
    } catch (...) {
        restore_handlers(*state);
        state->task = py::none();
        try {
            runner.attr("close")();
        } catch (py::error_already_set&) {
        }
        if (state->count > 0) state->raise_signal(state->first, py::none());
        throw;
    }
    state->task = py::none();
    if (state->count > 0) state->raise_signal(state->first, py::none());
}

}  // namespace webcam
