// The server's TLS settings as openssl s_client meets them.
#include <gtest/gtest.h>

#include <regex>

#include "server/ServerTestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
using namespace tavrel::server;

namespace {

struct Handshake {
    bool ok = false;
    std::string output;
};

// Runs one client handshake against the loopback server and reports whether it succeeded. The
// given arguments go behind the fixed ones, so a caller adds only the version and cipher flags.
Handshake SClient(int port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"openssl", "s_client", "-verify_quiet", "-connect",
                                     "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.searchPath = true;
    // Every handshake ends within the server's own set-up limit; a client
    // that is still waiting long after it shows what it waited for.
    o.timeLimit = std::chrono::seconds(60);
    ProcessResult p = RunProcess(argv, o);
    Handshake h;
    h.output = p.output;
    // A zero exit code alone is not taken as proof: the output must also name a cipher. "Cipher is
    // (NONE)" contains the text "Cipher is " as well, so it has to be ruled out separately, or a
    // handshake without a cipher would count as a success.
    h.ok = p.exitCode == 0 && p.output.find("Cipher is (NONE)") == std::string::npos &&
           p.output.find("Cipher is ") != std::string::npos;
    return h;
}

// Old versions need the client's own security level lowered too.
const std::vector<std::string> kOld = {"-cipher", "DEFAULT@SECLEVEL=0"};

// Takes a by value, so the version flag stays first and the shared kOld list is only read.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// The versions are passed in when a server is built, so each case gets its own TestServer, and its
// probes run against it one after another. The last case leaves a gap in the set: with kTLS1 |
// kTLS12, TLS 1.1 must fail although its neighbours on both sides succeed.
TEST(ServerTls, VersionSetDecidesWhichHandshakesSucceed) {
    struct Probe {
        std::vector<std::string> args;
        bool ok;
    };
    struct Case {
        const char* name;
        TSslTlsVersions versions;
        std::vector<Probe> probes;
    } cases[] = {
        {"default: TLS 1.2 and 1.3", 0, {{{"-tls1_2"}, true}, {{"-tls1_3"}, true}, {With({"-tls1_1"}, kOld), false}}},
        {"TLS 1.2 only", kTLS12, {{{"-tls1_2"}, true}, {{"-tls1_3"}, false}}},
        {"TLS 1.3 only", kTLS13, {{{"-tls1_3"}, true}, {{"-tls1_2"}, false}}},
        {"TLS 1.0 and 1.2, not 1.1",
         kTLS1 | kTLS12,
         {{With({"-tls1"}, kOld), true}, {With({"-tls1_1"}, kOld), false}, {{"-tls1_2"}, true}, {{"-tls1_3"}, false}}},
    };
    for (const Case& c : cases) {
        TestServerOptions o;
        o.versions = c.versions;
        TestServer srv(o);
        for (const Probe& p : c.probes) {
            // The first argument is the version flag in each probe, also in those built by With,
            // so a failure names the case and the version.
            SCOPED_TRACE(std::string(c.name) + " / " + p.args[0]);
            Handshake h = SClient(srv.Port(), p.args);
            EXPECT_EQ(h.ok, p.ok) << h.output;
        }
    }
}

// The server takes TLS 1.3 only and the client offers TLS 1.2 only, so there is no version in
// common and the server itself sends the alert.
TEST(ServerTls, RefusedHandshakeIsLoggedWithTheAlert) {
    TestServerOptions o;
    o.versions = kTLS13;
    TestServer srv(o);
    EXPECT_FALSE(SClient(srv.Port(), {"-tls1_2"}).ok);
    // The line may reach the log after the client has ended, hence the wait. It is an ASSERT
    // because Logs()[0] below needs at least one entry.
    ASSERT_TRUE(srv.WaitFor([&] { return !srv.Logs().empty(); }, std::chrono::seconds(5)));
    // protocol_version (70), sent by us.
    std::regex line(
        R"(\[\d\d:\d\d:\d\d\.\d\d\d\] SSL Error - Code: 70, Fatal: true, Remote: false, WSActive: false, Status: 0, PendingCount: 0)");
    EXPECT_TRUE(std::regex_match(srv.Logs()[0], line)) << srv.Logs()[0];
}

// The setting mixes upper and lower case and separates its names with a comma and a blank. Each
// probe offers a single suite for its version, so the handshake succeeds only if the server has
// enabled that very suite; TLS 1.2 suites go through -cipher, TLS 1.3 ones through -ciphersuites.
TEST(ServerTls, CipherSuiteTextEnablesExactlyTheNamedSuites) {
    TestServerOptions o;
    o.cipherSuites = "ECDHE_RSA_AES128_GCM_SHA256, aes256_gcm_sha384";
    TestServer srv(o);
    struct Probe {
        std::vector<std::string> args;
        bool ok;
    } probes[] = {
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, false},
        {{"-tls1_2", "-cipher", "AES128-SHA"}, false},
        {{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, true},
        {{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, false},
        {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, false},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.args[2]);
        Handshake h = SClient(srv.Port(), p.args);
        EXPECT_EQ(h.ok, p.ok) << h.output;
    }
}

TEST(ServerTls, SessionsAreNeverResumed) {
    TestServer srv;
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        // With -reconnect, s_client connects once and then five more times, offering the session
        // it got before. It reports each connection as "New, " or "Reused, ".
        Handshake h = SClient(srv.Port(), {version, "-reconnect"});
        size_t fresh = 0;
        // Searching on from at + 1 steps past the match just counted; six full handshakes give
        // fresh = 6.
        for (size_t at = h.output.find("New, "); at != std::string::npos; at = h.output.find("New, ", at + 1)) ++fresh;
        EXPECT_GE(fresh, 6u) << "the first handshake and five reconnections, each a full one\n" << h.output;
        EXPECT_EQ(h.output.find("Reused, "), std::string::npos) << h.output;
    }
}

// Browsers drop page connections without a TLS close: an ordinary end, not
// an error line in the log.
TEST(ServerTls, ConnectionDroppedWithoutATlsCloseIsNoError) {
    TestServer srv;
    // The request line is sent without the blank line that ends a head, so the server is still
    // waiting for more when the socket goes away.
    const char* script = R"PY(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
t.sendall(b"GET / HTTP/1.1\r\n")
t.close()  # no close_notify
print("dropped")
)PY";
    ProcessResult p = RunProcess({"/usr/bin/python3", "-c", script, std::to_string(srv.Port())});
    // Only a client that got through the handshake and the send prints this; without the check, an
    // empty log could just mean that nothing had connected.
    ASSERT_EQ(p.output, "dropped\n");
    // The log is read only once the server counts no clients, so that the end of the connection
    // has been dealt with by then.
    ASSERT_TRUE(srv.WaitFor([&] { return srv.server->ClientCount() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(srv.Logs(), std::vector<std::string>{});
}
