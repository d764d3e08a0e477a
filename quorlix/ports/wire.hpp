// Our own look at a port: the motor buses' wire protocols, within deadlines of our own.
//
// The motor library's scan reports which ids answered at which rate, but it takes whatever
// comes back for an answer: an adapter that echoes what it is sent shows our own broadcast
// ping as a motor (id 254), and a device that answers a byte at a time keeps the scan busy for
// most of a minute. Two checks of our own, independent of the library and of its timing, sit
// around its scan:
//  - before it, one broadcast ping at each rate of the family, each answer bounded by short
//    deadlines: a port that answers, but only with our own echo, with a trickle or with a
//    stream that never ends, is given up without the library's scan; a port that answers like
//    a bus (a status packet, or a burst such as colliding answers make) or that stays silent is
//    scanned (motors that answer late, as high ids do to a broadcast, are still found there);
//  - after it, every reported id is asked alone (a register read on Feetech, whose ping status
//    would look just like an echo of the ping; a ping on Dynamixel) and counts only when a
//    well-formed status packet from that id comes back in time.
// The port is opened through pyserial, as LeRobot's own buses do.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "common.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace discovery {

namespace wire {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Family { feetech, dynamixel };

constexpr uint8_t kBroadcastId = 0xFE;
constexpr uint8_t kPing = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kDynamixelStatus = 0x55;
constexpr int kMaxMotorId = 252;          // 253 to 255 are reserved or broadcast in both families
constexpr uint8_t kFeetechIdRegister = 5;  // one byte: the motor's own id (SCS, STS and SMS series)

// Rates the motors of each family can be set to (their baud-rate register codes), most usual
// first: the sweep stops at the first rate where a bus answers.
constexpr int kFeetechRates[] = {1'000'000, 500'000, 250'000, 128'000, 115'200, 76'800, 57'600, 38'400};
constexpr int kDynamixelRates[] = {1'000'000, 57'600, 115'200, 9'600, 2'000'000, 3'000'000, 4'000'000, 4'500'000};

// Deadlines of one broadcast ping: the first byte of an answer (a motor answers within a
// millisecond, a USB adapter may hold bytes for its 16 ms latency timer), the silence that ends
// an answer, and the longest an answer may go on.
constexpr auto kFirstByteWait = milliseconds(50);
constexpr auto kQuietGap = milliseconds(20);
constexpr auto kAnswerCap = milliseconds(300);
// A motor asked alone answers within this (after the bytes' own transmission time); each id
// gets two tries, and the confirmation of one port stops after kConfirmBudget.
constexpr auto kConfirmWait = milliseconds(50);
constexpr auto kConfirmBudget = std::chrono::seconds(3);

// Status packets: Feetech answers a ping with no parameter and a one-byte read with one;
// Dynamixel answers a ping with the model number and the firmware version.
size_t ping_status_params(Family f) { return f == Family::feetech ? 0 : 3; }
size_t ping_status_size(Family f) { return f == Family::feetech ? 6 : 14; }

Bytes feetech_packet(uint8_t id, uint8_t instr, const Bytes& params) {
    Bytes p{0xFF, 0xFF, id, static_cast<uint8_t>(params.size() + 2), instr};
    p.insert(p.end(), params.begin(), params.end());
    unsigned sum = 0;
    for (size_t i = 2; i < p.size(); ++i) sum += p[i];
    p.push_back(static_cast<uint8_t>(~sum & 0xFF));
    return p;
}

// CRC-16 of Dynamixel Protocol 2.0 (polynomial 0x8005, initial value 0, not reflected).
uint16_t dynamixel_crc(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// An instruction without parameters (a ping): nothing in its body needs byte stuffing.
Bytes dynamixel_packet(uint8_t id, uint8_t instr) {
    Bytes p{0xFF, 0xFF, 0xFD, 0x00, id, 3, 0, instr};
    const uint16_t crc = dynamixel_crc(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc & 0xFF));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    return p;
}

// The body of a Dynamixel packet without its stuffing bytes (FF FF FD FD stands for FF FF FD).
Bytes unstuff(const uint8_t* body, size_t n) {
    Bytes out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(body[i]);
        if (body[i] == 0xFD && i >= 2 && body[i - 1] == 0xFF && body[i - 2] == 0xFF && i + 1 < n && body[i + 1] == 0xFD) ++i;
    }
    return out;
}

struct Status {
    int id;
    Bytes params;
};

// True when `buf` holds a well-formed status packet of the family (header, length, checksum or
// CRC; for Dynamixel the status instruction) that `accept` takes.
template <typename Accept>
bool any_status(Family family, const Bytes& buf, Accept&& accept) {
    const size_t n = buf.size();
    for (size_t h = 0; h + 1 < n; ++h) {
        if (buf[h] != 0xFF || buf[h + 1] != 0xFF) continue;
        if (family == Family::feetech) {
            if (h + 4 > n) break;
            const uint8_t id = buf[h + 2];
            const size_t len = buf[h + 3];
            if (id == 0xFF || len < 2 || h + 4 + len > n) continue;
            const size_t total = 4 + len;
            unsigned sum = 0;
            for (size_t i = h + 2; i < h + total - 1; ++i) sum += buf[i];
            if (static_cast<uint8_t>(~sum & 0xFF) != buf[h + total - 1]) continue;
            // The byte after the length is the error flags of the motor: a status all the same.
            Status s{id, Bytes(buf.begin() + static_cast<long>(h + 5), buf.begin() + static_cast<long>(h + total - 1))};
            if (accept(s)) return true;
        } else {
            if (h + 7 > n) break;
            if (buf[h + 2] != 0xFD || buf[h + 3] != 0x00) continue;
            const uint8_t id = buf[h + 4];
            const size_t len = buf[h + 5] | (static_cast<size_t>(buf[h + 6]) << 8);
            if (len < 4 || h + 7 + len > n) continue;  // instruction, error and CRC at least
            const size_t total = 7 + len;
            const uint16_t crc = dynamixel_crc(&buf[h], total - 2);
            if (crc != (buf[h + total - 2] | (buf[h + total - 1] << 8))) continue;
            const Bytes body = unstuff(&buf[h + 7], len - 2);
            if (body.size() < 2 || body[0] != kDynamixelStatus) continue;  // an instruction, such as our own echoed
            Status s{id, Bytes(body.begin() + 2, body.end())};
            if (accept(s)) return true;
        }
    }
    return false;
}

bool is_ping_status(Family family, const Status& s) {
    return s.id <= kMaxMotorId && s.params.size() == ping_status_params(family);
}

// `got` without a leading copy of `request`: what an adapter that echoes its input sent back
// before anything else.
Bytes without_echo(const Bytes& request, const Bytes& got) {
    if (got.size() >= request.size() && std::equal(request.begin(), request.end(), got.begin())) {
        return Bytes(got.begin() + static_cast<long>(request.size()), got.end());
    }
    return got;
}

// One serial port opened through pyserial, in raw mode, for our own exchanges.
class Port {
public:
    Port(py::handle device, int baud) : baud_(baud) {
        serial_ = import("serial", "Serial")();
        serial_.attr("port") = device;
        serial_.attr("baudrate") = baud;
        serial_.attr("timeout") = 0;  // reads take what has arrived; waiting is done here
        serial_.attr("write_timeout") = 0.5;
        serial_.attr("open")();
        try {
            fd_ = serial_.attr("fileno")().cast<int>();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            fd_ = -1;  // no descriptor on this platform: wait by polling
        }
    }
    ~Port() {
        try {
            serial_.attr("close")();
        } catch (...) {
        }
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    void set_rate(int baud) {
        serial_.attr("baudrate") = baud;
        baud_ = baud;
    }

    // Transmission time of n bytes (start bit, 8 data bits, stop bit) at the current rate.
    Clock::duration transmission(size_t n) const {
        return std::chrono::microseconds(static_cast<long long>(n) * 10'000'000LL / baud_);
    }

    struct Answer {
        Bytes data;
        bool endless = false;  // still coming when the cap was reached
    };

    // Sends `request` (after dropping whatever was received before) and gathers the answer:
    // its first byte within `first_wait` of the request's end, then until a silence of
    // `quiet_gap`, `cap` after the request at most, or until done(bytes so far) says so.
    template <typename Done>
    Answer exchange(const Bytes& request, Clock::duration first_wait, Clock::duration quiet_gap, Clock::duration cap,
                    Done&& done) {
        serial_.attr("reset_input_buffer")();
        serial_.attr("write")(py::bytes(reinterpret_cast<const char*>(request.data()), request.size()));
        const auto sent = Clock::now() + transmission(request.size());
        const auto cap_end = sent + cap;
        Answer answer;
        Clock::time_point last{};
        for (;;) {
            const bool first = answer.data.empty();
            const auto deadline = first ? std::min(sent + first_wait, cap_end) : std::min(last + quiet_gap, cap_end);
            if (!wait_readable(deadline)) {
                answer.endless = !first && deadline == cap_end && cap_end < last + quiet_gap;
                return answer;
            }
            py::bytes chunk = serial_.attr("read")(4096);
            std::string_view bytes = chunk;
            answer.data.insert(answer.data.end(), bytes.begin(), bytes.end());
            last = Clock::now();
            if (done(answer.data)) return answer;
            if (last >= cap_end) {
                answer.endless = true;
                return answer;
            }
        }
    }

private:
    // Waits (without the GIL) until bytes can be read or the deadline passes.
    bool wait_readable(Clock::time_point deadline) {
        if (fd_ >= 0) {
            for (;;) {
                const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
                struct pollfd p {};
                p.fd = fd_;
                p.events = POLLIN;
                int rc;
                {
                    py::gil_scoped_release release;
                    rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
                }
                if (rc < 0 && errno == EINTR) continue;
                // A hang-up or an error counts as readable: the read then says what is wrong.
                return rc > 0;
            }
        }
        for (;;) {
            if (truthy(serial_.attr("in_waiting"))) return true;
            if (Clock::now() >= deadline) return false;
            py::gil_scoped_release release;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }

    py::object serial_;
    int fd_ = -1;
    int baud_;
};

// A Python int (not a bool) within [lo, hi], as a C++ int.
bool exact_int(py::handle value, long lo, long hi, int* out) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// Notes of this check at DEBUG on the module's logger (not the root logger: a library caller's
// logging stays as it was set up).
void note(const std::string& text, const log::Where& where = log::Where::current()) {
    log::to("quorlix.ports", "debug", text, where);
}

// Whether the library's scan of this port is worth making for the family: false when the port
// answers a broadcast ping at every rate, but never as a bus does (only with our own echo, with
// a byte or two and then a pause, or with a stream that does not stop).
bool worth_scanning(py::handle device, Family family) {
    const int* rates = family == Family::feetech ? std::begin(kFeetechRates) : std::begin(kDynamixelRates);
    const int* rates_end = family == Family::feetech ? std::end(kFeetechRates) : std::end(kDynamixelRates);
    std::optional<Port> port;
    try {
        port.emplace(device, rates[0]);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return true;  // we cannot open it: the library's scan decides, as it always did
    }
    const Bytes ping =
        family == Family::feetech ? feetech_packet(kBroadcastId, kPing, {}) : dynamixel_packet(kBroadcastId, kPing);
    auto bus_status = [&](const Status& s) { return is_ping_status(family, s); };
    bool answered_otherwise = false;
    for (const int* rate = rates; rate != rates_end; ++rate) {
        try {
            port->set_rate(*rate);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            continue;  // a rate this adapter cannot take
        }
        Port::Answer answer;
        try {
            // Every answer is taken to its end (the quiet gap), so that none of it is left
            // behind for the library's scan to read.
            answer = port->exchange(ping, kFirstByteWait, kQuietGap, kAnswerCap, [](const Bytes&) { return false; });
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            return true;  // the port failed under us: the library's scan decides
        }
        const Bytes rest = without_echo(ping, answer.data);
        if (any_status(family, rest, bus_status)) return true;
        if (answer.endless) {
            answered_otherwise = true;
        } else if (rest.size() >= ping_status_size(family)) {
            return true;  // a burst at the speed of the line, as colliding answers make
        } else if (!answer.data.empty()) {
            answered_otherwise = true;
        }
    }
    if (answered_otherwise) {
        note(cat("Port ", str(device), " answers, but not as a ", family == Family::feetech ? "Feetech" : "Dynamixel",
                 " bus: not scanned"));
    }
    return !answered_otherwise;
}

// The part of a library scan result (rate -> ids) that answers when asked alone: every id must
// send back a well-formed status packet of its own within the deadline (two tries). Rates
// where no id answered are left out; an empty mapping when none did.
py::object confirmed_scan(py::handle device, Family family, py::handle result) {
    py::dict confirmed;
    std::optional<Port> port;
    try {
        port.emplace(device, 1'000'000);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        note(cat("Port ", str(device), " cannot be opened to confirm its motors: ", str(e.value())));
        return confirmed;
    }
    const auto budget_end = Clock::now() + kConfirmBudget;
    // Feetech: a one-byte read (status of 7 bytes); Dynamixel: a ping (status of 14 bytes).
    const size_t params = family == Family::feetech ? 1 : ping_status_params(family);
    const size_t answer_size = family == Family::feetech ? 7 : ping_status_size(family);
    for (py::handle item : result.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object rate_obj = pair[0], ids = pair[1];
        int rate = 0;
        if (!exact_int(rate_obj, 1, 100'000'000, &rate)) continue;
        py::list answered;
        try {
            port->set_rate(rate);
            for (py::handle id_obj : ids) {
                int id = 0;
                bool ok = false;
                if (exact_int(id_obj, 0, kMaxMotorId, &id)) {
                    const Bytes request = family == Family::feetech
                                              ? feetech_packet(static_cast<uint8_t>(id), kRead, {kFeetechIdRegister, 1})
                                              : dynamixel_packet(static_cast<uint8_t>(id), kPing);
                    auto own_status = [&](const Status& s) { return s.id == id && s.params.size() == params; };
                    const auto wait = port->transmission(request.size() + answer_size) + kConfirmWait;
                    for (int attempt = 0; attempt < 2 && !ok && Clock::now() < budget_end; ++attempt) {
                        Port::Answer answer = port->exchange(request, wait, wait, wait, [&](const Bytes& got) {
                            return any_status(family, got, own_status);
                        });
                        ok = any_status(family, answer.data, own_status);
                    }
                }
                if (ok) {
                    answered.append(id_obj);
                } else {
                    note(cat("Port ", str(device), ": motor ", ix::repr(id_obj), " reported at ", rate,
                             " baud does not answer when asked alone; left out"));
                }
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            note(cat("Port ", str(device), " failed while its motors were confirmed: ", str(e.value())));
        }
        if (py::len(answered) > 0) confirmed[rate_obj] = answered;
    }
    return confirmed;
}

}  // namespace wire

}  // namespace discovery
