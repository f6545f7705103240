/*
 * Runs a real server inside the test process and records what it reports, so that tests can wait
 * for events and check them. The constructor copies the options onto the server, installs the
 * callbacks and only then starts it. From then on the callbacks append statuses, log lines,
 * origins and handlers under lock_, and the accessors return copies taken under the same lock.
 * Each accepted page gets an EchoHandler with a lock of its own, which answers only while its
 * connection still exists. The free functions cover the client side with raw loopback sockets and
 * Python scripts.
 */
#include "server/ServerTestSupport.h"

#include "support/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/JsonText.h"
#include "core/MainThread.h"

namespace tavrel::test {

namespace {

EVP_PKEY* NewRsaKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) throw std::runtime_error("RSA key generation failed");
    return key;
}

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates, so the subject's public key must be set before this runs. X509_add_ext
// stores a copy, which is why the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the certificate becomes a self-signed authority; with one it becomes a server
// certificate for localhost, signed by issuerKey.
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* c = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Starting an hour in the past keeps the certificate valid for a peer whose clock runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 30);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c;
    if (!issuer) {
        AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        // A server certificate's "keyid" is taken from this identifier, so the authority must
        // carry it before it issues anything.
        AddExt(c, iss, NID_subject_key_identifier, "hash");
    } else {
        AddExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExt(c, iss, NID_ext_key_usage, "serverAuth");
        AddExt(c, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        AddExt(c, iss, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(c, issuer ? issuerKey : key, EVP_sha256());
    return c;
}

TestCertificates MakeCertificates() {
    TestCertificates t;
    t.caKey = NewRsaKey();
    t.ca = NewCert(t.caKey, "Tavrel Test Authority", nullptr, nullptr, 1);
    t.key = NewRsaKey();
    t.cert = NewCert(t.key, "localhost", t.ca, t.caKey, 2);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, t.ca);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    t.caPem.assign(data, n);
    BIO_free(bio);
    return t;
}

}  // namespace

const TestCertificates& Certificates() {
    // Built once, on the first call, even when threads race for it; all later callers share the
    // same keys and authority.
    static TestCertificates certs = MakeCertificates();
    return certs;
}

void EchoHandler::OnText(const std::string& text) {
    // The hook runs before the text is recorded or echoed, so a hook that blocks holds back both.
    if (beforeText) beforeText(text);
    if (record) {
        std::lock_guard<std::mutex> lk(lock);
        texts.push_back(text);
    }
    changed.notify_all();
    // The lock is already released here, so a slow send does not block a test reading texts. With
    // echoUpTo at 10, a text of 25 bytes is answered with "25 bytes".
    if (auto c = conn_.lock()) c->SendText(text.size() <= echoUpTo ? text : std::to_string(text.size()) + " bytes");
}

void EchoHandler::OnBinary(const TBinaryPayload& data) {
    if (record) {
        std::lock_guard<std::mutex> lk(lock);
        binaries.push_back(*data);
    }
    changed.notify_all();
    if (auto c = conn_.lock()) c->SendBinary(*data);
}

void EchoHandler::OnClosed() {
    {
        std::lock_guard<std::mutex> lk(lock);
        closed = true;
    }
    changed.notify_all();
}

TestServer::TestServer(TestServerOptions options) {
    server = std::make_unique<server::THTTPSServerListeningThread>(FreePort());
    server->UseSSL = options.useSSL;
    server->SslTlsVersions = options.versions;
    server->CipherSuites = options.cipherSuites;
    server->StopWait = options.stopWait;
    server->SetUpLimit = options.setUpLimit;
    server->RegistrySilenceLimit = options.registrySilence;
    // A certificate given in the options wins over the shared one; with neither, none is set.
    if (options.cert)
        server->SetCertificate(options.cert, options.key);
    else if (options.withCertificate)
        server->SetCertificate(Certificates().cert, Certificates().key);
    auto& cb = server->Callbacks;
    cb.OnStatus = [this](int s) {
        std::lock_guard<std::mutex> lk(lock_);
        statuses_.push_back(s);
    };
    cb.OnLog = [this](const std::string& text) {
        std::lock_guard<std::mutex> lk(lock_);
        logs_.push_back(text);
    };
    // Copied into locals for the callback to capture by value, since it outlives the options
    // parameter.
    auto beforeText = options.beforeText;
    bool record = options.record;
    size_t echoUpTo = options.echoUpTo;
    auto pageCheck = options.pageCheck;
    // Returning false refuses the page. The origin is recorded first, so Origins() lists refused
    // pages too.
    cb.OnRequest = [this, beforeText, record, echoUpTo, pageCheck](const std::string& origin,
                                                                   const std::shared_ptr<IWsConnection>& conn,
                                                                   std::string& reply) {
        {
            std::lock_guard<std::mutex> lk(lock_);
            origins_.push_back(origin);
        }
        const std::string path = conn->RequestPath();
        // These two queries are answered before the origin check and without a handler, so
        // LastHandler() does not change.
        if (path.find("getInstances") != std::string::npos) {
            reply = JsonText(server->GetInstancesJSON());
            return true;
        }
        if (path.find("getWorkerInstance") != std::string::npos) {
            reply = JsonText(server->GetWorkerInstanceJSON(*conn));
            return true;
        }
        if (pageCheck ? !pageCheck(origin) : origin.find("blocked") != std::string::npos) return false;
        reply = JsonText(Json{{"version", "1.0.0.0"}, {"connection", "CONNECTED"}});
        auto h = std::make_shared<EchoHandler>(conn);
        h->beforeText = beforeText;
        h->record = record;
        h->echoUpTo = echoUpTo;
        conn->SetMessageHandler(h);
        // Locked only after the handler is installed: a test that sees it through LastHandler()
        // can rely on that.
        std::lock_guard<std::mutex> lk(lock_);
        handlers_.push_back(h);
        return true;
    };
    server->Start();
    // A failed wait is recorded as a test failure but does not end the constructor.
    EXPECT_TRUE(WaitFor([this] { return server->OwnPort() != 0 && Statuses().size() >= 2; }, std::chrono::seconds(10)))
        << "the test server never listened";
}

// The connection threads read `server` until they are stopped: stopped first,
// the pointer is cleared only when nobody reads it.
TestServer::~TestServer() {
    if (server) server->Stop();
    server.reset();
}

std::vector<int> TestServer::Statuses() {
    std::lock_guard<std::mutex> lk(lock_);
    return statuses_;
}

std::vector<std::string> TestServer::Logs() {
    std::lock_guard<std::mutex> lk(lock_);
    return logs_;
}

std::vector<std::string> TestServer::Origins() {
    std::lock_guard<std::mutex> lk(lock_);
    return origins_;
}

std::shared_ptr<EchoHandler> TestServer::LastHandler() {
    std::lock_guard<std::mutex> lk(lock_);
    // Null until a first page has been accepted.
    return handlers_.empty() ? nullptr : handlers_.back();
}

// The caller owns the returned descriptor; -1 means the connection failed. Success only shows that
// the kernel completed the connection, not that the server has accepted it yet.
int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Milliseconds until the server closes fd (-1: still open after limitMs).
int MsUntilClosed(int fd, int limitMs) {
    auto start = std::chrono::steady_clock::now();
    char buf[256];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // Recomputed each round so that incoming data does not extend the limit: with 5000 ms
        // allowed and bytes arriving after 1200, the next poll waits at most 3800.
        int left = limitMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
        if (left <= 0 || poll(&p, 1, left) <= 0) return -1;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // An orderly close (0) and an error such as a reset (-1) both count as closed.
        if (n <= 0)
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
    }
}

uint16_t FreePort() { return static_cast<uint16_t>(FreeLoopbackPort()); }

ProcessResult RunClient(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TAVREL_SOURCE_DIR) + "/tests/server/clients/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
}

std::string Hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char would index outside the digits. Byte 0x93 gives 9
    // and 3, hence "93".
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

}  // namespace tavrel::test
