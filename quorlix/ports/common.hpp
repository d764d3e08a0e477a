// Shared ground of port discovery: the module's imported names and its own functions and records
// as looked up at call time, the console, and the motor-bus classes of the motor families.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../common/compare.hpp"
#include "../common/text.hpp"

namespace discovery {

using namespace ix;
using quorlix::greater;
using quorlix::less;
using quorlix::escaped_for_markup;

// The module's imported names and its own functions and records, looked up at call time (tests
// and programs patch them on the module).
Globals global;

void console_print(py::handle renderable) { global("console").attr("print")(renderable); }

// len(obj) as a Python int.
py::object py_len(py::handle obj) { return py::int_(py::len(obj)); }

// LeRobot's motor bus class of a motor type; a null object for a type that has none.
py::object bus_class_for(py::handle motor_type) {
    if (motor_type.equal(py::str("feetech"))) return import("lerobot.motors.feetech").attr("FeetechMotorsBus");
    if (motor_type.equal(py::str("dynamixel"))) return import("lerobot.motors.dynamixel").attr("DynamixelMotorsBus");
    return py::object();
}

}  // namespace discovery
