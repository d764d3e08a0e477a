// A `with` statement from C++, and the transient spinner that discovery shows while it waits on
// hardware (probing cameras, watching the arms for motion). Shared by the modules of the package;
// header-only.
//
//     quorlix::with_context(quorlix::transient_spinner("[cyan]Scanning...", console),
//                           [&](py::object progress) { ... });
#pragma once

#include <quorlix_interop/interop.hpp>

namespace quorlix {

namespace py = pybind11;
using namespace pybind11::literals;

// Runs body(entered) inside a context manager, as a `with` statement does: __exit__ sees the
// exception that leaves the body and may suppress it.
template <typename F>
void with_context(py::object manager, F&& body) {
    py::object entered = manager.attr("__enter__")();
    try {
        body(entered);
    } catch (py::error_already_set& e) {
        // An error raised from C++ has no traceback yet: __exit__ gets None for it.
        py::object traceback = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        if (ix::truthy(manager.attr("__exit__")(e.type(), e.value(), traceback))) return;
        throw;
    } catch (...) {
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    manager.attr("__exit__")(py::none(), py::none(), py::none());
}

// A rich Progress on `console` with an indeterminate spinner and a text, removed from the
// terminal when done.
inline py::object transient_spinner(const char* text, py::handle console) {
    py::object progress = ix::import("rich.progress");
    return progress.attr("Progress")(progress.attr("SpinnerColumn")(), progress.attr("TextColumn")(text),
                                     "console"_a = console, "transient"_a = true);
}

}  // namespace quorlix
