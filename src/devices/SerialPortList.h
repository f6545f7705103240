// The serial ports a page can name: the terminal devices of /dev.
#pragma once

#include <string>
#include <vector>

namespace tavrel {

// The full paths of the entries of devDir whose names begin with "tty"
// (folders left out), in the order the folder lists them.  A serial port
// name the kernel made for a UART that is not there (its sysfs "type" is 0,
// unknown) is left out; when sysfs tells nothing the entry stays.  Throws
// when devDir cannot be read.
std::vector<std::string> ListSerialPorts(const std::string& devDir = "/dev",
                                         const std::string& sysClassTtyDir = "/sys/class/tty");

}  // namespace tavrel
