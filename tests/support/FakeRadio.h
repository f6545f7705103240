// The Bluetooth radio for tests (this machine has none): every connect
// gets one end of a fresh socketpair and the test keeps the other.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "devices/Bluetooth.h"

namespace tavrel::test {

class FakeRadio {
public:
    FakeRadio() {
        previous_ = ReplaceBTConnectorForTesting([this](const sockaddr_rc& address) {
            last_ = address;
            ++connects_;
            if (refuse_ != 0) {
                errno = refuse_;
                return -1;
            }
            int fd[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return -1;
            device_ = fd[1];
            if (OnConnect) OnConnect(device_);
            return fd[0];
        });
    }
    // Called with the device's end of each new link (on the connecting thread).
    std::function<void(int)> OnConnect;

    ~FakeRadio() {
        ReplaceBTConnectorForTesting(previous_);
        if (device_ >= 0) close(device_);
    }
    int Device() const { return device_; }
    void CloseDevice() {
        close(device_);
        device_ = -1;
    }
    const sockaddr_rc& Last() const { return last_; }
    int Connects() const { return connects_; }
    void Refuse(int error) { refuse_ = error; }

    std::string Read(size_t count) {
        std::string in;
        char buf[4096];
        while (in.size() < count) {
            const ssize_t n = read(device_, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        return in;
    }

private:
    TBTConnector previous_;
    sockaddr_rc last_{};
    int device_ = -1;
    int refuse_ = 0;
    int connects_ = 0;
};

}  // namespace tavrel::test
