// Serial port listing and the motor scan: the USB serial ports as PortInfo records, one port
// scanned for motors of each family (checked on the wire before and after the motor library's
// scan), all candidate ports scanned at the same time, and the table of what was found.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "../common/serial_lock.hpp"
#include "common.hpp"
#include "scan_output.hpp"
#include "wire.hpp"

#include <algorithm>
#include <string>

namespace discovery {

py::object list_serial_ports(py::object filter_usb) {
    py::list ports;
    const bool usb_only = truthy(filter_usb);
    py::object PortInfo = global("PortInfo");
    for (py::handle entry : global("list_ports").attr("comports")()) {
        if (usb_only && entry.attr("vid").is_none()) continue;
        ports.append(PortInfo.attr("from_list_port_info")(entry));
    }
    return ports;
}

py::object scan_port_for_motors(py::object port, py::object motor_type, py::object timeout) {
    // The device is held while it is scanned; one that another program holds is not touched.
    quorlix::SerialLock lock(str(port));
    if (lock.busy()) return py::make_tuple(py::none(), py::none());
    py::object types = truthy(motor_type) ? py::object(py::make_tuple(motor_type)) : global("SUPPORTED_MOTOR_TYPES");
    for (py::handle type : types) {
        try {
            py::object bus = bus_class_for(type);
            if (!bus) continue;
            const auto family = type.equal(py::str("feetech")) ? wire::Family::feetech : wire::Family::dynamixel;
            if (!wire::worth_scanning(port, family)) continue;
            // The scan waits on the serial port inside the bus library, without the GIL, so
            // the other ports' workers scan meanwhile.
            py::object result = bus.attr("scan_port")(port);
            if (truthy(result)) result = wire::confirmed_scan(port, family, result);
            if (truthy(result)) return py::make_tuple(result, type);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // a failed attempt is "nothing found" for this type
        }
    }
    return py::make_tuple(py::none(), py::none());
}

py::object create_ports_table(py::object ports, py::object title) {
    py::object table =
        global("Table")("title"_a = title, "show_header"_a = true, "header_style"_a = "bold cyan");
    table.attr("add_column")("Device", "style"_a = "green");
    table.attr("add_column")("Description");
    table.attr("add_column")("VID:PID", "style"_a = "dim");
    table.attr("add_column")("Motor Type", "style"_a = "yellow");
    table.attr("add_column")("Motors", "style"_a = "magenta");
    for (py::handle port : ports) {
        py::object vid = port.attr("vid"), pid = port.attr("pid");
        std::string vid_pid = "-";
        if (truthy(vid)) {
            // A vendor id without a product id does not come from the listing; show what there is.
            vid_pid = format("{:04X}", vid) + ":" + (pid.is_none() ? std::string("-") : format("{:04X}", pid));
        }
        py::object motor_type = port.attr("motor_type");
        py::object motor_ids = port.attr("motor_ids");
        table.attr("add_row")(escaped_for_markup(port.attr("device")), escaped_for_markup(port.attr("description")), vid_pid,
                              truthy(motor_type) ? escaped_for_markup(motor_type) : std::string("-"),
                              truthy(motor_ids) ? str(py_len(motor_ids)) : std::string("-"));
    }
    return table;
}

py::object find_robot_ports(py::object motor_type, py::object verbose_flag, py::object limit,
                            py::object filter_known_vids) {
    const bool verbose = truthy(verbose_flag);
    py::list all_ports = global("list_serial_ports")("filter_usb"_a = true);
    if (py::len(all_ports) == 0) {
        if (verbose) {
            console_print(py::str("[yellow]No USB serial ports found.[/yellow]"));
            console_print(py::str("Make sure your robot is connected via USB."));
        }
        return py::list();
    }

    // Candidates: the adapters of known motor-controller vendors, or every USB port when none is.
    py::list candidates;
    if (truthy(filter_known_vids)) {
        py::object known = global("KNOWN_MOTOR_ADAPTERS");
        for (py::handle port : all_ports) {
            if (known.contains(port.attr("vid"))) candidates.append(port);
        }
        if (py::len(candidates) == 0) candidates = py::list(all_ports);
    } else {
        candidates = py::list(all_ports);
    }

    // A device that another program holds (a recording's arm) is reported and left alone: a scan
    // would write to it while that program drives its motors.
    py::list free_ports;
    for (py::handle port : candidates) {
        const std::string device = str(port.attr("device"));
        quorlix::SerialLock probe(device);
        if (!probe.busy()) {
            free_ports.append(port);
            continue;
        }
        const std::string line = cat("Skipping ", device, ": in use by ", quorlix::holder_text(probe.holder()));
        if (verbose) {
            console_print(py::str(cat("[yellow]", import("rich.markup", "escape")(py::str(line)), "[/yellow]")));
        } else {
            log::warning(line);
        }
    }
    candidates = free_ports;

    if (verbose) {
        std::string mode = truthy(motor_type) ? cat("for ", motor_type, " motors") : "(auto-detecting type)";
        console_print(py::str(cat("\nScanning ", py::len(candidates), " port(s) ", mode, "...")));
    }

    // One worker per candidate port: the scans run at the same time, so the search takes about
    // as long as the slowest port. Workers get only the device name and the motor type; the
    // records are read and changed here, on the calling thread. What the library's scan writes
    // from the workers is kept out of the terminal, and with `verbose` the scan's own progress
    // counts the ports done (scan_output.hpp).
    py::list robot_ports;
    auto scan_all = [&](py::object progress) {
        py::object task = progress ? progress.attr("add_task")("Scanning for motors", "total"_a = py::len(candidates))
                                   : py::object();
        const LibraryScanOutputHeld library_output;
        py::object pool = global("ThreadPoolExecutor")("max_workers"_a = std::max<size_t>(1, py::len(candidates)));
        try {
            py::dict future_to_port;
            py::object scan = global("scan_port_for_motors");
            for (py::handle port : candidates) {
                future_to_port[pool.attr("submit")(scan, port.attr("device"), motor_type)] = port;
            }
            for (py::handle future : global("as_completed")(future_to_port)) {
                if (progress) progress.attr("advance")(task);
                py::object port = future_to_port[future];
                py::tuple outcome = future.attr("result")();
                py::object result = outcome[0], detected = outcome[1];
                if (!truthy(result)) continue;
                // The first (rate, ids) pair of the scan result; further rates are dropped.
                py::tuple first = import("builtins", "next")(py::iter(result.attr("items")()));
                port.attr("motor_ids") = first[1];
                port.attr("baudrate") = first[0];
                port.attr("motor_type") = detected;
                robot_ports.append(port);
                if (truthy(limit) && !less(py_len(robot_ports), limit)) {
                    pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
                    break;
                }
            }
        } catch (...) {
            pool.attr("shutdown")("wait"_a = true);
            throw;
        }
        // Closing waits for every scan that had started, also those running when the limit was hit.
        pool.attr("shutdown")("wait"_a = true);
    };
    if (verbose) {
        quorlix::with_context(scan_progress(), scan_all);
    } else {
        scan_all(py::object());
    }

    if (verbose) {
        if (py::len(robot_ports) > 0) {
            console_print(global("_create_ports_table")(robot_ports, "title"_a = "Ports with Motors"));
            console_print(py::str(cat("\nFound [green]", py::len(robot_ports), "[/green] port(s) with motors")));
        } else {
            console_print(py::str("[yellow]No motors found on any port.[/yellow]"));
        }
    }
    return robot_ports;
}

}  // namespace discovery
