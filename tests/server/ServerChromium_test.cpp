// A real browser opens the secure WebSocket from a page it loaded over HTTP
// on loopback, trusting our test authority through its NSS database.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "server/ServerTestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
using namespace std::chrono_literals;

namespace {

// Serves one page at "/" and holds "/wait" back until ready() holds (20 s at
// most): an image there keeps the page's load event, and so the browser's
// DOM dump, behind the WebSocket exchange.  404 for anything else.
class PageServer {
public:
    PageServer(std::string html, std::function<bool()> ready) : html_(std::move(html)), ready_(std::move(ready)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PageServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    void Serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0) break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, n);
            }
            if (req.rfind("GET /wait ", 0) == 0) {
                EXPECT_TRUE(WaitUntil(ready_, 20s)) << "the page's wait was never over";
            }
            std::string resp = req.rfind("GET / ", 0) == 0
                                   ? "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                         std::to_string(html_.size()) + "\r\n\r\n" + html_
                                   : std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string html_;
    std::function<bool()> ready_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

std::vector<std::string> EnvWithHome(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home);
    return env;
}

}  // namespace

TEST(ServerChromium, PageInHeadlessChromiumSeesConnected) {
    TestServer srv;
    TempDir home("tavrel-chromium");
    const std::string nssdb = home / ".pki/nssdb";
    std::filesystem::create_directories(nssdb);
    WriteFile(home / "ca.pem", Certificates().caPem);
    ProcessOptions search;
    search.searchPath = true;
    ASSERT_EQ(RunProcess({"certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"}, search).exitCode, 0);
    ASSERT_EQ(RunProcess({"certutil", "-A", "-d", "sql:" + nssdb, "-n", "Tavrel Test Authority", "-t", "C,,", "-i",
                          home / "ca.pem"},
                         search)
                  .exitCode,
              0);

    auto pageSpoke = [&] {
        auto h = srv.LastHandler();
        if (!h) return false;
        std::lock_guard<std::mutex> lk(h->lock);
        return !h->texts.empty();
    };
    PageServer page(
        "<html><body>WAITING<script>\n"
        "const ws = new WebSocket('wss://localhost:" +
        std::to_string(srv.Port()) +
        "/');\n"
        "ws.onmessage = (e) => { const m = JSON.parse(e.data);\n"
        "  if (m.connection === 'CONNECTED') { document.title = 'PAGE-SAW-' + m.connection; ws.send('page saw CONNECTED'); }\n"
        "};\n"
        "ws.onerror = () => { document.title = 'SOCKET-ERROR'; };\n"
        "</script><img src='/wait'></body></html>",
        pageSpoke);

    std::filesystem::create_directories(home / "profile");
    ProcessOptions o;
    o.searchPath = true;
    o.env = EnvWithHome(home.path());
    ProcessResult r = RunProcess({"timeout", "90", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                  "--disable-background-networking", "--no-first-run", "--disable-component-update",
                                  "--disable-sync", "--log-level=3", "--user-data-dir=" + home / "profile",
                                  "--dump-dom",
                                  "http://127.0.0.1:" + std::to_string(page.Port()) + "/"},
                                 o);
    EXPECT_NE(r.output.find("<title>PAGE-SAW-CONNECTED</title>"), std::string::npos) << r.output;
    auto h = srv.LastHandler();
    ASSERT_TRUE(h) << "the page's connection was never accepted";
    EXPECT_TRUE(srv.WaitFor(
        [&] {
            std::lock_guard<std::mutex> lk(h->lock);
            return !h->texts.empty();
        },
        10s));
    std::lock_guard<std::mutex> lk(h->lock);
    ASSERT_FALSE(h->texts.empty());
    EXPECT_EQ(h->texts[0], "page saw CONNECTED");
    EXPECT_EQ(srv.Origins().at(0), "http://127.0.0.1:" + std::to_string(page.Port()));
}
