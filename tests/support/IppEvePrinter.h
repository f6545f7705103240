// ippeveprinter (cups-ipp-utils): a real IPP Everywhere printer on a loopback
// port, for the tests that forward IPP messages.  Its DNS-SD client needs a
// system bus to talk to; it gets a private one, so no machine service is
// touched.  Both programs end with this object.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

namespace tavrel::test {

class IppEvePrinter {
public:
    IppEvePrinter() : port_(FreeLoopbackPort()) {
        const std::string socket = dir_ / "bus";
        bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                                       "--address=unix:path=" + socket});
        if (!WaitUntil([&] { return std::filesystem::exists(socket) || !bus_->Running(); }, std::chrono::seconds(10)) ||
            !std::filesystem::exists(socket))
            throw std::runtime_error("the private bus did not start: " + bus_->Stderr());
        std::filesystem::create_directories(dir_ / "spool");
        // "-n localhost": listeners on 127.0.0.1 and ::1 (a numeric name has
        // no IPv6 form and the printer would not start).
        printer_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/ippeveprinter", "-p", std::to_string(port_), "-n", "localhost", "-r",
                                     "off", "-d", dir_ / "spool", "-M", "Tavrel Test Works", "-m", "Forward Test",
                                     "Tavrel IPP Test"},
            std::map<std::string, std::optional<std::string>>{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket}});
        if (!WaitForLoopbackPort(port_, 10000))
            throw std::runtime_error("ippeveprinter did not start: " + printer_->Stderr());
    }

    int Port() const { return port_; }
    // The printer's URI as a page names it.
    std::string Uri() const { return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print"; }

private:
    TempDir dir_{"tavrel-ippeve"};
    int port_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> printer_;
};

}  // namespace tavrel::test
