// A linked pair of pseudo-terminals from socat: bytes written to one end
// come out of the other.  The links exist once socat reports its transfer
// loop; the pair ends with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace tavrel::test {

class SocatPty {
public:
    // Links dir/name + "A" and dir/name + "B".
    explicit SocatPty(const std::string& dir, const std::string& name = "tty")
        : a_(dir + "/" + name + "A"), b_(dir + "/" + name + "B") {}
    void Start() {
        socat_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/socat", "-d", "-d", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
        if (!socat_->WaitForOutput("starting data transfer loop", std::chrono::seconds(10)))
            throw std::runtime_error("socat did not start: " + socat_->Stderr());
    }
    void Stop() { socat_.reset(); }
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }

private:
    std::string a_, b_;
    std::unique_ptr<ChildProcess> socat_;
};

// One end opened by the test itself (raw, non-blocking).
class PtyEnd {
public:
    explicit PtyEnd(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~PtyEnd() { close(fd_); }
    PtyEnd(const PtyEnd&) = delete;
    PtyEnd& operator=(const PtyEnd&) = delete;
    int Fd() const { return fd_; }
    void Write(const std::string& bytes) {
        if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short write");
    }
    // Reads until count bytes have come or the time is up.
    std::string Read(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

}  // namespace tavrel::test
