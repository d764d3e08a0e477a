// lerobot._native: serial ports, the Feetech and Dynamixel packet protocols, and busy_wait.
// Every call that waits on a device or a clock releases the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>

#include "protocol.hpp"
#include "serial_port.hpp"
#include "timing.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The serial port as the motor buses expose it (`bus.port_handler`).
struct PortHandler {
    // Shared so that every Bus built from this handler uses the same SerialPort, and with it the
    // same exchange mutex and baud rate.
    std::shared_ptr<lr::SerialPort> port;
    explicit PortHandler(std::string device) : port(std::make_shared<lr::SerialPort>(std::move(device))) {}
};

struct Bus {
    std::shared_ptr<lr::SerialPort> port;  // keeps the port alive as long as the bus
    lr::PacketBus bus;
    // The port is copied first, matching the member order. PacketBus throws std::invalid_argument
    // for an unknown protocol, which pybind11 raises as ValueError.
    Bus(const PortHandler& handler, const std::string& protocol) : port(handler.port), bus(handler.port, protocol) {}
};

// Copies the bytes into a new Python object, which needs the GIL; callers convert only after their
// release block has ended.
py::bytes to_bytes(const lr::Bytes& b) { return py::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

// The string_view borrows the Python buffer; the vector copy is what outlives the call.
lr::Bytes from_bytes(const py::bytes& b) {
    std::string_view v = b;
    return lr::Bytes(v.begin(), v.end());
}

// NaN and non-positive values return at once, and so does -inf. +inf raises ValueError. Example:
// 0.12 s runs as slices of 50, 50 and 20 ms, with signals checked after each one.
void busy_wait(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return;
    if (!std::isfinite(seconds)) throw py::value_error("busy_wait needs a finite number of seconds");
    using Clock = std::chrono::steady_clock;
    // The cast to clock ticks truncates any fraction of a tick.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Long waits are cut into slices so that Ctrl-C is seen promptly.
    for (;;) {
        // The last slice ends exactly at the deadline, because min picks it.
        auto slice_end = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        {
            py::gil_scoped_release release;
            lr::wait_until(slice_end);
        }
        // Checked with the GIL held. A raising handler (KeyboardInterrupt) leaves the Python error
        // set, which error_already_set carries out.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (slice_end >= deadline) return;
    }
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Serial servo-bus protocols (Feetech SCS/STS, Dynamixel Protocol 2.0) and precise waiting.";

    // BusTimeoutError is a Python subclass of BusError, and BusError of ConnectionError, so
    // `except BusError` also catches timeouts.
    auto bus_error = py::register_exception<lr::BusError>(m, "BusError", PyExc_ConnectionError);
    py::register_exception<lr::BusTimeout>(m, "BusTimeoutError", bus_error.ptr());

    py::class_<PortHandler>(m, "PortHandler", "A serial device in raw 8N1 mode.")
        .def(py::init<std::string>(), "port_name"_a)
        .def_property_readonly("port_name", [](const PortHandler& h) { return h.port->device(); })
        .def_property_readonly("is_open", [](const PortHandler& h) { return h.port->is_open(); })
        .def(
            "openPort", [](PortHandler& h) { h.port->open(); }, py::call_guard<py::gil_scoped_release>(),
            "Open the device (raises BusError when it cannot be opened).")
        .def(
            "closePort", [](PortHandler& h) { h.port->close(); }, py::call_guard<py::gil_scoped_release>(),
            "Close the device; closing a closed port does nothing.")
        .def(
            "setBaudRate", [](PortHandler& h, int baud) { h.port->set_baudrate(baud); }, "baudrate"_a,
            py::call_guard<py::gil_scoped_release>())
        .def("getBaudRate", [](const PortHandler& h) { return h.port->baudrate(); })
        .def(
            "clearPort", [](PortHandler& h) { h.port->discard_input(); }, py::call_guard<py::gil_scoped_release>(),
            "Drop every received byte not read yet.")
        .def("__repr__", [](const PortHandler& h) {
            // Example: "<PortHandler DEV closed at 57600 baud>".
            return "<PortHandler " + h.port->device() + (h.port->is_open() ? " open" : " closed") + " at " +
                   std::to_string(h.port->baudrate()) + " baud>";
        });

    // Methods that build Python objects release the GIL only in a block and convert after it.
    // Those returning plain C++ values use call_guard, because pybind11 converts return values
    // after the guard is gone.
    py::class_<Bus>(m, "PacketBus", "Instruction/status exchanges with the motors of one bus.")
        .def(py::init<const PortHandler&, const std::string&>(), "port_handler"_a, "protocol"_a)
        .def_property_readonly("protocol", [](const Bus& b) { return std::string(b.bus.codec().name()); })
        .def_property(
            "timeout_ms", [](const Bus& b) { return b.bus.timeout_ms(); },
            [](Bus& b, int ms) { b.bus.set_timeout_ms(ms); })
        .def(
            "ping", [](Bus& b, int id) {
                lr::Bytes params;
                {
                    py::gil_scoped_release release;
                    // The exchange runs without the GIL, so other Python threads keep running
                    // while the motor is awaited.
                    params = b.bus.ping(id);
                }
                // Converted only once the GIL is held again.
                return to_bytes(params);
            },
            "id"_a, "Ping one motor; returns the parameters of its status (Dynamixel: model number and firmware).")
        .def(
            "read", [](Bus& b, int address, int size, int id) { return b.bus.read(address, size, id); }, "address"_a,
            "size"_a, "id"_a, py::call_guard<py::gil_scoped_release>(),
            "Read one register: (value, 0, status error byte); raises BusError on any failed exchange.")
        .def(
            "write", [](Bus& b, int address, int size, int id, uint32_t value) { return b.bus.write(address, size, id, value); },
            "address"_a, "size"_a, "id"_a, "value"_a, py::call_guard<py::gil_scoped_release>(),
            "Write one register; returns the status error byte.")
        .def(
            "sync_read",
            [](Bus& b, int address, int size, const std::vector<int>& ids) {
                // Pairs in the order of ids, so the dict keeps that order.
                std::vector<std::pair<int, uint32_t>> values;
                {
                    py::gil_scoped_release release;
                    values = b.bus.sync_read(address, size, ids);
                }
                py::dict out;
                // Built after the release block, since py::dict needs the GIL.
                for (const auto& [id, v] : values) out[py::int_(id)] = py::int_(v);
                return out;
            },
            "address"_a, "size"_a, "ids"_a)
        .def(
            "sync_write",
            [](Bus& b, int address, int size, const std::vector<std::pair<int, uint32_t>>& values) {
                // The list of pairs is converted before call_guard drops the GIL.
                b.bus.sync_write(address, size, values);
            },
            "address"_a, "size"_a, "values"_a, py::call_guard<py::gil_scoped_release>())
        .def(
            "broadcast_ping", [](Bus& b) { return b.bus.broadcast_ping(); }, py::call_guard<py::gil_scoped_release>(),
            "Ping every motor at once: (ids that answered, whether unparseable bytes came too).")
        .def(
            "scan",
            [](Bus& b, const std::vector<int>& baudrates) {
                // One entry per rate where motors answered, in the order tried.
                std::vector<std::pair<int, std::vector<int>>> found;
                {
                    py::gil_scoped_release release;
                    found = b.bus.scan(baudrates);
                }
                py::dict out;
                // Maps each rate to a Python list of ids.
                for (const auto& [baud, ids] : found) out[py::int_(baud)] = py::cast(ids);
                return out;
            },
            "baudrates"_a);

    m.def(
        "feetech_packet",
        [](int id, int instr, const py::bytes& params) {
            // id and instruction are cut to eight bits, e.g. 257 becomes 1. More than 253
            // parameters raises ValueError.
            return to_bytes(lr::FeetechCodec().encode(static_cast<uint8_t>(id), static_cast<uint8_t>(instr), from_bytes(params)));
        },
        "id"_a, "instruction"_a, "params"_a = py::bytes(), "Encode a Feetech instruction packet.");
    m.def(
        "dynamixel_packet",
        [](int id, int instr, const py::bytes& params) {
            // Same eight-bit truncation; the encoder byte-stuffs the parameters and appends the
            // CRC.
            return to_bytes(lr::DynamixelCodec().encode(static_cast<uint8_t>(id), static_cast<uint8_t>(instr), from_bytes(params)));
        },
        "id"_a, "instruction"_a, "params"_a = py::bytes(), "Encode a Dynamixel Protocol 2.0 instruction packet.");
    m.def(
        "dynamixel_crc16",
        [](const py::bytes& data) {
            lr::Bytes b = from_bytes(data);
            // The CRC of the given bytes as a plain int, with no header or stuffing added.
            return lr::DynamixelCodec::crc16(b.data(), b.size());
        },
        "data"_a);

    m.def("busy_wait", &busy_wait, "seconds"_a,
          "Return after `seconds` (at once when not positive), accurate to microseconds; the GIL is released meanwhile.");
    m.def(
        "tty_baudrate",
        [](int fd) {
            // A negative rate signals failure with errno set.
            int rate = lr::get_line_rate(fd);
            if (rate < 0) {
                // OSError is built from errno right away, before anything else can change it.
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            return rate;
        },
        "fd"_a, "The line rate a terminal is set to (for a pseudo-terminal master: the rate set on its slave).");
}
