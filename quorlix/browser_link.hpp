// Helpers shared by the browser-session modules (quorlix.webrtc_streamer, quorlix.session):
// nested functions with Python signatures, and a bare AssertionError.
#pragma once

#include <quorlix_interop/interop.hpp>

#include <string>
#include <utility>

namespace browser_link {

namespace py = pybind11;

// Raises AssertionError without a message, as a failed `assert` does.
[[noreturn]] inline void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// A signed function local to the method `outer` ("Class.method"), named as Python names a nested
// function ("Class.method.<locals>.name").
template <typename F>
py::object local_function(py::handle module, const char* outer, const char* name, F&& f, const ix::Sig& sig) {
    std::string qualname = std::string(outer) + ".<locals>." + name;
    ix::detail::ModuleOptions options;
    py::cpp_function target(std::forward<F>(f), py::name(name));
    return ix::make_function(module, name, qualname, target, sig, "");
}

}  // namespace browser_link
