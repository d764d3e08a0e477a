// A serial device opened in raw mode, with reads and writes bounded by deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace lr {

using Clock = std::chrono::steady_clock;

// Any failure of the serial link or of a bus exchange (no reply, a garbled reply, a closed
// device). Exposed to Python as lerobot.motors.BusError, a ConnectionError.
class BusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No reply (or no complete reply) before the deadline. Exposed as BusTimeoutError.
class BusTimeout : public BusError {
public:
    using BusError::BusError;
};

class SerialPort {
public:
    explicit SerialPort(std::string device);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& device() const { return device_; }
    bool is_open() const { return fd_ >= 0; }
    int baudrate() const { return baud_; }

    // Opens the device in raw 8N1 mode at the current baud rate (1 Mbps when none was set).
    void open();
    // Closes the device; closing a closed port does nothing.
    void close() noexcept;
    // Sets the line rate; remembered and applied at the next open when the port is closed.
    void set_baudrate(int baud);
    // Drops every byte received and not read yet.
    void discard_input();
    // Writes all bytes or throws (BusTimeout when the device does not take them in time).
    void write_all(const uint8_t* data, size_t n, Clock::time_point deadline);
    // Reads what is available, waiting until the deadline for at least one byte; returns 0 when
    // nothing arrived in time.
    size_t read_some(uint8_t* buf, size_t n, Clock::time_point deadline);
    // Transmission time of one byte (start bit, 8 data bits, stop bit) at the current rate.
    Clock::duration byte_time() const;

    // Serialises whole exchanges (instruction and replies) on this port.
    std::recursive_mutex& exchange_mutex() { return exchange_mutex_; }

private:
    void apply_baudrate();
    void require_open(const char* what) const;

    std::string device_;
    int fd_ = -1;
    int baud_ = 1000000;
    std::recursive_mutex exchange_mutex_;
};

// Platform part (serial_linux.cpp): arbitrary line rates and the rate a terminal is set to.
int set_line_rate(int fd, int baud);      // 0 or -1 with errno
int get_line_rate(int fd);                // the output rate, or -1 with errno
void request_low_latency(int fd) noexcept;  // best effort, for USB serial adapters

}  // namespace lr
