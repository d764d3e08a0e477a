// Argument unpacking as Python does it: `a, b = value` takes exactly N items of any iterable and
// fails with Python's own texts ("too many values to unpack (expected 2)", "not enough values to
// unpack (expected 3, got 1)"). Shared by the command line, serve mode and webcam mode.
//
//     auto [robot_cfg, teleop_cfg] = quorlix::unpack<2>(configs);
#pragma once

#include <quorlix_interop/interop.hpp>

#include <array>
#include <cstddef>

namespace quorlix {

namespace py = pybind11;

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> items;
    std::size_t n = 0;
    for (py::handle item : py::iter(value)) {
        if (n == N) ix::raise(PyExc_ValueError, ix::cat("too many values to unpack (expected ", N, ")"));
        items[n++] = py::reinterpret_borrow<py::object>(item);
    }
    if (n < N) ix::raise(PyExc_ValueError, ix::cat("not enough values to unpack (expected ", N, ", got ", n, ")"));
    return items;
}

}  // namespace quorlix
