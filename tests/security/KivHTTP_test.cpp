/*
 * Drives an HTTP client against small servers started for the test and judges it by four things:
 * the returned status, the body collected in a sink, the client's error text and its log file. GET
 * is tried with the system resolver first and then with the program's own one, while POST gets a
 * second attempt just when nothing was sent. Resolver and proxy choices are process-wide settings,
 * so tests change them between requests and the fixture sets up a new config for each test. A
 * status of 0 stands for a request that ended without a usable answer. The free helpers for TLS
 * version lists, IPP addresses and header text are checked with tables and need no server.
 */
#include "security/KivHTTP.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "core/ConfigManager.h"
#include "core/Process.h"
#include "server/TlsSettings.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::test;

namespace {

// GoogleTest builds a new fixture object for each test, so directory, config file, log and server
// are not shared between tests.
class HttpClientTest : public ::testing::Test {
protected:
    // Settings live behind free functions rather than in the client, so a fresh config is opened
    // here before each test body. Without it, a proxy set by one test could steer the requests of
    // the next.
    void SetUp() override {
        OpenConfigAt(dir / "settings.config");
        SetOwnResolverServers("");
    }
    // Reads the file while the logger may still be open, so entries have to be on disk by the time
    // a request returns. Every logger of a test uses this same path.
    std::string LogText() { return ReadFile(dir / "http.log"); }
    TEventLogPtr MakeLogger() { return std::make_shared<TEventLog>(dir / "http.log"); }

    // Declared before the server, so it is built first and destroyed last.
    TempDir dir;
    HttpTestServer server;
};

// Uses a new sink for each call, so the returned text belongs to this request alone. The status
// comes back through code, and the body is returned even when the status reports a failure.
std::string Fetch(HTTPClient& client, const std::string& url, int& code, const std::string& auth = "",
                  const std::string& headers = "") {
    TStringSink sink;
    code = client.GetToStream(url, "", sink, auth, headers);
    return sink.Data();
}

// Lets a program be named without its directory, as the certificate test does with openssl.
ProcessOptions SearchPath() {
    ProcessOptions o;
    o.searchPath = true;
    return o;
}

// Posts a request count query: how many POSTs the server has seen.
int PostCount(const HttpTestServer& server) {
    // A separate client without the test's logger keeps this query out of the log that the test
    // searches. It is a GET, so it does not raise the number it reads. A body that is not a number
    // makes stoi throw, which fails the test.
    HTTPClient client;
    int code = 0;
    return std::stoi(Fetch(client, server.Url("/count"), code));
}

}  // namespace

// The server takes the parsed set as it is.
constexpr bool SameBit(TSslTlsVersion a, server::TlsVersionBits b) { return unsigned(a) == unsigned(b); }
// Both enums are compared bit by bit at compile time. Renumbering one side alone stops the build
// instead of making the server enable different protocol versions than the setting names.
static_assert(SameBit(kSslTlsSSL2, server::kSSL2) && SameBit(kSslTlsSSL3, server::kSSL3) &&
              SameBit(kSslTlsTLS1, server::kTLS1) && SameBit(kSslTlsTLS11, server::kTLS11) &&
              SameBit(kSslTlsTLS12, server::kTLS12) && SameBit(kSslTlsTLS13, server::kTLS13));

// Names match in any of the letter cases shown, and commas, spaces and empty entries between them
// are skipped. An unknown name such as TLS14 adds no bit and raises no error, so a list of unknown
// names gives 0. The result is a set: naming a version twice changes nothing.
TEST(ParseSslTlsVersions, ListsOfNames) {
    struct Case {
        const char* text;
        TSslTlsVersions expected;
    } cases[] = {
        {"TLS12, TLS13", kSslTlsTLS12 | kSslTlsTLS13},
        {"tls12", kSslTlsTLS12},
        {"TLS14", 0},
        {"", 0},
        {"SSL2,SSL3 TLS1,,TLS11", kSslTlsSSL2 | kSslTlsSSL3 | kSslTlsTLS1 | kSslTlsTLS11},
        {"\"TLS12\",\"TLS 13\", Tls13", kSslTlsTLS12 | kSslTlsTLS13},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseSslTlsVersions(c.text), c.expected) << c.text;
}

// Port 631 is added just for ipp and ipps addresses that carry no port. The colons inside
// [fe80::1] and in user:pw@ must not be taken for a port separator, so those rows still get :631,
// while [fe80::1]:632 keeps its own. Addresses that are already http or https pass through
// unchanged.
TEST(IppToHttpUrl, SchemesAndPorts) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"ipp://printer.local/ipp/print", "http://printer.local:631/ipp/print"},
        {"IPP://printer.local:8631/ipp/print", "http://printer.local:8631/ipp/print"},
        {"ipps://10.0.0.5/ipp/print", "https://10.0.0.5:631/ipp/print"},
        {"ipp://[fe80::1]/ipp", "http://[fe80::1]:631/ipp"},
        {"ipp://[fe80::1]:632/ipp", "http://[fe80::1]:632/ipp"},
        {"ipp://user:pw@host/ipp", "http://user:pw@host:631/ipp"},
        {"ipp://host", "http://host:631"},
        {"http://host/ipp", "http://host/ipp"},
        {"https://host:8443/x", "https://host:8443/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(IppToHttpUrl(c.in), c.out) << c.in;
}

// Lines are split at CR and LF, stripped of blanks and tabs at both ends, and dropped when empty,
// so the first text yields two headers. The second call leaves X-Three alone in the list: a call
// replaces the earlier headers and does not add to them.
TEST(HttpClientHeaders, AddHeadersReplacesTrimmedLines) {
    HTTPClient client;
    client.AddHeaders("X-One: 1\r\n\r\n  X-Two: 2 \t\n\n");
    EXPECT_EQ(client.Headers(), (std::vector<std::string>{"X-One: 1", "X-Two: 2"}));
    client.AddHeaders("X-Three: 3");
    EXPECT_EQ(client.Headers(), (std::vector<std::string>{"X-Three: 3"}));
}

TEST_F(HttpClientTest, GetReturnsAnyStatusWithItsBody) {
    HTTPClient client;
    client.SetLogger(MakeLogger());
    int code = 0;
    EXPECT_EQ(Fetch(client, server.Url("/hello"), code), "hello world");
    EXPECT_EQ(code, 200);
    EXPECT_EQ(Fetch(client, server.Url("/missing"), code), "not here");
    EXPECT_EQ(code, 404);
    // A redirect is followed and logged.
    EXPECT_EQ(Fetch(client, server.Url("/re"), code), "unknown");
    // The status is that of the final page, 200, not that of the redirect itself.
    EXPECT_EQ(Fetch(client, server.Url("/redirect"), code), "hello world");
    EXPECT_EQ(code, 200);
    // Read once after all the requests, so the searches below cover the whole sequence.
    const std::string log = LogText();
    EXPECT_NE(log.find("HTTP Redirect: " + server.Url("/redirect") + " -> " + server.Url("/hello")), std::string::npos)
        << log;
    EXPECT_NE(log.find("Init HTTP GET request to (using OS DNS Resolver): " + server.Url("/missing")),
              std::string::npos);
    // Statuses are answers, not failures: no second attempt.
    EXPECT_EQ(log.find("Failed HTTP GET"), std::string::npos) << log;
}

TEST_F(HttpClientTest, GetSendsUserAgentAuthorizationAndExtraHeaders) {
    HTTPClient client;
    TStringSink sink;
    // The second argument completes the address to /echo-headers, which answers with the request
    // headers it received. The authorization value is passed whole, scheme word included, and the
    // extra headers may be separated by a bare LF.
    int code = client.GetToStream(server.Url("/echo"), "-headers", sink, "Bearer abc", "X-Extra: yes\nX-More: 2");
    EXPECT_EQ(code, 200);
    EXPECT_NE(sink.Data().find("User-Agent: tvrl 1.0.0.0 Linux"), std::string::npos) << sink.Data();
    EXPECT_NE(sink.Data().find("Authorization: Bearer abc"), std::string::npos);
    EXPECT_NE(sink.Data().find("X-Extra: yes"), std::string::npos);
    EXPECT_NE(sink.Data().find("X-More: 2"), std::string::npos);
}

TEST_F(HttpClientTest, GetRefusesOtherSchemes) {
    WriteFile(dir / "secret", "local file");
    HTTPClient client;
    // The division binds tighter than the plus, so the file path is built before the scheme is put
    // in front. The file really exists, so an empty body comes from the refusal and not from a
    // missing file.
    for (const std::string& url :
         {"file://" + dir / "secret", std::string("ftp://127.0.0.1/x"), std::string("nourl")}) {
        // Starts at -1 so that the 0 expected below must have been written by the call.
        int code = -1;
        EXPECT_EQ(Fetch(client, url, code), "") << url;
        EXPECT_EQ(code, 0) << url;
    }
}

TEST_F(HttpClientTest, RetryStartsFromAnEmptyFile) {
    // The first answer dies half-way; the file must hold only the second one.
    const std::string path = dir / "download";
    HTTPClient client;
    client.SetLogger(MakeLogger());
    int code;
    {
        // The inner block destroys the sink before the file is read back, while code is declared
        // outside to outlive it.
        TFileSink sink(path);
        code = client.GetToStream(server.Url("/flaky"), "", sink);
    }
    EXPECT_EQ(code, 200);
    EXPECT_EQ(ReadFile(path), "complete");
    const std::string log = LogText();
    // The entry shows code 200 next to an error: the status had arrived before the body broke off.
    // A 200 alone therefore does not prove a complete transfer, and the client must also look at
    // how the transfer ended.
    EXPECT_NE(log.find("Failed HTTP GET request to (using OS DNS Resolver): " + server.Url("/flaky") +
                       " - HTTP Code: 200 - Error: "),
              std::string::npos)
        << log;
    // This entry has no colon after the bracket, unlike the one for the first attempt, and the
    // search depends on the exact text.
    EXPECT_NE(log.find("Init HTTP GET request to (using proprietary DNS Resolver) " + server.Url("/flaky")),
              std::string::npos);
}

TEST_F(HttpClientTest, OwnResolverAnswersWhenTheSystemCannot) {
    // This server offers two ports: DnsPort answers name queries and Port serves the pages, so one
    // process plays both the resolver and the printer.
    HttpTestServer dns({"--dns"});
    SetOwnResolverServers("127.0.0.1:" + std::to_string(dns.DnsPort()));
    const std::string url = "http://printer.tavrel-test:" + std::to_string(dns.Port()) + "/hello";
    HTTPClient client;
    client.SetLogger(MakeLogger());
    int code = 0;
    EXPECT_EQ(Fetch(client, url, code), "hello world");
    EXPECT_EQ(code, 200);
    // Proves the order: the system resolver was tried and failed before the own one delivered the
    // page.
    EXPECT_NE(LogText().find("Failed HTTP GET request to (using OS DNS Resolver): " + url), std::string::npos);

    // An IPP post that never left is retried the same way.
    IPPResult r = client.PostIPP("ipp://printer.tavrel-test:" + std::to_string(dns.Port()) + "/ipp", 5000, "", "",
                                 std::string("\x02\x00\x00\x0b", 4));
    EXPECT_EQ(r.ResponseCode, 200);
    // The explicit length 4 keeps the zero bytes. Built from the literal alone, the string would
    // end after \x02 and the comparison would cover one byte.
    EXPECT_EQ(r.ResponseData, std::string("\x02\x00\x00\x0b", 4));

    // Both resolvers failing gives 0 and nothing written.
    SetOwnResolverServers("127.0.0.1:" + std::to_string(FreeLoopbackPort()));
    // The same client is used again, so a changed resolver setting has to reach clients that
    // already exist.
    EXPECT_EQ(Fetch(client, url, code), "");
    EXPECT_EQ(code, 0);
    EXPECT_NE(LogText().find("Failed HTTP GET request to (using proprietary DNS Resolver): " + url), std::string::npos);
}

TEST_F(HttpClientTest, GetGoesThroughTheConfiguredProxyOnly) {
    const int proxyPort = FreeLoopbackPort();
    WriteFile(dir / "proxy.conf", "Port " + std::to_string(proxyPort) +
                                      "\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth alice s3cret\nMaxClients 5\n");
    ChildPeer proxy({"tinyproxy", "-d", "-c", dir / "proxy.conf"}, 0);
    // The child needs time to open its port. Going on without the wait could make the proxied
    // request fail for the wrong reason.
    ASSERT_TRUE(WaitForLoopbackPort(proxyPort)) << "tinyproxy did not start";

    // A proxy in the environment never leaks into the client.
    ScopedEnv envProxy("http_proxy", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str());
    HTTPClient client;
    int code = 0;
    std::string body = Fetch(client, server.Url("/echo-headers"), code);
    EXPECT_EQ(code, 200);
    // The page echoes the request headers, and a request that passed through the proxy carries the
    // proxy's name there. Its absence shows a direct connection.
    EXPECT_EQ(body.find("tinyproxy"), std::string::npos) << body;

    ConfigSetString("ProxyHost", "127.0.0.1");
    ConfigSetString("ProxyPort", std::to_string(proxyPort));
    ConfigSetString("ProxyUser", "alice");
    ConfigSetString("ProxyPass", "s3cret");
    ConfigSetString("ProxyAuth", "BASIC");
    // The exclusion list names the very host being fetched. The request must still go through the
    // configured proxy, so this variable is ignored as well.
    ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
    body = Fetch(client, server.Url("/echo-headers"), code);
    EXPECT_EQ(code, 200);
    EXPECT_NE(body.find("tinyproxy"), std::string::npos) << body;

    ConfigSetString("ProxyPass", "wrong");
    Fetch(client, server.Url("/hello"), code);
    // A refusal by the proxy is returned as an ordinary status; either of the two codes for
    // missing authorization is accepted.
    EXPECT_TRUE(code == 401 || code == 407) << code;

    // IPP posts ignore the proxy settings.
    IPPResult r = client.PostIPP(server.Url("/echo-headers"), 5000, "", "", "x");
    // The settings still hold the wrong password, so a post sent through the proxy could not have
    // come back with 200.
    EXPECT_EQ(r.ResponseCode, 200);
    EXPECT_EQ(r.ResponseData.find("tinyproxy"), std::string::npos) << r.ResponseData;
}

TEST_F(HttpClientTest, ProxyCredentialsGoOutOnlyUnderTheChosenScheme) {
    // The test server answers absolute URLs as a proxy and shows the headers it got.
    ConfigSetString("ProxyHost", "127.0.0.1");
    ConfigSetString("ProxyPort", std::to_string(server.Port()));
    ConfigSetString("ProxyUser", "alice");
    ConfigSetString("ProxyPass", "s3cret");
    const std::string basicCredentials = "YWpsD1J7wwRnmtZ1";  // base64("alice:s3cret")
    struct Case {
        const char* auth;
        bool basicSent;
    } cases[] = {
        {"BASIC", true},
        {"basic", false},
        {"Basic", false},
        {"", false},
        {"Kerberos", false},
        // Challenge-response schemes never put the password on the wire in clear.
        {"NTLM", false},
        {"ntlm", false},
        {"DIGEST", false},
    };
    // The scheme name is compared exactly: BASIC sends the credentials, while basic and Basic do
    // not. A value that is not recognised leads to a request without them, not to a failed one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auth);
        ConfigSetString("ProxyAuth", c.auth);
        HTTPClient client;
        int code = 0;
        const std::string body = Fetch(client, "http://printer.example/doc.pdf", code);
        EXPECT_EQ(code, 200);
        // A search backwards from position 0 is a test for the start of the text. It comes first
        // because missing credentials mean something only if the request really reached the server
        // as a proxy request.
        ASSERT_EQ(body.rfind("PROXIED", 0), 0u) << body;
        EXPECT_EQ(body.find("Proxy-Authorization: Basic " + basicCredentials) != std::string::npos, c.basicSent)
            << body;
        // Looks for the encoded text anywhere in the answer, so it would also be found under
        // another header or scheme name.
        if (!c.basicSent) {
            EXPECT_EQ(body.find(basicCredentials), std::string::npos) << body;
        }
    }
}

TEST_F(HttpClientTest, ResolverRetryReachesTheProxyOnItsOwnPort) {
    // Only our own resolver knows the proxy's name: the retry must pin the
    // port the proxy really listens on, wherever the setting carries it.
    HttpTestServer proxy({"--dns"});
    SetOwnResolverServers("127.0.0.1:" + std::to_string(proxy.DnsPort()));
    const std::string port = std::to_string(proxy.Port());
    // Holds strings rather than pointers because the hosts are joined with the port at run time,
    // and pointers into those temporaries would dangle.
    struct Case {
        std::string host;
        std::string port;
    } cases[] = {
        {"proxy.tavrel-test:" + port, ""},
        {"http://proxy.tavrel-test:" + port, ""},
        {"proxy.tavrel-test:" + port, "1"},  // the port in the host wins, as curl connects there
        {"proxy.tavrel-test", port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " / " + c.port);
        ConfigSetString("ProxyHost", c.host);
        // An empty port removes the setting instead of storing an empty value, so these rows run
        // with ProxyPort absent.
        if (c.port.empty())
            ConfigDeleteValue("ProxyPort");
        else
            ConfigSetString("ProxyPort", c.port);
        HTTPClient client;
        int code = 0;
        const std::string body = Fetch(client, "http://printer.example/doc.pdf", code);
        EXPECT_EQ(code, 200);
        EXPECT_EQ(body.rfind("PROXIED", 0), 0u) << body;
    }
}

TEST_F(HttpClientTest, DownloadsEndAtTheTimeLimitOrWhenNoLongerWanted) {
    const std::string url = server.Url("/trickle");
    {
        HTTPClient client;
        client.SetLogger(MakeLogger());
        client.SetTimeLimit(std::chrono::milliseconds(1500));
        const auto start = std::chrono::steady_clock::now();
        int code = -1;
        Fetch(client, url, code);
        EXPECT_EQ(code, 0);
        // The limit is 1.5 seconds; the bound of 5 leaves room for a slow machine and still shows
        // that the download was cut off.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // The first letter is left out so that both "Timed out" and "timed out" match.
        EXPECT_NE(client.LastError().find("imed out"), std::string::npos) << client.LastError();
        // The time is spent: no second attempt.
        EXPECT_EQ(LogText().find("proprietary DNS Resolver"), std::string::npos) << LogText();
    }
    {
        // Stopped by its owner (the page went away) once the first bytes came.
        TStringSink sink;
        HTTPClient client;
        client.SetLogger(MakeLogger());
        // The check reads the sink by reference, so the sink is declared before the client and
        // outlives it. It turns true at two bytes, which means the request is stopped in the
        // middle of the body.
        client.SetStopCheck([&sink] { return sink.Data().size() >= 2; });
        const auto start = std::chrono::steady_clock::now();
        // The result is 0 although part of the body had already arrived: a stopped transfer does
        // not report the status it received.
        EXPECT_EQ(client.GetToStream(url, "", sink), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_NE(client.LastError().find("stopped"), std::string::npos) << client.LastError();
        EXPECT_EQ(LogText().find("proprietary DNS Resolver"), std::string::npos) << LogText();
    }
    {
        // A sink that refuses more data ends the request the same way.
        struct TTinySink : THttpSink {
            // The client catches this exception, returns 0 and keeps the message as its last
            // error, so the text of a sink's exception can reach whoever reads LastError.
            void Write(const char*, size_t) override { throw std::runtime_error("too large for this job"); }
            void Restart() override {}
        } sink;
        HTTPClient client;
        client.SetLogger(MakeLogger());
        EXPECT_EQ(client.GetToStream(server.Url("/hello"), "", sink), 0);
        EXPECT_EQ(client.LastError(), "too large for this job");
        EXPECT_EQ(LogText().find("proprietary DNS Resolver"), std::string::npos) << LogText();
    }
}

TEST_F(HttpClientTest, PostIppSendsTypeAndBasicCredentials) {
    HTTPClient client;
    // PostIPP takes ipp addresses and converts them itself. The port is given here, so the default
    // 631 is not put in.
    const std::string ipp = "ipp://127.0.0.1:" + std::to_string(server.Port());
    // The password holds a colon and a non-ASCII letter. Basic credentials are split at the first
    // colon, so a colon in the password is allowed but one in the user name would not be.
    IPPResult r = client.PostIPP(ipp + "/echo-headers", 5000, "anna", "päss:w", "payload");
    EXPECT_EQ(r.ResponseCode, 200);
    EXPECT_NE(r.ResponseData.find("Content-Type: application/ipp"), std::string::npos) << r.ResponseData;
    EXPECT_NE(r.ResponseData.find("Accept: application/ipp"), std::string::npos);
    // base64("anna:päss:w") over UTF-8 bytes
    EXPECT_NE(r.ResponseData.find("Authorization: Basic YW5uYTpww6Rzczp3"), std::string::npos) << r.ResponseData;

    // Only both credentials make a header.
    r = client.PostIPP(ipp + "/echo-headers", 5000, "anna", "", "payload");
    EXPECT_EQ(r.ResponseData.find("Authorization"), std::string::npos);

    // A path holding "ipp" stays as it is.
    r = client.PostIPP(ipp + "/ipp/print", 5000, "", "", std::string("\x01\x02\0\x03", 4));
    EXPECT_EQ(r.ResponseCode, 200);
    // The body contains a zero byte, so both directions must work with lengths and not with
    // terminated strings.
    EXPECT_EQ(r.ResponseData, std::string("\x01\x02\0\x03", 4));
}

TEST_F(HttpClientTest, PostIsNeverSentTwiceNorRedirected) {
    HTTPClient client;
    client.SetLogger(MakeLogger());
    IPPResult r = client.PostIPP(server.Url("/ipp-drop"), 5000, "", "", "print me");
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_FALSE(r.Error.empty());
    // The server counted the post before the connection ended without an answer. A repeat could
    // print the job twice, so the count must stay at 1, whereas a GET that breaks off is tried
    // again.
    EXPECT_EQ(PostCount(server), 1);
    // Has to come before the request to the dead port below, which writes an entry for the second
    // resolver to this same log.
    EXPECT_EQ(LogText().find("proprietary DNS Resolver"), std::string::npos) << LogText();

    r = client.PostIPP(server.Url("/ipp-redirect"), 5000, "", "", "print me");
    EXPECT_EQ(r.ResponseCode, 307);
    // One more than before. A 307 asks for the same POST at another address, so the client hands
    // the status to the caller instead of sending the job again.
    EXPECT_EQ(PostCount(server), 2);

    // Nothing listening: nothing was sent, so the second attempt is made.
    const std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/ipp";
    r = client.PostIPP(dead, 2000, "", "", "x");
    EXPECT_EQ(r.ResponseCode, 0);
    // The caller can tell the page why.
    EXPECT_NE(r.Error.find("onnect"), std::string::npos) << r.Error;
    EXPECT_NE(LogText().find("Failed HTTP POST request to (using proprietary DNS Resolver): " + dead),
              std::string::npos);
}

TEST_F(HttpClientTest, UntrustedCertificateFailsTheRequest) {
    // Makes a self-signed certificate whose name matches localhost, so the lack of a trusted
    // issuer is what is left to fail. The key is written without a passphrase so that the server
    // can load it unattended.
    ProcessResult gen = RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-nodes", "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-days", "1",
                                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                                   SearchPath());
    ASSERT_EQ(gen.exitCode, 0);
    HttpTestServer tls({"--tls", dir / "cert.pem", dir / "key.pem"});
    HTTPClient client;
    int code = -1;
    // The server would answer /hello with a body, so empty text and status 0 show that the request
    // ended at the handshake.
    EXPECT_EQ(Fetch(client, "https://localhost:" + std::to_string(tls.Port()) + "/hello", code), "");
    EXPECT_EQ(code, 0);
}
