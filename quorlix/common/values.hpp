// Python values as the modules compare and walk them: equality, membership and the entries of a
// mapping, each with Python's semantics and errors (`a == b`, `item in container`,
// `mapping.items()`). Shared by the modules of the package; header-only.
#pragma once

#include <quorlix_interop/interop.hpp>

#include <utility>
#include <vector>

namespace quorlix {

namespace py = pybind11;

// a == b
inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// item in container
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// list(mapping.items()) as (key, value) pairs, in the mapping's order. A plain dict is read
// directly; any other mapping (a dict subclass too) through its own items().
inline std::vector<std::pair<py::object, py::object>> items_of(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> out;
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
            out.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
        }
        return out;
    }
    for (py::handle item : mapping.attr("items")()) {
        PyObject* key = PySequence_GetItem(item.ptr(), 0);
        if (key == nullptr) throw py::error_already_set();
        py::object k = py::reinterpret_steal<py::object>(key);
        PyObject* value = PySequence_GetItem(item.ptr(), 1);
        if (value == nullptr) throw py::error_already_set();
        out.emplace_back(std::move(k), py::reinterpret_steal<py::object>(value));
    }
    return out;
}

}  // namespace quorlix
