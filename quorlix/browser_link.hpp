// Helpers shared by the browser-session modules (quorlix.webrtc_streamer, quorlix.session):
// nested functions and read-only properties with Python signatures, and a bare AssertionError.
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

// a <= b, as the interpreter compares them.
inline bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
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

// Sets the read-only property `name` of `cls` (replacing a placeholder keeps the member order),
// with a getter that has the signature "(self) -> annotation", the name and the qualified name of
// a Python property's getter, and the docstring.
template <typename G>
void signed_property(py::handle module, py::object cls, const char* name, G getter, const char* annotation,
                     const char* doc) {
    std::string qualname = cls.attr("__qualname__").cast<std::string>() + "." + name;
    ix::detail::ModuleOptions options;
    py::object fget = ix::make_function(module, name, qualname, py::cpp_function(getter, py::name(name)),
                                        ix::Sig().arg("self").returns(annotation), doc);
    cls.attr(name) = py::module_::import("builtins").attr("property")(fget, py::none(), py::none(), doc);
}

}  // namespace browser_link
