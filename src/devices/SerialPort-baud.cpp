// termios2 lives in the kernel's headers, which clash with the C library's
// <termios.h>: this file includes only the former.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "devices/SerialPort.h"

namespace tavrel {

void SetCustomBaudRate(int fd, int rate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0 && errno != EINTR)
        throw ESerialConfig("Could not read the port settings: " + ErrnoText(errno));
    // The speed bits form a field, once for output and once, shifted by IBSHIFT, for input. Both
    // must be cleared first: BOTHER is one value of that field, and mixed with the bits of an old
    // rate it would select another.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(rate);
    t.c_ospeed = static_cast<speed_t>(rate);
    int r;
    do {
        r = ioctl(fd, TCSETS2, &t);
    } while (r != 0 && errno == EINTR);
    if (r != 0) throw ESerialConfig("Baud rate " + std::to_string(rate) + " refused: " + ErrnoText(errno));
}

std::string GetTerminalSettings(int fd) {
    struct termios2 t {};
    // An empty result makes SaveSettings fall back to plain termios.
    if (ioctl(fd, TCGETS2, &t) != 0) return std::string();
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

void SetTerminalSettings(int fd, const std::string& settings) {
    struct termios2 t {};
    // The copy below needs exactly one structure's worth of bytes; an empty string is refused here
    // too.
    if (settings.size() != sizeof t) throw ESerialConfig("No port settings to put back");
    std::memcpy(&t, settings.data(), sizeof t);
    int r;
    do {
        r = ioctl(fd, TCSETS2, &t);
    } while (r != 0 && errno == EINTR);
    if (r != 0) throw ESerialConfig("Could not put back the port settings: " + ErrnoText(errno));
}

int GetBaudRate(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) throw ESerialConfig("Could not read the port settings: " + ErrnoText(errno));
    // Only the output speed is read; a different input speed would not show.
    return static_cast<int>(t.c_ospeed);
}

}  // namespace tavrel
