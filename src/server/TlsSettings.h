// TLS for the connection server: the settings' version set and cipher-suite
// names turned into one OpenSSL server context.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "security/KivHTTP.h"

namespace tavrel::server {

TAVREL_DECLARE_EXCEPTION(ETlsSetupError, Exception);
// The enabled versions hold none that OpenSSL can offer.
TAVREL_DECLARE_EXCEPTION(ETlsNoVersionError, ETlsSetupError);

// The TLS versions a server may enable: the bits the "SslTlsVersions"
// setting is parsed into.
using TlsVersionBits = unsigned;
constexpr TlsVersionBits kSSL2 = kSslTlsSSL2;
constexpr TlsVersionBits kSSL3 = kSslTlsSSL3;
constexpr TlsVersionBits kTLS1 = kSslTlsTLS1;
constexpr TlsVersionBits kTLS11 = kSslTlsTLS11;
constexpr TlsVersionBits kTLS12 = kSslTlsTLS12;
constexpr TlsVersionBits kTLS13 = kSslTlsTLS13;
// A set of those bits; empty keeps the defaults (TLS 1.2 and 1.3).
using TSslTlsVersions = tavrel::TSslTlsVersions;

struct TCipherSuiteName {
    const char* Name;         // as the settings write it
    const char* OpenSSLName;  // empty: OpenSSL does not offer the suite
};
constexpr int kCipherSuiteCount = 242;
extern const TCipherSuiteName kCipherSuites[kCipherSuiteCount];

// The numbers of the suites a "CipherSuites" text enables (names compared
// without letter case; unknown names ignored), in number order.
std::vector<int> EnabledCipherSuites(const std::string& text);

// The versions and suites a server enables when the settings name none.
constexpr TSslTlsVersions kDefaultTlsVersions = kTLS12 | kTLS13;
std::vector<int> DefaultCipherSuites();
// The versions OpenSSL 3 refuses by policy: they can be named, never offered.
constexpr TSslTlsVersions kUnavailableTlsVersions = kSSL2 | kSSL3;

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

struct TlsServerSettings {
    TSslTlsVersions Versions = 0;
    std::string CipherSuites;  // empty keeps OpenSSL's defaults
};

// A server context for the certificate and its key (both up-referenced):
// no session cache, no tickets, no renegotiation, no client certificate.
// Throws ETlsSetupError when the certificate, key or settings are unusable.
SslCtxPtr MakeServerContext(X509* cert, EVP_PKEY* key, const TlsServerSettings& settings);

}  // namespace tavrel::server
