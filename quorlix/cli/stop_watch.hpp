// How a recording command hears the stop signals: SIGINT as Python raises it, SIGTERM and SIGHUP
// raised in the main thread as quorlix.cli.StopSignal (a KeyboardInterrupt that carries the
// signal's number), so that every Ctrl-C path of the recording applies to them; the signal that
// came first, which gives the exit status, and whether a second one came during the clean-up.
// Private to quorlix/cli.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../common/stop_signals.hpp"

#include <csignal>
#include <memory>
#include <utility>
#include <vector>

namespace cli {

using namespace ix;

constexpr const char* kStopSignalDoc =
    "The program was asked to stop by a signal (SIGTERM or SIGHUP); `signum` is its number.\n"
    "\n"
    "Raised in the main thread by the recording commands, as Ctrl-C raises KeyboardInterrupt.";

// quorlix.cli.StopSignal, made once with the module.
py::object make_stop_signal_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = kStopSignalDoc;
    ns["__module__"] = m.attr("__name__");
    return import("builtins", "type")("StopSignal", py::make_tuple(import("builtins", "KeyboardInterrupt")), ns);
}

// The interrupt of `signum`: a StopSignal named after the signal.
py::object stop_signal(int signum) {
    py::object error = import("quorlix.cli", "StopSignal")(quorlix::signal_name(signum));
    error.attr("signum") = signum;
    return error;
}

// Watches the stop signals while a recording command runs. Ctrl-C still raises KeyboardInterrupt
// through the handler that was there (it is wrapped, only to be noted); SIGTERM and SIGHUP raise
// StopSignal where their default action would have ended the process at once (a signal that the
// program ignores, such as SIGHUP under nohup, stays ignored). The recording entries handle an
// interrupt themselves: they close the session, release the devices and return normally, or let
// the interrupt go on; the command then ends with the status of the first signal.
class StopSignalWatch {
public:
    StopSignalWatch() : state_(std::make_shared<State>()) {
        py::object signal = import("signal");
        py::object threading = import("threading");
        // Only the main thread receives signals, and only a handler of Python's is wrapped.
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        auto state = state_;
        for (int signum : quorlix::kStopSignals) {
            py::object previous = signal.attr("getsignal")(signum);
            py::object handler;
            if (signum == SIGINT) {
                if (previous.is_none() || !PyCallable_Check(previous.ptr())) continue;
                handler = py::cpp_function(
                    [state, previous](py::object number, py::object frame) {
                        state->note(SIGINT);
                        return previous(number, frame);
                    },
                    py::name("note_interrupt"));
            } else {
                if (!previous.is(signal.attr("SIG_DFL"))) continue;
                handler = py::cpp_function(
                    [state](py::object number, py::object) {
                        const int received = number.cast<int>();
                        state->note(received);
                        raise(stop_signal(received));
                    },
                    py::name("raise_stop_signal"));
            }
            signal.attr("signal")(signum, handler);
            previous_.emplace_back(signum, previous);
        }
    }

    ~StopSignalWatch() {
        try {
            py::object signal = import("signal");
            for (auto& [signum, previous] : previous_) signal.attr("signal")(signum, previous);
        } catch (py::error_already_set&) {
            // The handlers stay; each still raises as before.
        }
    }

    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

    bool interrupted() const { return state_->first != 0; }
    // A second signal came: the program is to end as soon as the devices are released.
    bool hurried() const { return state_->count > 1; }
    // 128 + the first signal's number.
    int status() const { return quorlix::interrupted_status(state_->first != 0 ? state_->first : SIGINT); }

private:
    struct State {
        int first = 0;
        int count = 0;
        void note(int signum) {
            if (first == 0) first = signum;
            ++count;
        }
    };
    std::shared_ptr<State> state_;
    std::vector<std::pair<int, py::object>> previous_;
};

// The interrupt from the keyboard (or stop signal) that `error` is or was caused by (an import
// cut short by Ctrl-C fails with an ImportError whose context is the KeyboardInterrupt); a null
// handle when there is none.
py::handle interrupt_in(py::handle error) {
    py::handle seen = error;
    for (int depth = 0; depth < 16 && seen && !seen.is_none(); ++depth) {
        if (PyErr_GivenExceptionMatches(seen.ptr(), PyExc_KeyboardInterrupt)) return seen;
        PyObject* cause = PyException_GetCause(seen.ptr());
        PyObject* next = cause != nullptr ? cause : PyException_GetContext(seen.ptr());
        Py_XDECREF(next);  // the chain is held by `error`
        seen = next;
    }
    return py::handle();
}

bool caused_by_interrupt(py::handle error) { return static_cast<bool>(interrupt_in(error)); }

// The exit status of a command that `error` (an interrupt, or an error it caused) ended.
int interrupt_status(py::handle error) {
    return quorlix::interrupted_status(quorlix::interrupt_signal(interrupt_in(error)));
}

}  // namespace cli
