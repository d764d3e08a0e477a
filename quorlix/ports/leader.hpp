// Leader detection: both arms' buses opened, their positions watched while the operator moves
// the leader, and the arm that moved most taken as the leader; and the guard that keeps the motor
// library's informational log lines quiet meanwhile.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "common.hpp"
#include "../common/progress.hpp"
#include "../common/serial_lock.hpp"

#include <exception>

namespace discovery {

using quorlix::transient_spinner;
using quorlix::with_context;

// A motor bus of the port's family, opened at the rate the scan found, without a handshake.
py::object open_bus(py::handle port) {
    py::object motor_type = port.attr("motor_type");
    py::object bus_class = bus_class_for(motor_type);
    if (!bus_class) raise(PyExc_ValueError, cat("Unknown motor type: ", motor_type));
    py::object bus = bus_class(port.attr("device"), py::dict());
    bus.attr("_connect")("handshake"_a = false);
    try {
        bus.attr("set_baudrate")(port.attr("baudrate"));
    } catch (...) {
        // The caller only closes buses it got back: close this one's port before passing on.
        try {
            bus.attr("port_handler").attr("closePort")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    return bus;
}

// Motor id -> raw register value, for the ids read without an ordinary error.
py::dict read_positions(py::handle bus, py::handle ids, py::handle addr, py::handle size) {
    py::dict positions;
    for (py::handle id : ids) {
        try {
            py::list items(bus.attr("_read")(addr, size, id));
            if (py::len(items) != 3) continue;  // not the (value, result, error) triple: unusable
            positions[id] = items[0];
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    return positions;
}

// Keeps, per motor id, the largest distance from the baseline seen so far.
void track_motion(py::handle ids, py::dict& init, py::dict& current, py::dict& max_delta) {
    for (py::handle id : ids) {
        if (!init.contains(id) || !current.contains(id)) continue;
        py::object diff = current[id] - init[id];
        py::object d = py::reinterpret_steal<py::object>(PyNumber_Absolute(diff.ptr()));
        if (!d) throw py::error_already_set();
        if (greater(d, max_delta[id])) max_delta[id] = d;
    }
}

py::object total_motion(py::dict& max_delta) {
    py::object total = py::int_(0);
    for (auto item : max_delta) total = total + py::reinterpret_borrow<py::object>(item.second);
    return total;
}

py::object detect_leader_by_motion(py::object port_a, py::object port_b, py::object duration, py::object threshold) {
    py::object time = import("time");
    console_print(py::str("\n[bold cyan]Move the LEADER arm now[/bold cyan] (the arm you control by hand).\n"
                          "Keep the other arm still."));
    if (!truthy(port_a.attr("motor_type")) || !truthy(port_b.attr("motor_type"))) {
        raise(PyExc_ValueError, "Both ports must have a known motor_type before motion detection");
    }
    py::object table = global("_PRESENT_POSITION_ADDR");
    py::tuple reg_a = table[port_a.attr("motor_type")];
    py::tuple reg_b = table[port_b.attr("motor_type")];
    py::object ids_a = truthy(port_a.attr("motor_ids")) ? port_a.attr("motor_ids") : py::list();
    py::object ids_b = truthy(port_b.attr("motor_ids")) ? port_b.attr("motor_ids") : py::list();

    // Both devices are held while they are watched; one that another program holds (a
    // recording's arm) is not touched.
    quorlix::SerialLock locks[2];
    for (int i = 0; i < 2; ++i) {
        const std::string device = str((i == 0 ? port_a : port_b).attr("device"));
        if (locks[i].take(device) == quorlix::SerialLock::Outcome::busy) {
            raise(PyExc_RuntimeError, cat("Cannot watch ", device, " for motion: it is in use by ",
                                          quorlix::holder_text(locks[i].holder())));
        }
    }

    // LeRobot's informational messages would disturb the display while the operator moves.
    py::object logging = global("logging");
    py::object lerobot_logger = logging.attr("getLogger")("lerobot");
    py::object prev_level = lerobot_logger.attr("level");
    lerobot_logger.attr("setLevel")(logging.attr("WARNING"));

    py::object bus_a, bus_b;
    py::dict max_delta_a, max_delta_b;
    // Closes the ports opened so far (A first) and gives the logger its level back; the first
    // error of these steps is returned so the caller can decide whether to pass it on.
    auto clean_up = [&]() -> std::exception_ptr {
        std::exception_ptr first;
        for (py::object* bus : {&bus_a, &bus_b}) {
            if (!*bus) continue;
            try {
                bus->attr("port_handler").attr("closePort")();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        try {
            lerobot_logger.attr("setLevel")(prev_level);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        return first;
    };
    try {
        bus_a = open_bus(port_a);
        bus_b = open_bus(port_b);
        py::dict init_a = read_positions(bus_a, ids_a, reg_a[0], reg_a[1]);
        py::dict init_b = read_positions(bus_b, ids_b, reg_b[0], reg_b[1]);
        for (py::handle id : ids_a) max_delta_a[id] = py::int_(0);
        for (py::handle id : ids_b) max_delta_b[id] = py::int_(0);
        py::object end_time = time.attr("monotonic")() + duration;
        with_context(transient_spinner("[cyan]Detecting motion...", global("console")), [&](py::object progress) {
            progress.attr("add_task")("detect", "total"_a = py::none());
            while (less(time.attr("monotonic")(), end_time)) {
                time.attr("sleep")(0.1);  // sleeps without the GIL
                py::dict cur_a = read_positions(bus_a, ids_a, reg_a[0], reg_a[1]);
                py::dict cur_b = read_positions(bus_b, ids_b, reg_b[0], reg_b[1]);
                track_motion(ids_a, init_a, cur_a, max_delta_a);
                track_motion(ids_b, init_b, cur_b, max_delta_b);
            }
        });
    } catch (...) {
        clean_up();  // the error that ended detection is the one passed on
        throw;
    }
    if (std::exception_ptr failed = clean_up()) std::rethrow_exception(failed);

    py::object total_a = total_motion(max_delta_a);
    py::object total_b = total_motion(max_delta_b);
    if (greater(total_a, threshold) && greater(total_a, total_b)) {
        console_print(py::str(cat("[green]Detected leader:[/green] ", escaped_for_markup(port_a.attr("device")))));
        return py::make_tuple(port_a, port_b);
    }
    if (greater(total_b, threshold) && greater(total_b, total_a)) {
        console_print(py::str(cat("[green]Detected leader:[/green] ", escaped_for_markup(port_b.attr("device")))));
        return py::make_tuple(port_b, port_a);
    }
    console_print(py::str("[yellow]Could not detect motion automatically.[/yellow]"));
    return global("_manual_role_picker")(port_a, port_b);
}

// `with _suppress_lerobot_logging():` lowers the "lerobot" logger to WARNING on entering the
// block and gives it its previous level back on leaving it, however the block ends; an exception
// from the block goes on.
void lerobot_logging_lower(py::object self) {
    py::object logger = global("logging").attr("getLogger")("lerobot");
    self.attr("_logger") = logger;
    self.attr("_prev_level") = logger.attr("level");
    logger.attr("setLevel")(global("logging").attr("WARNING"));
}

void lerobot_logging_restore(py::object self) { self.attr("_logger").attr("setLevel")(self.attr("_prev_level")); }

// A new guard (the class made in the module from the two steps above).
py::object suppress_lerobot_logging() { return global("_LerobotLoggingGuard")(); }

}  // namespace discovery
