// Serial ports: the tty entries of a device folder, without the names the
// kernel made for UARTs that are not there.
#include "devices/SerialPortList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/TestSupport.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(SerialPortList, TtyEntriesWithoutAbsentUarts) {
    test::TempDir dev, sys;
    for (const char* name : {"tty", "ttyS0", "ttyS1", "ttyUSB0", "ttyACM0", "null", "video0"})
        test::WriteFile(dev / name, "");
    fs::create_directory(dev / "ttyfolder");
    // ttyS0 has a 16550A (type 4) behind it, ttyS1 nothing (type 0); USB
    // serial devices have no "type".
    fs::create_directories(sys / "ttyS0");
    fs::create_directories(sys / "ttyS1");
    fs::create_directories(sys / "ttyUSB0");
    test::WriteFile(sys / "ttyS0/type", "4\n");
    test::WriteFile(sys / "ttyS1/type", "0\n");

    std::vector<std::string> ports = ListSerialPorts(dev.path(), sys.path());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{dev / "tty", dev / "ttyACM0", dev / "ttyS0", dev / "ttyUSB0"}));

    EXPECT_THROW(ListSerialPorts(dev / "missing", sys.path()), std::exception);
}

TEST(SerialPortList, ThisMachinesDevices) {
    const std::vector<std::string> ports = ListSerialPorts();
    for (const std::string& port : ports) {
        EXPECT_EQ(port.rfind("/dev/tty", 0), 0u) << port;
        EXPECT_TRUE(fs::exists(port)) << port;
        int type = -1;
        std::ifstream("/sys/class/tty/" + port.substr(5) + "/type") >> type;
        EXPECT_NE(type, 0) << port << " has no UART behind it";
    }
    if (fs::exists("/dev/tty")) {
        EXPECT_NE(std::find(ports.begin(), ports.end(), "/dev/tty"), ports.end());
    }
}

}  // namespace
}  // namespace tavrel
