// The entry of webcam mode: the run's coroutine on a new event loop, with Ctrl-C handled so that
// it ends the run at once wherever it is: while the run awaits (the browser, a camera), the run is
// cancelled and closes; while it is inside a plain call (the sign-in, an episode request), the
// interrupt is raised there. The caller gets KeyboardInterrupt once the run has closed.
// Private to quorlix/webcam.cpp (one translation unit).
#pragma once

#include "run.hpp"

#include <memory>

namespace webcam {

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

}  // namespace webcam
