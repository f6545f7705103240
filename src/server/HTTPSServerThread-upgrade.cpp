// A page's set-up within the set-up time: the TLS handshake (its calls in
// -transport.cpp), the HTTP upgrade request, then the exchange (-frames.cpp).
#include "server/detail/HTTPSServerThread.h"

#include <fcntl.h>
#include <poll.h>

#include <openssl/err.h>

#include <algorithm>
#include <chrono>

#include "core/Limits.h"
#include "server/UpgradeRequest.h"
#include "server/detail/ServerShared.h"

namespace tavrel::server {

bool THTTPSServerThread::ReadRequest(std::string& leftover) {
    using Outcome = TUpgradeRequest::Outcome;
    std::string acc;
    char buf[16384];
    while (!terminated_ && !SetUpExpired()) {
        size_t got = 0;
        Io r = ReadSome(buf, sizeof buf, got);
        if (r == Io::Closed) return false;
        if (r == Io::WouldBlock) {
            Wait(sslWantsWrite_ ? POLLOUT : POLLIN, SetUpWaitMs());
            sslWantsWrite_ = false;
            continue;
        }
        acc.append(buf, got);
        const TUpgradeRequest req = ParseUpgradeRequest(acc);
        switch (req.outcome) {
            case Outcome::NeedMore:
                continue;
            case Outcome::Malformed:
            case Outcome::NoOrigin:
                return false;  // no answer at all, not even HTTP
            case Outcome::TooLarge:
                shared_->Log("Upgrade request refused: its headers exceed " +
                             std::to_string(limits::kMaxRequestHeaderBytes) + " bytes (431)");
                WriteAll(UpgradeAnswer(req));
                return false;
            case Outcome::NotUpgrade:
            case Outcome::WrongVersion:
                WriteAll(UpgradeAnswer(req));
                return false;
            case Outcome::Upgrade:
                break;
        }
        requestPath_ = req.path;
        origin_ = req.origin;
        if (!WriteAll(UpgradeAnswer(req))) return false;
        leftover = acc.substr(req.consumed);
        return true;
    }
    return false;
}

bool THTTPSServerThread::SetUpExpired() {
    if (std::chrono::steady_clock::now() < setUpDeadline_) return false;
    setUpTimedOut_ = true;
    return true;
}

int THTTPSServerThread::SetUpWaitMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(setUpDeadline_ -
                                                                            std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 100));
}

void THTTPSServerThread::RunWebSocket() {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    setUpDeadline_ = std::chrono::steady_clock::now() + shared_->setUpLimit;
    bool ok = true;
    if (tls_) ok = shared_->sslCtx && Handshake();
    if (ok && ReadRequest(leftover_)) Exchange();
    if (ssl_ && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        FlushTls();  // the close alert, if the page takes it now
        FlushTlsLog();
    }
    // Only this thread closes fd_; a forced close merely shuts it down.  A
    // peer that let its set-up time pass, or stopped reading a handler's
    // replies, gets no further minute of draining.
    OrderlyShutdown(fd_, terminated_, setUpTimedOut_ || stalled_ ? std::chrono::milliseconds(0) : kOrderlyDrainLimit);
}

}  // namespace tavrel::server
