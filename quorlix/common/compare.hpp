// Order comparisons of arbitrary Python objects with the interpreter's own semantics: `a < b`,
// `a > b`, `a <= b` and `a >= b` as Python evaluates them (the left operand's method first, then
// the reflected one of the right), an error raised by a comparison passed on as it is. Shared by
// the modules of the package; header-only.
//
//     if (quorlix::greater(elapsed, limit)) ...   // elapsed > limit
#pragma once

#include <quorlix_interop/interop.hpp>

namespace quorlix {

namespace py = pybind11;

// The truth of `a <op> b`, for op one of Py_LT, Py_GT, Py_LE, Py_GE.
inline bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a < b
inline bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
// a > b
inline bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
// a <= b
inline bool less_equal(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
// a >= b
inline bool greater_equal(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

}  // namespace quorlix
