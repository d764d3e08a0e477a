/*
 * Wraps one serial device descriptor, opened raw and non-blocking, and builds deadline-bounded
 * reads and writes on it with poll. open configures the terminal, stores the descriptor, applies
 * the remembered baud rate through the platform set_line_rate and flushes both directions; any
 * failure on the way closes the descriptor and throws BusError. set_baudrate only records the rate
 * while the port is closed, and applies it at once while it is open. write_all and read_some retry
 * after EAGAIN or EINTR and wait in poll no longer than the time left before the caller's
 * deadline.
 */
#include "serial_port.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace lr {

namespace {

std::string os_error(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Turns the time left into a poll timeout: 0 once the deadline has passed, otherwise whole
// milliseconds rounded up (2.3 ms left gives 3), capped at 60000 so that a far deadline is waited
// for in one-minute polls that the callers' loops repeat.
int remaining_ms(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Round up so that a wait never ends before the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

SerialPort::SerialPort(std::string device) : device_(std::move(device)) {}

SerialPort::~SerialPort() { close(); }

void SerialPort::require_open(const char* what) const {
    if (fd_ < 0) throw BusError(std::string("cannot ") + what + ": serial port " + device_ + " is not open");
}

void SerialPort::open() {
    if (fd_ >= 0) return;
    // O_NONBLOCK makes read and write return EAGAIN instead of blocking, so every wait goes
    // through poll with a deadline; O_NOCTTY keeps the device from becoming the process's
    // controlling terminal.
    int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw BusError(os_error("could not open serial port " + device_, errno));
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        int err = errno;
        ::close(fd);
        throw BusError(os_error(device_ + " is not a serial device", err));
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN and VTIME both 0, a read returns at once with whatever bytes are there, or none.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        int err = errno;
        ::close(fd);
        throw BusError(os_error("could not configure serial port " + device_, err));
    }
#ifdef TIOCEXCL
    ::ioctl(fd, TIOCEXCL);  // keep other programs off the bus while it is ours
#endif
    request_low_latency(fd);
    // fd_ must be set before apply_baudrate, which reads it; if the rate is refused, close()
    // releases the descriptor and the port stays closed.
    fd_ = fd;
    try {
        apply_baudrate();
    } catch (...) {
        close();
        throw;
    }
    ::tcflush(fd_, TCIOFLUSH);
}

void SerialPort::close() noexcept {
    if (fd_ < 0) return;
#ifdef TIOCNXCL
    ::ioctl(fd_, TIOCNXCL);
#endif
    ::close(fd_);
    fd_ = -1;
}

void SerialPort::set_baudrate(int baud) {
    if (baud <= 0) throw std::invalid_argument("baud rate must be positive, got " + std::to_string(baud));
    // The old rate is restored if applying the new one throws, so baud_ keeps matching what the
    // open device was last set to.
    int previous = baud_;
    baud_ = baud;
    if (fd_ >= 0) {
        try {
            apply_baudrate();
        } catch (...) {
            baud_ = previous;
            throw;
        }
    }
}

void SerialPort::apply_baudrate() {
    if (set_line_rate(fd_, baud_) != 0)
        throw BusError(os_error("could not set " + device_ + " to " + std::to_string(baud_) + " baud", errno));
}

void SerialPort::discard_input() {
    require_open("discard input");
    ::tcflush(fd_, TCIFLUSH);
    // A pseudo-terminal may still hand over bytes that were in flight; drain them too.
    uint8_t sink[256];
    // The descriptor is non-blocking, so this loop ends as soon as read finds nothing and returns
    // -1 with EAGAIN.
    while (::read(fd_, sink, sizeof sink) > 0) {
    }
}

void SerialPort::write_all(const uint8_t* data, size_t n, Clock::time_point deadline) {
    require_open("write");
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd_, data + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        // A zero-byte write, EAGAIN or EINTR is not an error: the loop waits for the device to
        // take more bytes and then writes again.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw BusError(os_error("write to " + device_ + " failed", errno));
        pollfd p{fd_, POLLOUT, 0};
        int ms = remaining_ms(deadline);
        if (ms == 0) throw BusTimeout("write to " + device_ + " timed out");
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno != EINTR) throw BusError(os_error("waiting to write to " + device_ + " failed", errno));
        // poll reports POLLERR, POLLHUP or POLLNVAL whether or not they were asked for, and these
        // mean the device is gone.
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            throw BusError("serial device " + device_ + " was disconnected");
    }
}

size_t SerialPort::read_some(uint8_t* buf, size_t n, Clock::time_point deadline) {
    require_open("read");
    for (;;) {
        // Bytes already waiting are read before the deadline is checked, so data that has arrived
        // is returned even after the deadline has passed.
        ssize_t r = ::read(fd_, buf, n);
        if (r > 0) return static_cast<size_t>(r);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // EIO is what a read gives once a USB serial adapter has been unplugged.
            if (errno == EIO) throw BusError("serial device " + device_ + " was disconnected");
            throw BusError(os_error("read from " + device_ + " failed", errno));
        }
        int ms = remaining_ms(deadline);
        if (ms == 0) return 0;
        pollfd p{fd_, POLLIN, 0};
        int pr = ::poll(&p, 1, ms);
        if (pr < 0 && errno != EINTR) throw BusError(os_error("waiting to read from " + device_ + " failed", errno));
        // Error flags count as a disconnect only when no POLLIN comes with them, so bytes still
        // queued are read first.
        if (pr > 0 && !(p.revents & POLLIN) && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            throw BusError("serial device " + device_ + " was disconnected");
        // A poll can end with nothing while time is still left, when the wait was capped at 60000
        // ms; the loop then polls again.
        if (pr == 0 && Clock::now() >= deadline) return 0;
    }
}

Clock::duration SerialPort::byte_time() const {
    // Ten bit times per byte: at the default 1000000 baud this is 10 µs, at 115200 about 86.8 µs.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / baud_));
}

}  // namespace lr
