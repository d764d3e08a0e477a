// Line-rate handling. On Linux the termios2 interface sets any rate (servo buses use rates such
// as 250000 and 128000 that have no B-constant). It lives in its own file because the kernel's
// termios2 headers cannot be combined with <termios.h>.
#include "serial_port.hpp"

#include <cerrno>

#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace lr {

int set_line_rate(int fd, int baud) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~(CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER << IBSHIFT;
    t.c_ispeed = static_cast<speed_t>(baud);
    t.c_ospeed = static_cast<speed_t>(baud);
    return ioctl(fd, TCSETS2, &t);
}

int get_line_rate(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<int>(t.c_ospeed);
}

void request_low_latency(int fd) noexcept {
    // USB serial adapters buffer replies for up to 16 ms by default; ask for prompt delivery.
    struct serial_struct ss {};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
}

}  // namespace lr

#else
#include <termios.h>

namespace lr {

namespace {
struct Rate {
    int baud;
    speed_t code;
};
const Rate kRates[] = {
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
#ifdef B230400
    {230400, B230400},
#endif
};
}  // namespace

int set_line_rate(int fd, int baud) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return -1;
    for (const Rate& r : kRates) {
        if (r.baud == baud) {
            cfsetispeed(&tio, r.code);
            cfsetospeed(&tio, r.code);
            return tcsetattr(fd, TCSANOW, &tio);
        }
    }
    // Where the speed codes are the rates themselves (BSD, macOS), pass the rate through.
    if (cfsetispeed(&tio, static_cast<speed_t>(baud)) == 0 && cfsetospeed(&tio, static_cast<speed_t>(baud)) == 0)
        return tcsetattr(fd, TCSANOW, &tio);
    errno = EINVAL;
    return -1;
}

int get_line_rate(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return -1;
    speed_t code = cfgetospeed(&tio);
    for (const Rate& r : kRates)
        if (r.code == code) return r.baud;
    return static_cast<int>(code);
}

void request_low_latency(int) noexcept {}

}  // namespace lr
#endif
