/*
 * Tests the life of the certificate authority and of the server certificate it signs, from
 * creation through loading and renewal to use in a TLS handshake. Nearly all of it goes through
 * getCertificateStorage, which loads the vault and, depending on its state, the clock and the
 * administrator switch, creates, replaces or renews the authority; MakeServerStorage then derives
 * the server's certificates from the result. The openssl tool serves as an independent judge of
 * contents and chains, and local helpers forge or alter certificates to probe the name
 * constraints. Settings such as clock_ and admin_ have to be in place before the load they are
 * meant to affect.
 */
#include "security/Certificates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/AppIdentity.h"
#include "core/ConfigManager.h"
#include "core/SessionIdentity.h"
#include "security/BrowserCertInstall.h"
#include "security/CertTestSupport.h"
#include "support/ErrorOf.h"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;

using test::ErrorOf;

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// The line of "openssl x509 -text" that follows a heading line.
std::string LineAfter(const std::string& text, const std::string& heading) {
    size_t at = text.find(heading);
    // A missing heading gives a text that no expectation equals, so the failed comparison names
    // the heading.
    if (at == std::string::npos) return "<no " + heading + ">";
    size_t start = text.find('\n', at) + 1;
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    return line.substr(line.find_first_not_of(' '));
}

// Switches the process to another time zone for one scope. The C library keeps the zone it has
// read, so tzset must follow each change of TZ; the destructor therefore restores the variable
// first and calls tzset afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) : env_(std::make_unique<ScopedEnv>("TZ", tz)) { tzset(); }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }

private:
    std::unique_ptr<ScopedEnv> env_;
};

// "Tavrel CA Root - " and 8 characters from 0-9, A-Z, a-y.
bool IsAuthorityName(const std::string& name) {
    const std::string prefix = "Tavrel CA Root - ";
    // The prefix has 17 characters, so a valid name has exactly 25. The length is checked first,
    // which keeps the range below at the 8 random characters.
    if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'y');
    });
}

// The authority as versions before name constraints made it.
TCertificate WithoutNameConstraints(const TCertificate& ca) {
    X509* copy = X509_dup(ca.Cert());
    // X509_delete_ext takes the extension out of the certificate and hands it to the caller, who
    // has to free it.
    X509_EXTENSION_free(X509_delete_ext(copy, X509_get_ext_by_NID(copy, NID_name_constraints, -1)));
    // The signature covers the extensions, so the copy needs a new one after the removal. The same
    // key signs, which leaves the certificate self-signed as before.
    X509_sign(copy, ca.Key(), EVP_sha256());
    // The new TCertificate takes over one reference to the key, and ca keeps its own; without this
    // increment both would release the same one.
    EVP_PKEY_up_ref(ca.Key());
    return TCertificate(copy, ca.Key());
}

// What anyone holding the authority's key can sign: a certificate for one
// name ("DNS:..." or "IP:..."), without a subject (so only that name counts).
TCertificate SignedWithKeyOf(const TCertificate& ca, const std::string& name) {
    X509* leaf = X509_new();
    X509_set_version(leaf, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf), 7);
    // These dates count from the real clock, not from clock_, and so does the check in
    // VerifyError. The start lies an hour back so that the certificate is already valid.
    X509_gmtime_adj(X509_getm_notBefore(leaf), -3600);
    X509_gmtime_adj(X509_getm_notAfter(leaf), 30 * kDay);
    X509_set_issuer_name(leaf, X509_get_subject_name(ca.Cert()));
    // The leaf reuses the authority's public key. The chain check does not mind, and generating a
    // key for each name is avoided.
    X509_set_pubkey(leaf, ca.Key());
    X509V3_CTX ctx;
    // The context tells the extension parser which certificates are the issuer and the subject.
    X509V3_set_ctx(&ctx, ca.Cert(), leaf, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, name.c_str());
    EXPECT_NE(ext, nullptr) << name;
    X509_add_ext(leaf, ext, -1);
    // X509_add_ext stores a copy, so the one made here is still ours to free.
    X509_EXTENSION_free(ext);
    X509_sign(leaf, ca.Key(), EVP_sha256());
    return TCertificate(leaf, nullptr);
}

// X509_verify_cert of leaf with ca as the only trusted root: the error.
int VerifyError(const TCertificate& ca, const TCertificate& leaf) {
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so ca remains usable after the store is freed.
    X509_STORE_add_cert(store, ca.Cert());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.Cert(), nullptr);
    // The return value is not needed: the context's error code is X509_V_OK after success and
    // otherwise names the reason, which lets callers tell a constraint violation from other
    // failures.
    X509_verify_cert(ctx);
    const int error = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return error;
}

using CertificatesTest = CertFixture;

TEST_F(CertificatesTest, MissingVaultIsCreatedWithAnAuthorityInLocalTime) {
    ScopedTimeZone tz("Etc/GMT-3");  // three hours ahead of UTC
    clock_ = 1773156600;             // 2026-03-10 15:30:00 UTC, 18:30 local

    TCertStorage storage = getCertificateStorage();
    ASSERT_EQ(storage.Count(), 1u);
    const TCertificate& ca = storage.Entry(0);
    ASSERT_TRUE(ca.HasKey());
    EXPECT_EQ(ReadFile(GetCACopyPath()), ca.Der());
    EXPECT_EQ(elevatedRuns_, 0);

    ProcessResult r = Tool({"openssl", "x509", "-inform", "DER", "-in", GetCACopyPath(), "-noout", "-text"});
    ASSERT_EQ(r.exitCode, 0);
    const std::string& text = r.output;
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    // Local wall-clock time is written as if it were GMT. From 18:30 local on 10 March the start
    // is midnight of the day before, and the end is 3650 days later at 18:30. That is 7 March
    // 2036, three days short of ten years because of the leap days in 2028, 2032 and 2036.
    EXPECT_NE(text.find("Not Before: Mar  9 00:00:00 2026 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Mar  7 18:30:00 2036 GMT"), std::string::npos) << text;
    EXPECT_TRUE(IsAuthorityName(ca.CommonName())) << ca.CommonName();
    EXPECT_NE(text.find("Issuer: C = US, O = COMPANY, CN = " + ca.CommonName() + "\n"), std::string::npos);
    EXPECT_NE(text.find("Subject: C = US, O = COMPANY, CN = " + ca.CommonName() + "\n"), std::string::npos);
    EXPECT_EQ(LineAfter(text, "X509v3 Basic Constraints: critical"), "CA:TRUE, pathlen:0");
    EXPECT_EQ(LineAfter(text, "X509v3 Key Usage: critical"), "Certificate Sign, CRL Sign");
    const size_t constraints = text.find("X509v3 Name Constraints: critical\n");
    ASSERT_NE(constraints, std::string::npos) << text;
    // The whole block up to the closing signature is compared, so an additional permitted name or
    // an excluded section would also fail the test.
    EXPECT_EQ(text.substr(constraints, text.find("Signature Algorithm", constraints) - constraints),
              "X509v3 Name Constraints: critical\n"
              "                Permitted:\n"
              "                  DNS:localhost\n"
              "                  IP:127.0.0.0/255.0.0.0\n"
              "                  IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF\n    ");
    // Basic constraints, key usage and name constraints; nothing else may have been added.
    EXPECT_EQ(X509_get_ext_count(ca.Cert()), 3);

    // The vault is a PKCS#12 file other tools read with the build's password,
    // readable by every user, and nothing half-written is left beside it.
    ProcessResult info = Tool({"openssl", "pkcs12", "-info", "-noout", "-in", VaultPath(), "-passin",
                               "pass:" + GetVaultPassword()});
    EXPECT_EQ(info.exitCode, 0);
    struct stat st {};
    ASSERT_EQ(stat(VaultPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(FilesIn(VaultDir()), std::vector<std::string>{"vault.db"});

    // A second load reads the same authority.
    EXPECT_EQ(getCertificateStorage().Entry(0).Der(), ca.Der());
}

TEST_F(CertificatesTest, SerialNumbersArePositiveAndInRange) {
    TCertificate ca = CreateCACertificate();
    std::set<std::string> seen;
    for (const TCertificate& cert : {ca, CreateServerCertificate(ca), CreateServerCertificate(ca)}) {
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.Cert());
        // OpenSSL marks a negative number with a type of its own, V_ASN1_NEG_INTEGER.
        EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "negative serial";
        BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
        ASSERT_NE(bn, nullptr);
        unsigned char bytes[8];
        // Pads shorter numbers with leading zeros to 8 bytes and fails if the number needs more,
        // so the length is checked as well.
        ASSERT_EQ(BN_bn2binpad(bn, bytes, sizeof bytes), 8);
        BN_free(bn);
        // The digits are the value's bytes, least significant first.
        uint64_t value = 0;
        // Going from the last byte to the first makes bytes[0] the lowest one. Bytes E8 03
        // followed by six zeros become 0x3E8, which is 1000, the smallest value allowed.
        for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
        EXPECT_GE(value, 1000u);
        EXPECT_LE(value, (uint64_t(1) << 63) - 2);
        seen.insert(std::string(reinterpret_cast<char*>(bytes), 8));
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(CertificatesTest, AuthorityNamesDrawFromDigitsAndLettersWithoutLowerZ) {
    std::set<std::string> names;
    for (int i = 0; i < 300; ++i) {
        std::string name = MakeCACommonName();
        EXPECT_TRUE(IsAuthorityName(name)) << name;
        names.insert(name);
    }
    // With 61 possible characters in 8 places there are about 1.9e14 names, so a repeat among 300
    // would point to a poor random source and not to chance.
    EXPECT_EQ(names.size(), 300u);
}

TEST_F(CertificatesTest, ServerCertificateListsNamesInOrderAndChainsToAuthority) {
    // The list mixes the forms a hand-edited file can have: an empty line, a line of blanks,
    // blanks around an address, a carriage return, and a last line without a line feed.
    WriteFile(GetExtraNamesPath(), "10.0.0.5\nprinter.local\n\n   \n 10.0.0.6 \r\nprinter lan\nhost-b.lan");
    TCertStorage vault = getCertificateStorage();
    const TCertificate ca = vault.Entry(0);
    std::vector<std::string> leftOut;
    TCertStorage server = MakeServerStorage(vault, &leftOut);
    // A name with a blank is no host name a browser takes as a constraint:
    // the authority does not permit it, so the certificate leaves it out.
    EXPECT_EQ(leftOut, std::vector<std::string>{"printer lan"});
    ASSERT_EQ(server.Count(), 1u);
    const TCertificate& cert = server.Entry(0);
    ASSERT_TRUE(cert.HasKey());

    const std::string text = CertText(cert, Scratch("server.pem"));
    // The three built-in names come first, then the user's in file order, each entered as an
    // address or a DNS name according to its form. host-b.lan at the end shows that the
    // unterminated last line was read.
    EXPECT_EQ(LineAfter(text, "X509v3 Subject Alternative Name:"),
              "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, IP Address:10.0.0.5, "
              "DNS:printer.local, IP Address:10.0.0.6, DNS:host-b.lan");
    EXPECT_EQ(text.find("X509v3 Subject Alternative Name: critical"), std::string::npos);
    EXPECT_EQ(LineAfter(text, "X509v3 Key Usage: critical"), "Digital Signature, Key Encipherment");
    EXPECT_EQ(LineAfter(text, "X509v3 Extended Key Usage: critical"),
              "TLS Web Server Authentication, TLS Web Client Authentication");
    EXPECT_EQ(X509_get_ext_count(cert.Cert()), 3);
    EXPECT_NE(text.find("Subject: C = US, O = COMPANY, CN = localhost\n"), std::string::npos);
    EXPECT_NE(text.find("Issuer: C = US, O = COMPANY, CN = " + ca.CommonName() + "\n"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.Cert()), X509_get0_notAfter(cert.Cert())), 1);
    // The certificate ends 195 days after the clock, but its start may lie earlier than the clock,
    // and ASN1_TIME_diff counts whole days. Both 195 and 196 are therefore right.
    EXPECT_GE(days, 195);
    EXPECT_LE(days, 196);

    WritePem(Scratch("ca.pem"), ca);
    ProcessResult verify = Tool({"openssl", "verify", "-CAfile", Scratch("ca.pem"), Scratch("server.pem")});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_EQ(ReadFile(GetServerCertCopyPath()), cert.Der());
}

// Dates past 2038 (and past 2049, where certificates switch to
// GeneralizedTime) are written, judged for renewal and accepted by another
// tool at the moment they describe; a 32-bit time_t anywhere on the way would
// wrap them.
TEST_F(CertificatesTest, ValidityDatesPast2038) {
    // With UTC as local time, the dates expected below can be read directly from the clock values.
    ScopedTimeZone tz("UTC");
    struct Case {
        const char* name;
        std::time_t clock;
        const char* caNotBefore;
        const char* caNotAfter;
        int caNotAfterType;
        const char* serverNotAfter;
    } cases[] = {
        {"2037-12-20 12:00", 2144923200, "Dec 19 00:00:00 2037 GMT", "Dec 18 12:00:00 2047 GMT", V_ASN1_UTCTIME,
         "Jul  3 12:00:00 2038 GMT"},
        {"2045-06-01 08:15", 2379917700, "May 31 00:00:00 2045 GMT", "May 30 08:15:00 2055 GMT", V_ASN1_GENERALIZEDTIME,
         "Dec 13 08:15:00 2045 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a vault the next load has to make a new authority at this case's clock, instead
        // of judging the one left by the previous case.
        fs::remove_all(VaultDir());
        clock_ = c.clock;
        TCertStorage vault = getCertificateStorage();
        const TCertificate ca = vault.Entry(0);
        const std::string caText = CertText(ca, Scratch("ca.pem"));
        EXPECT_NE(caText.find(std::string("Not Before: ") + c.caNotBefore), std::string::npos) << caText;
        EXPECT_NE(caText.find(std::string("Not After : ") + c.caNotAfter), std::string::npos) << caText;
        // X.509 uses UTCTime up to 2049 and GeneralizedTime from 2050 on, so the authority ending
        // in 2047 has the first type and the one ending in 2055 the second.
        EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(ca.Cert())), c.caNotAfterType);

        TCertStorage server = MakeServerStorage(getCertificateStorage());
        const std::string serverText = CertText(server.Entry(0), Scratch("server.pem"));
        EXPECT_NE(serverText.find(std::string("Not After : ") + c.serverNotAfter), std::string::npos) << serverText;
        // The tool is told which moment to assume, because it does not see clock_ and would use
        // the real time.
        auto verifyAt = [&](std::time_t at) {
            return Tool({"openssl", "verify", "-attime", std::to_string(at), "-CAfile", Scratch("ca.pem"),
                         Scratch("server.pem")});
        };
        // Only the moment differs: valid a day in, expired after 195 days.
        ProcessResult valid = verifyAt(c.clock + kDay);
        EXPECT_EQ(valid.exitCode, 0) << valid.output;
        // 200 days is past the server certificate's 195 but far within the authority's 3650, so
        // the server certificate is what has expired.
        EXPECT_NE(verifyAt(c.clock + 200 * kDay).exitCode, 0);

        // Far from expiry: kept; past it: renewed.
        clock_ = c.clock + 100 * kDay;
        EXPECT_EQ(getCertificateStorage().Entry(0).Der(), ca.Der());
        // One day beyond the authority's 3650 days. The fixture is administrator by default, so
        // the renewal needs no prompt.
        clock_ = c.clock + 3651 * kDay;
        EXPECT_NE(getCertificateStorage().Entry(0).Der(), ca.Der());
    }
}

TEST_F(CertificatesTest, MissingExtraNamesListIsCreatedEmpty) {
    ASSERT_FALSE(fs::exists(GetExtraNamesPath()));
    TCertificate ca = CreateCACertificate();
    const std::string text = CertText(CreateServerCertificate(ca), Scratch("server.pem"));
    EXPECT_EQ(LineAfter(text, "X509v3 Subject Alternative Name:"),
              "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1");
    // Making a server certificate is what creates the list; the fixture does not write one.
    ASSERT_TRUE(fs::exists(GetExtraNamesPath()));
    EXPECT_EQ(fs::file_size(GetExtraNamesPath()), 0u);
}

TEST_F(CertificatesTest, NameTextsOutsidePrintableStringAreWrittenAsUtf8) {
    struct Case {
        const char* company;
        int type;
    };
    // PrintableString allows letters, digits, blanks and a few marks such as the full stop and
    // parentheses. The ampersand, the at sign and the u with umlaut (bytes C3 BC) lie outside it,
    // and a single one of them moves the whole text to UTF-8.
    const Case cases[] = {
        {"Plain Company Ltd. (EU)", V_ASN1_PRINTABLESTRING},
        {"Smith & Sons", V_ASN1_UTF8STRING},
        {"info@example", V_ASN1_UTF8STRING},
        {"M\xC3\xBCller GmbH", V_ASN1_UTF8STRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.company);
        // The company name becomes the organization entry of the names created next.
        AppIdentity().CompanyName = c.company;
        TCertificate ca = CreateCACertificate();
        X509_NAME* subject = X509_get_subject_name(ca.Cert());
        ASN1_STRING* org = X509_NAME_ENTRY_get_data(
            X509_NAME_get_entry(subject, X509_NAME_get_index_by_NID(subject, NID_organizationName, -1)));
        EXPECT_EQ(ASN1_STRING_type(org), c.type);
        ASN1_STRING* country = X509_NAME_ENTRY_get_data(
            X509_NAME_get_entry(subject, X509_NAME_get_index_by_NID(subject, NID_countryName, -1)));
        // The country code keeps its type whatever the company name needs, so the type is chosen
        // for each entry and not for the whole name.
        EXPECT_EQ(ASN1_STRING_type(country), V_ASN1_PRINTABLESTRING);

        WritePem(Scratch("ca.pem"), ca);
        WritePem(Scratch("server.pem"), CreateServerCertificate(ca));
        // Finding the issuer depends on the server's issuer name matching the authority's subject,
        // so both must have been encoded compatibly.
        ProcessResult verify = Tool({"openssl", "verify", "-CAfile", Scratch("ca.pem"), Scratch("server.pem")});
        EXPECT_EQ(verify.exitCode, 0) << verify.output;
    }
}

// A TLS listener on a free loopback port using the server storage the way
// the WebSocket server does; it answers a fixed number of connections.
class TlsListener {
public:
    TlsListener(const TCertStorage& storage, int connections) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        UseCertStorage(ctx_, storage);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port was left at zero, so bind picks a free one and getsockname tells which. The
        // socket is listening before the constructor returns, and a client may connect at once.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen failed");
        port_ = ntohs(addr.sin_port);
        // Started last, because Serve reads ctx_ and fd_ from the new thread.
        thread_ = std::thread([this, connections] { Serve(connections); });
    }
    ~TlsListener() {
        // Waits until Serve has answered all its connections or given up, and only then releases
        // what the thread uses. A test that makes fewer connections than it announced is held here
        // until the 30-second poll runs out.
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    int Port() const { return port_; }

private:
    void Serve(int connections) {
        for (int i = 0; i < connections; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            timeval tv{20, 0};
            // Limits each read to 20 seconds, so a client that stays silent cannot block the
            // thread for good.
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, client);
            // A failed handshake is no error here: clients that reject the certificate break off,
            // and the loop goes on to the next one.
            if (SSL_accept(ssl) == 1) {
                char buf[64];
                // Discards what arrives until the client closes or the timeout strikes, keeping
                // the connection open while the client completes its checks.
                while (SSL_read(ssl, buf, sizeof buf) > 0) {
                }
            }
            SSL_free(ssl);
            close(client);
        }
    }
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(CertificatesTest, BrowsersTrustingTheAuthorityAcceptTheServer) {
    TCertStorage ca = getCertificateStorage();
    TCertStorage server = MakeServerStorage(getCertificateStorage());
    WritePem(Scratch("ca.pem"), ca.Entry(0));
    // Another authority of the same make but with its own key and name, for the case in which the
    // browser trusts the wrong one.
    WritePem(Scratch("other-ca.pem"), CreateCACertificate());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool accepted;
    };
    const Case cases[] = {
        {"host name",
         {"-CAfile", Scratch("ca.pem"), "-verify_hostname", "localhost", "-servername", "localhost"},
         true},
        {"loopback address", {"-CAfile", Scratch("ca.pem"), "-verify_ip", "127.0.0.1"}, true},
        {"IPv6 loopback address", {"-CAfile", Scratch("ca.pem"), "-verify_ip", "::1"}, true},
        {"name not listed", {"-CAfile", Scratch("ca.pem"), "-verify_hostname", "example.org"}, false},
        {"another authority", {"-CAfile", Scratch("other-ca.pem"), "-verify_hostname", "localhost"}, false},
    };
    // Each case makes one connection, so the number of cases is the number the listener must
    // serve.
    TlsListener listener(server, static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -verify_return_error makes s_client stop with a failure when verification fails. By
        // default it would report the problem and carry on, and the rejected cases could exit with
        // zero.
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(listener.Port()), "-verify_return_error"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r = Tool(argv);
        if (c.accepted) {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
        } else {
            EXPECT_NE(r.exitCode, 0);
        }
    }
}

// A chosen vault may hold an intermediate authority with the root above it:
// the server sends the rest of the vault as its chain.
TEST_F(CertificatesTest, FurtherCertificatesOfAChosenVaultAreSentAsTheChain) {
    // The chosen path counts only under a product name other than the standard ones, as
    // VaultAtAChosenPathIsNeverCreatedOrReplaced shows at its end.
    AppIdentity().ProductName = "Acme Print";
    ConfigSetString("VaultFilePath", Scratch("mine.pfx"));
    TCertificate issuer = CreateCACertificate();
    TCertificate extra = CreateCACertificate();
    TCertStorage mine;
    mine.Add(issuer);
    // The further certificate is stored without a key. Here it is simply a second authority and
    // not the issuer's parent, which is enough to see whether it is passed on.
    mine.Add(TCertificate::Share(extra.Cert(), nullptr));
    WriteFile(Scratch("mine.pfx"), mine.ToPkcs12(GetVaultPassword()));

    TCertStorage server = MakeServerStorage(getCertificateStorage());
    // The new server certificate takes the place of the issuer, and the rest of the vault follows
    // it. The issuer itself is not included.
    ASSERT_EQ(server.Count(), 2u);
    EXPECT_EQ(server.Entry(1).Der(), extra.Der());

    WritePem(Scratch("ca.pem"), issuer);
    TlsListener listener(server, 1);
    ProcessResult r = Tool({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()),
                            "-showcerts", "-verify_return_error", "-CAfile", Scratch("ca.pem")});
    EXPECT_EQ(r.exitCode, 0);
    size_t count = 0;
    // Counts the PEM blocks that -showcerts prints, one for each certificate received; searching
    // from at + 1 moves past the last match.
    for (size_t at = r.output.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = r.output.find("BEGIN CERTIFICATE", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
}

TEST_F(CertificatesTest, MissingVaultAsUserAsksTheAdministratorCopyOnce) {
    admin_ = false;
    // The accepted prompt: the administrator's work is done inside the call, so the vault exists
    // when the user's load continues.
    onElevated_ = [this] { RunAdminCopy(); };
    TCertStorage storage = getCertificateStorage();
    EXPECT_EQ(elevatedRuns_, 1);
    EXPECT_TRUE(storage.Entry(0).HasKey());
    EXPECT_EQ(ReadFile(GetCACopyPath()), storage.Entry(0).Der());
}

TEST_F(CertificatesTest, RefusedPromptForMissingVaultReportsTheVaultCannotBeOpened) {
    admin_ = false;
    // onElevated_ is unset, so the prompt returns with the vault still missing and the load ends
    // with this message instead of asking again.
    EXPECT_EQ(ErrorOf([] { getCertificateStorage(); }),
              "Could not open the Certificate Storage file path `" + VaultPath() + "`");
    EXPECT_EQ(elevatedRuns_, 1);
}

TEST_F(CertificatesTest, UnreadableStandardVaultIsReplacedWithANewAuthority) {
    TCertificate stranger = CreateCACertificate();
    TCertStorage other;
    // A valid vault under a password the program does not use. From outside it is as unreadable as
    // a damaged one, and the authority in it must not turn up again.
    other.Add(stranger);
    const std::pair<const char*, std::string> cases[] = {
        {"damaged file", "not a PKCS#12 file"},
        {"other password", other.ToPkcs12("another password")},
        {"empty file", ""},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        fs::create_directories(VaultDir());
        WriteFile(VaultPath(), content);
        fs::create_directories(GetCADir());
        // The copy beside the vault has to be replaced along with it; otherwise it would no longer
        // show the authority that signs.
        WriteFile(GetCACopyPath(), "stale copy");
        TCertStorage storage = getCertificateStorage();
        EXPECT_NE(storage.Entry(0).CommonName(), stranger.CommonName());
        EXPECT_EQ(ReadFile(GetCACopyPath()), storage.Entry(0).Der());
        EXPECT_TRUE(TCertStorage::FromPkcs12(ReadFile(VaultPath()), GetVaultPassword()));
    }
}

TEST_F(CertificatesTest, VaultStillUnreadableAfterRecreationGivesUp) {
    admin_ = false;
    fs::create_directories(VaultDir());
    WriteFile(VaultPath(), "damaged");
    // The administrator copy runs but leaves a bad file behind, so the second attempt to load
    // fails as well.
    onElevated_ = [this] { WriteFile(VaultPath(), "still damaged"); };
    EXPECT_EQ(ErrorOf([] { getCertificateStorage(); }),
              "The Certificate Storage file `" + VaultPath() +
                  "` could not be loaded even after recreation. Please run the certificates reconfiguration in "
                  "admin mode.");
    // Exactly one prompt: a load that kept recreating the vault would never end here.
    EXPECT_EQ(elevatedRuns_, 1);
}

TEST_F(CertificatesTest, VaultAtAChosenPathIsNeverCreatedOrReplaced) {
    AppIdentity().ProductName = "Acme Print";
    const std::string chosen = Scratch("mine.pfx");
    ConfigSetString("VaultFilePath", chosen);
    EXPECT_EQ(GetVaultFilePath(), chosen);

    EXPECT_EQ(ErrorOf([] { getCertificateStorage(); }),
              "The specified Certificate Storage file path `" + chosen + "` does not exist!");
    EXPECT_FALSE(fs::exists(chosen));
    // Even as administrator, a wrong chosen path must not lead to a standard vault being made
    // instead.
    EXPECT_FALSE(fs::exists(VaultDir()));

    // An authority of the user's own, without name constraints.
    TCertStorage mine;
    mine.Add(WithoutNameConstraints(CreateCACertificate()));
    const std::string pfx = mine.ToPkcs12("chosen secret");
    WriteFile(chosen, pfx);
    EXPECT_EQ(ErrorOf([] { getCertificateStorage(); }),
              "The specified Certificate Storage file path `" + chosen +
                  "` is not valid. Verify the file is PFX format and the specified password is correct.");
    // A wrong password leaves the chosen file byte for byte as it was, whereas a standard vault in
    // the same state would be replaced.
    EXPECT_EQ(ReadFile(chosen), pfx);

    ConfigSetString("VaultPassword", "chosen secret");
    EXPECT_EQ(getCertificateStorage().Entry(0).Der(), mine.Entry(0).Der());
    // It signs every name the server has.
    WriteFile(GetExtraNamesPath(), "printer.lan\n");
    std::vector<std::string> leftOut;
    MakeServerStorage(getCertificateStorage(), &leftOut);
    EXPECT_EQ(leftOut, std::vector<std::string>{});
    EXPECT_EQ(ReadFile(chosen), pfx);

    // An expired authority of the user's own is used as it is.
    clock_ += 4000 * kDay;
    // 4000 days exceeds the 3650 the authority is valid for, and at the standard location this
    // would start a renewal.
    EXPECT_EQ(getCertificateStorage().Entry(0).Der(), mine.Entry(0).Der());
    EXPECT_EQ(ReadFile(chosen), pfx);
    EXPECT_EQ(elevatedRuns_, 0);

    // The standard names keep the standard location and password.
    AppIdentity().ProductName = "Ferrowick Lite";
    // The configuration still holds the chosen path and password; under this product name both are
    // ignored.
    EXPECT_EQ(GetVaultFilePath(), VaultPath());
    EXPECT_NE(GetVaultPassword(), "chosen secret");
}

// An administrator copy serving a desktop user reaches a vault at a chosen
// path only as that user: the user's settings could name any file called
// "vault.db", and the administrator would delete and rewrite it.  Runs in a
// copy of this program, since taking the user on cannot be undone.
TEST_F(CertificatesTest, AdministratorCopyTouchesAChosenVaultOnlyAsTheUser) {
    // This branch runs in the child process that the second half of the test starts; the variable
    // tells the two apart.
    if (std::getenv("TAVREL_ACTING_CHILD")) {
        // A file of the administrator's that the user may read but not
        // change, outside this test's own folders.
        auto systemTemp = std::make_unique<ScopedEnv>("TMPDIR", nullptr);
        TempDir system("tavrel-system");
        // Only the creation of the folder above needed the system's temporary directory, so the
        // redirection ends here.
        systemTemp.reset();
        // Others may enter the folder and read the file but not write to either, so a rewrite can
        // succeed only with administrator rights.
        ASSERT_EQ(chmod(system.path().c_str(), 0755), 0);
        const std::string chosen = system / "vault.db";
        WriteFile(chosen, "the administrator's own data");
        ASSERT_EQ(chmod(chosen.c_str(), 0644), 0);
        // The user's settings name it as their vault.
        AppIdentity().ProductName = "Acme Print";
        ConfigSetString("VaultFilePath", chosen);

        // The environment of a root process started through sudo by nobody, which makes nobody the
        // user to act as.
        ScopedEnv user("USER", "root");
        ScopedEnv sudoUser("SUDO_USER", "nobody");
        ASSERT_TRUE(ActAsSessionUserForFiles());
        // Any exception will do; what counts is that the file below is unchanged.
        EXPECT_ANY_THROW(getCertificateStorage());
        EXPECT_EQ(ReadFile(chosen), "the administrator's own data");
        // The administrator's file rights again, for the folders' removal.
        static TAdministratorFiles administrator;
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
    // Without this test's own temporary folder: the copy's home must be one
    // the user can reach.
    std::vector<std::string> env = {"TAVREL_ACTING_CHILD=1"};
    // Passes on every variable but TMPDIR; rfind with position 0 tests whether the entry begins
    // with the name.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    ProcessOptions options;
    options.env = env;
    const ProcessResult r =
        RunProcess(tavrel::test::WithEmulator(
                       {fs::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=CertificatesTest.AdministratorCopyTouchesAChosenVaultOnlyAsTheUser"}),
                   options);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The exit status is not enough, because a filter that matches no test can also end with zero.
    // The summary line proves that one test ran and passed.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST_F(CertificatesTest, AuthorityCopyDeletedByHandIsWrittenAgain) {
    TCertStorage first = getCertificateStorage();
    fs::remove(GetCACopyPath());
    TCertStorage second = getCertificateStorage();
    // Compared with the first load, so the missing copy must have been written from the existing
    // vault and not by making a new authority.
    EXPECT_EQ(ReadFile(GetCACopyPath()), first.Entry(0).Der());
}

TEST_F(CertificatesTest, DeleteFileOrFailAcceptsMissingFilesOnly) {
    EXPECT_NO_THROW(DeleteFileOrFail(Scratch("absent")));
    WriteFile(Scratch("present"), "x");
    EXPECT_NO_THROW(DeleteFileOrFail(Scratch("present")));
    EXPECT_FALSE(fs::exists(Scratch("present")));
    // A folder cannot be unlinked as a file even by root, so this failure does not depend on who
    // runs the test.
    fs::create_directories(Scratch("folder"));
    EXPECT_EQ(ErrorOf([&] { DeleteFileOrFail(Scratch("folder")); }),
              "Could not delete file \"" + Scratch("folder") +
                  "\". The file may be locked by another process or you may lack write permissions on the directory. "
                  "Please close any application that might be using it and retry.");
}

TEST_F(CertificatesTest, AuthorityNearOrPastExpiryIsRenewedAsTheAdministratorAllows) {
    struct Case {
        const char* name;
        long daysLater;
        bool admin;
        bool promptRenews;  // what the administrator copy does when asked
        bool renewed;
        int prompts;
    };
    // The authority lasts 3650 days, so 3640 leaves ten and 3651 is one past the end. An
    // administrator renews early and without a prompt. A user is not asked while the authority is
    // still valid, and after a refusal keeps the expired one.
    const Case cases[] = {
        {"far from expiry, administrator", 100, true, false, false, 0},
        {"ten days left, administrator", 3640, true, false, true, 0},
        {"ten days left, user", 3640, false, true, false, 0},
        {"expired, administrator", 3651, true, false, true, 0},
        {"expired, user, prompt accepted", 3651, false, true, true, 1},
        {"expired, user, prompt refused", 3651, false, false, false, 1},
    };
    const std::time_t start = clock_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock_ = start;
        admin_ = true;
        // Each case starts from a new authority made at the start time by an administrator; the
        // clock and the rights of the case apply only afterwards.
        fs::remove_all(VaultDir());
        const TCertificate original = getCertificateStorage().Entry(0);

        clock_ = start + c.daysLater * kDay;
        admin_ = c.admin;
        elevatedRuns_ = 0;
        // An empty function stands for the refused prompt, which is still counted in
        // elevatedRuns_.
        onElevated_ = c.promptRenews ? std::function<void()>([this] { RunAdminCopy(); }) : nullptr;
        TCertStorage loaded = getCertificateStorage();
        EXPECT_EQ(elevatedRuns_, c.prompts);
        const bool renewed = loaded.Entry(0).Der() != original.Der();
        EXPECT_EQ(renewed, c.renewed);
        if (renewed) {
            EXPECT_NE(loaded.Entry(0).CommonName(), original.CommonName());
            // The renewed authority is in the vault and its copy.
            EXPECT_EQ(ReadFile(GetCACopyPath()), loaded.Entry(0).Der());
            // Read from the file itself, because the storage returned in memory could be new while
            // the vault still held the old authority.
            auto reread = TCertStorage::FromPkcs12(ReadFile(VaultPath()), GetVaultPassword());
            ASSERT_TRUE(reread);
            EXPECT_EQ(reread->Entry(0).Der(), loaded.Entry(0).Der());
        }
    }
}

// The vault is readable by every local user, so its key must not be able to
// vouch for anything but this server: the authority permits only localhost,
// the loopback addresses and the user's extra names.
TEST_F(CertificatesTest, TheAuthoritysKeyVouchesOnlyForTheServersNames) {
    constexpr int kOk = X509_V_OK, kRefused = X509_V_ERR_PERMITTED_VIOLATION;
    struct Case {
        const char* name;
        int before;   // the authority made without extra names
        int renewed;  // after "printer.lan" and 10.0.0.5 were added
    };
    const Case cases[] = {
        {"DNS:example.com", kRefused, kRefused},
        {"IP:93.184.216.34", kRefused, kRefused},
        {"IP:2001:db8::1", kRefused, kRefused},
        {"DNS:localhost", kOk, kOk},
        {"IP:127.0.0.53", kOk, kOk},
        {"IP:::1", kOk, kOk},
        {"DNS:printer.lan", kRefused, kOk},
        {"DNS:tray.printer.lan", kRefused, kOk},
        {"DNS:printer.lan.example.com", kRefused, kRefused},
        {"IP:10.0.0.5", kRefused, kOk},
        {"IP:10.0.0.6", kRefused, kRefused},
    };
    const TCertificate first = getCertificateStorage().Entry(0);
    for (const Case& c : cases) EXPECT_EQ(VerifyError(first, SignedWithKeyOf(first, c.name)), c.before) << c.name;
    EXPECT_EQ(VerifyError(first, CreateServerCertificate(first)), kOk);

    // Until the authority is renewed, the server certificate carries only
    // what it may sign (a refused privilege prompt leaves it so).
    WriteFile(GetExtraNamesPath(), "printer.lan\n10.0.0.5\nlocalhost\n");
    std::vector<std::string> leftOut;
    const TCertificate narrow = CreateServerCertificate(first, &leftOut);
    // localhost from the list is not reported, since the first authority already permits it; it
    // therefore appears a second time at the end of the names below.
    EXPECT_EQ(leftOut, (std::vector<std::string>{"printer.lan", "10.0.0.5"}));
    EXPECT_EQ(LineAfter(CertText(narrow, Scratch("narrow.pem")), "X509v3 Subject Alternative Name:"),
              "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:localhost");
    EXPECT_EQ(VerifyError(first, narrow), kOk);

    // This load finds that the authority's constraints no longer match the list and renews it; the
    // fixture is administrator, so no prompt is involved.
    const TCertificate renewed = getCertificateStorage().Entry(0);
    ASSERT_NE(renewed.CommonName(), first.CommonName());
    for (const Case& c : cases) EXPECT_EQ(VerifyError(renewed, SignedWithKeyOf(renewed, c.name)), c.renewed) << c.name;
    // Emptied so that the next check sees only what the following call reports.
    leftOut.clear();
    const TCertificate server = CreateServerCertificate(renewed, &leftOut);
    EXPECT_EQ(leftOut, std::vector<std::string>{});
    EXPECT_EQ(VerifyError(renewed, server), kOk);
    WritePem(Scratch("ca.pem"), renewed);
    WritePem(Scratch("server.pem"), server);
    // The tool checks the host name as well as the chain, so the added name must be both listed in
    // the certificate and permitted by the authority.
    ProcessResult verify = Tool({"openssl", "verify", "-CAfile", Scratch("ca.pem"), "-verify_hostname", "printer.lan",
                                 Scratch("server.pem")});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

// Authorities made before the constraints existed, or for other extra
// names, are replaced the way an expired one is: new key, name and serial,
// vault and copy together, through the privilege prompt for a user.
TEST_F(CertificatesTest, AuthorityWithoutTheCurrentConstraintsIsRenewedAtTheNextLoad) {
    const char* const names = "printer.lan\n10.0.0.5\n";
    struct Case {
        const char* name;
        bool unconstrained;  // the vault holds an authority of an older version
        const char* namesLater;
        bool admin;
        bool promptRenews;
        bool renewed;
        int prompts;
    };
    // The names are compared as a set: another order or a repetition changes nothing, while one
    // name more or fewer leads to a renewal. Unlike an approaching expiry, this makes even a user
    // see the prompt at once.
    const Case cases[] = {
        {"same names in another order, one twice", false, "10.0.0.5\nprinter.lan\nprinter.lan\n", false, true, false,
         0},
        {"a name added, administrator", false, "printer.lan\n10.0.0.5\nscanner.lan\n", true, false, true, 0},
        {"a name removed, user, prompt accepted", false, "printer.lan\n", false, true, true, 1},
        {"no constraints, administrator", true, names, true, false, true, 0},
        {"no constraints, user, prompt accepted", true, names, false, true, true, 1},
        {"no constraints, user, prompt refused", true, names, false, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin_ = true;
        fs::remove_all(VaultDir());
        WriteFile(GetExtraNamesPath(), names);
        TCertificate original = getCertificateStorage().Entry(0);
        if (c.unconstrained) {
            original = WithoutNameConstraints(original);
            TCertStorage old;
            old.Add(original);
            // Only the vault gets the older kind of authority; the copy beside it still shows the
            // constrained one made a moment ago.
            WriteFile(VaultPath(), old.ToPkcs12(GetVaultPassword()));
        }

        WriteFile(GetExtraNamesPath(), c.namesLater);
        admin_ = c.admin;
        elevatedRuns_ = 0;
        onElevated_ = c.promptRenews ? std::function<void()>([this] { RunAdminCopy(); }) : nullptr;
        TCertStorage loaded = getCertificateStorage();
        EXPECT_EQ(elevatedRuns_, c.prompts);
        EXPECT_EQ(loaded.Entry(0).Der() != original.Der(), c.renewed);
        // False in just one case: the unconstrained authority whose renewal was refused. The first
        // case keeps its authority because its constraints already fit.
        EXPECT_EQ(HasCurrentNameConstraints(loaded.Entry(0)), c.renewed || !c.unconstrained);
        // Holds without a renewal too. After the refused prompt the copy must show the
        // unconstrained authority from the vault, so loading also brings a differing copy up to
        // date.
        EXPECT_EQ(ReadFile(GetCACopyPath()), loaded.Entry(0).Der());
        auto reread = TCertStorage::FromPkcs12(ReadFile(VaultPath()), GetVaultPassword());
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->Entry(0).Der(), loaded.Entry(0).Der());
        if (c.renewed) {
            EXPECT_NE(loaded.Entry(0).CommonName(), original.CommonName());
        }
        if (!c.renewed && c.unconstrained) {
            // The reinstallation says so instead of reporting success.
            TCertInstallReport report = ReinstallCertificates();
            // The authority can still be loaded and used, so only this text tells the user that it
            // kept its old, unlimited reach.
            EXPECT_NE(report.FailureText().find("was not renewed"), std::string::npos) << report.FailureText();
        }
    }
}

}  // namespace
}  // namespace tavrel::test
