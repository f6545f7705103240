// A real browser opens the secure WebSocket from a page it loaded over HTTP
// on loopback, trusting the service's authority as the certificate
// reinstallation put it into its NSS database; a certificate for another
// site signed with that authority's key is refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "security/BrowserCertInstall.h"
#include "security/Certificates.h"
#include "server/ServerTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ScopedConfigHome.h"

using namespace tavrel;
using namespace tavrel::test;
using namespace std::chrono_literals;

namespace {

// Serves one page at "/", records the paths of "/report/..." requests and
// holds "/wait" back until ready() holds (20 s at most): an image there keeps
// the page's load event, and so the browser's DOM dump, behind what the page
// reports.  404 for anything else.  Each request on its own thread, so that
// reports arrive while "/wait" is held.
class PageServer {
public:
    // The socket is bound with port 0, so the system picks the port and getsockname reads it back.
    // It listens before the thread starts, so Port() is valid and a browser can connect as soon as
    // the constructor returns.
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
        // Started in the body, not the initializer list: Serve() uses requests_, stop_ and lock_,
        // which are declared after thread_ and would not be constructed yet.
        thread_ = std::thread([this] { Serve(); });
    }
    // The serving thread must end first, because it appends to requests_ while it runs. Joining
    // the requests can last as long as a held "/wait", up to 20 s.
    ~PageServer() {
        stop_ = true;
        thread_.join();
        for (std::thread& t : requests_) t.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }
    std::vector<std::string> Reports() {
        std::lock_guard<std::mutex> lk(lock_);
        return reports_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            // The 50 ms limit bounds how long a set stop_ goes unnoticed; accept4 alone would
            // block until the next connection.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) requests_.emplace_back([this, c] { Answer(c); });
        }
    }
    // Reads up to the blank line that ends the request head. A peer that closes or stays silent
    // for 2 s ends the reading too, and whatever came by then is answered, an empty request with
    // 404.
    void Answer(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 2000) <= 0) break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, n);
        }
        // Waits without holding lock_: ready_ itself calls Reports(), and the reports it waits for
        // are stored under that lock by other threads.
        if (req.rfind("GET /wait ", 0) == 0) {
            EXPECT_TRUE(WaitUntil(ready_, 20s)) << "the page's wait was never over";
        }
        if (req.rfind("GET /report/", 0) == 0) {
            std::lock_guard<std::mutex> lk(lock_);
            // "GET /report/" is 12 characters long. For "GET /report/localhost=CONNECTED HTTP/1.1"
            // the next space is at 31, so 19 characters from 12 on are kept:
            // "localhost=CONNECTED".
            reports_.push_back(req.substr(12, req.find(' ', 12) - 12));
        }
        // "/wait" gets the 404 as well; a failed image lets the load event fire just as a loaded
        // one does.
        std::string resp = req.rfind("GET / ", 0) == 0
                               ? "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                     std::to_string(html_.size()) + "\r\n\r\n" + html_
                               : std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        close(c);
    }

    std::string html_;
    std::function<bool()> ready_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> requests_;  // only the serving thread adds
    std::atomic<bool> stop_{false};
    // Guards reports_, which request threads write and the test thread reads.
    std::mutex lock_;
    std::vector<std::string> reports_;
};

// The inherited HOME is dropped before the new one is added, so the child does not see two entries
// with the same name.
std::vector<std::string> EnvWithHome(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home);
    return env;
}

ProcessResult Tool(const std::vector<std::string>& argv) {
    ProcessOptions search;
    search.searchPath = true;
    return RunProcess(argv, search);
}

}  // namespace

TEST(ServerChromium, PageInHeadlessChromiumTrustsTheInstalledAuthorityForTheServerOnly) {
    ScopedConfigHome home("tavrel-chromium");
    TempDir vault("tavrel-chromium-vault");
    // Resets the global certificate settings even when an ASSERT leaves the test early. Declared
    // after the vault directory, so it runs before that directory object is destroyed.
    struct Restore {
        ~Restore() { CertEnvironment() = TCertEnvironment{}; }
    } restore;
    CertEnvironment().VaultDir = vault.path();
    CertEnvironment().IsAdmin = [] { return true; };
    WriteFile(GetExtraNamesPath(), "printer.lan\n");
    const std::string nssdb = home.Home() + "/.pki/nssdb";
    std::filesystem::create_directories(nssdb);
    // The database has to exist before the reinstallation, whose report must then name exactly
    // this one.
    ASSERT_EQ(Tool({"certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"}).exitCode, 0);
    const TCertInstallReport installed = ReinstallCertificates();
    ASSERT_EQ(installed.Installed, std::vector<std::string>{"sql:" + nssdb}) << installed.FailureText();

    const TCertStorage serverStorage = MakeServerStorage(getCertificateStorage());
    TestServerOptions options;
    options.cert = serverStorage.Entry(0).Cert();
    options.key = serverStorage.Entry(0).Key();
    TestServer srv(options);

    // Whoever reads the vault takes the key out of it, as any local user can,
    // and signs certificates of their own: one for a name the authority
    // permits (the extra name) and one for a site it does not.
    const std::string dir = home.Home();
    // With -nodes the key is written without a passphrase, so the signing step below needs no
    // prompt.
    ASSERT_EQ(Tool({"openssl", "pkcs12", "-in", vault / "vault.db", "-nocerts", "-nodes", "-passin",
                    "pass:" + GetVaultPassword(), "-out", dir + "/ca.key"})
                  .exitCode,
              0);
    ASSERT_EQ(Tool({"openssl", "x509", "-inform", "DER", "-in", GetCACopyPath(), "-out", dir + "/ca.pem"}).exitCode, 0);
    std::vector<std::unique_ptr<ChildProcess>> sites;
    std::map<std::string, uint16_t> sitePorts;
    // Both certificates are made the same way with the same authority key. They differ in the
    // name, so a different outcome in the browser comes from the name.
    for (const std::string name : {"printer.lan", "intercept.example"}) {
        const std::string base = dir + "/" + name;
        // Chromium matches the host against subjectAltName and ignores the common name.
        WriteFile(base + ".ext",
                  "subjectAltName=DNS:" + name + "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
        ASSERT_EQ(Tool({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out",
                        base + ".csr", "-subj", "/CN=" + name})
                      .exitCode,
                  0);
        ASSERT_EQ(Tool({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                        dir + "/ca.key", "-set_serial", "4242", "-days", "30", "-extfile", base + ".ext", "-out",
                        base + ".pem"})
                      .exitCode,
                  0);
        sitePorts[name] = FreePort();
        sites.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(sitePorts[name]), "-cert",
            base + ".pem", "-key", base + ".key", "-www"}));
        // A site that is not listening yet would make the page report ERROR too, and
        // intercept.example would then pass without its certificate ever being checked.
        ASSERT_TRUE(sites.back()->WaitForOutput("ACCEPT", 10s)) << sites.back()->Stderr();
    }

    // False until a connection has a handler and that handler has received a text.
    auto pageSpoke = [&] {
        auto h = srv.LastHandler();
        if (!h) return false;
        std::lock_guard<std::mutex> lk(h->lock);
        return !h->texts.empty();
    };
    // The ready callback needs the page server it is passed to, so it goes through this pointer
    // and answers false while it is null. Declared before the page server, it outlives the threads
    // that read it.
    std::atomic<PageServer*> pagePtr{nullptr};  // read by the page server's threads
    // Each host reports its outcome by request and in the title, whose keys are sorted so that the
    // order of arrival does not matter. With no-cors a fetch resolves without cross-origin
    // headers, so ERROR means the connection itself failed.
    PageServer page(
        "<html><body>WAITING<script>\n"
        "const seen = {};\n"
        "function report(what, how) {\n"
        "  seen[what] = how; fetch('/report/' + what + '=' + how);\n"
        "  document.title = Object.keys(seen).sort().map(k => k + '=' + seen[k]).join(' ');\n"
        "}\n"
        "for (const host of ['localhost', '127.0.0.1']) {\n"
        "  const ws = new WebSocket('wss://' + host + ':" +
            std::to_string(srv.Port()) +
            "/');\n"
            "  ws.onmessage = (e) => { const m = JSON.parse(e.data);\n"
            "    if (m.connection === 'CONNECTED') { ws.send('page saw CONNECTED'); report(host, m.connection); } };\n"
            "  ws.onerror = () => report(host, 'ERROR');\n"
            "}\n"
            "for (const [host, port] of [['printer.lan', " +
            std::to_string(sitePorts["printer.lan"]) + "], ['intercept.example', " +
            std::to_string(sitePorts["intercept.example"]) +
            "]])\n"
            "  fetch('https://' + host + ':' + port + '/', {mode: 'no-cors'})\n"
            "    .then(() => report(host, 'LOADED'), () => report(host, 'ERROR'));\n"
            "</script><img src='/wait'></body></html>",
        [&] {
            PageServer* served = pagePtr.load();
            // Four reports: two WebSocket hosts and two HTTPS sites. The text sent over the
            // WebSocket travels separately from the reports, so pageSpoke() is required as well.
            return pageSpoke() && served && served->Reports().size() >= 4;
        });
    pagePtr = &page;

    std::filesystem::create_directories(dir + "/profile");
    ProcessOptions o;
    o.searchPath = true;
    // Chromium looks for its NSS database under HOME, so this leads it to the one filled above.
    o.env = EnvWithHome(dir);
    // The resolver rules send both site names to loopback, while certificates are still checked
    // against the name in the URL. The timeout ends a browser that hangs, well after the 20 s
    // limit of "/wait".
    ProcessResult r = RunProcess({"timeout", "90", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                  "--disable-background-networking", "--no-first-run", "--disable-component-update",
                                  "--disable-sync", "--log-level=3", "--user-data-dir=" + dir + "/profile",
                                  "--host-resolver-rules=MAP printer.lan 127.0.0.1, MAP intercept.example 127.0.0.1",
                                  "--dump-dom", "http://127.0.0.1:" + std::to_string(page.Port()) + "/"},
                                 o);
    EXPECT_NE(r.output.find("<title>127.0.0.1=CONNECTED intercept.example=ERROR localhost=CONNECTED "
                            "printer.lan=LOADED</title>"),
              std::string::npos)
        << r.output;
    auto h = srv.LastHandler();
    ASSERT_TRUE(h) << "the page's connection was never accepted";
    // Declared after the server, so the lock is released before the server is destroyed.
    std::lock_guard<std::mutex> lk(h->lock);
    ASSERT_FALSE(h->texts.empty());
    EXPECT_EQ(h->texts[0], "page saw CONNECTED");
    EXPECT_EQ(srv.Origins().at(0), "http://127.0.0.1:" + std::to_string(page.Port()));
}
