// The stop signals, which end a recording as Ctrl-C does: SIGINT (Ctrl-C), SIGTERM (what a
// service manager, `timeout` or `docker stop` sends) and SIGHUP (a closed terminal or SSH
// session). The recording commands raise each of them in the main thread as an interrupt from the
// keyboard (KeyboardInterrupt, or quorlix.cli.StopSignal, its subclass that carries the signal's
// number as `signum`), so that every Ctrl-C path applies; here: which signal an interrupt stands
// for, why the operator's page is told the session ends, the exit status it gives, and the
// deferral that keeps a signal from cutting a device's release in two.
#pragma once

#include <quorlix_interop/interop.hpp>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorlix {

namespace py = pybind11;

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// "SIGTERM" for 15, as the signal module names it.
inline std::string signal_name(int signum) {
    switch (signum) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signum);
    }
}

// The signal that an interrupt stands for: its `signum` when a stop-signal handler raised it,
// else SIGINT (a plain KeyboardInterrupt is Ctrl-C).
inline int interrupt_signal(py::handle error) {
    if (!error) return SIGINT;
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(error.ptr(), "signum", &value) < 0) {
        PyErr_Clear();
        return SIGINT;
    }
    if (value == nullptr) return SIGINT;
    const long signum = PyLong_Check(value) ? PyLong_AsLong(value) : -1;
    Py_DECREF(value);
    if (signum <= 0 || signum >= 64) {
        PyErr_Clear();
        return SIGINT;
    }
    return static_cast<int>(signum);
}

// The reason the operator's page is given when a stop signal ends the session.
inline std::string interrupt_reason(int signum) {
    if (signum == SIGINT) return "Interrupted on the robot computer";
    return "Stopped on the robot computer (" + signal_name(signum) + ")";
}

// The exit status of a program ended by the signal, as a shell reports it: 128 + its number.
inline int interrupted_status(int signum) { return 128 + signum; }

// Runs `body` (a device's release) whole: a stop signal that arrives meanwhile is held back and
// raised once `body` has returned, through the handler it would have met. Only a handler of
// Python's is held back, and only in the main thread (the only one that runs them); elsewhere
// `body` simply runs.
template <typename F>
void signals_deferred(F&& body) {
    py::object signal = ix::import("signal");
    py::object threading = ix::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) {
        body();
        return;
    }
    auto held = std::make_shared<std::vector<int>>();
    py::cpp_function note([held](py::object signum, py::object) { held->push_back(signum.cast<int>()); },
                          py::name("hold_signal"));
    std::vector<std::pair<int, py::object>> replaced;
    auto restore = [&] {
        for (auto& [signum, previous] : replaced) {
            try {
                signal.attr("signal")(signum, previous);
            } catch (py::error_already_set&) {
                // The interpreter is ending: nothing left to hand the signal to.
            }
        }
    };
    try {
        for (int signum : kStopSignals) {
            py::object previous = signal.attr("getsignal")(signum);
            if (previous.is_none() || !PyCallable_Check(previous.ptr())) continue;
            signal.attr("signal")(signum, note);
            replaced.emplace_back(signum, previous);
        }
        body();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    if (held->empty()) return;
    const int first = held->front();
    for (auto& [signum, previous] : replaced) {
        if (signum == first) previous(first, py::none());
    }
}

}  // namespace quorlix
