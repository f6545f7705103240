#include "server/TlsSettings.h"

#include "core/CommonUtils.h"
#include "security/CertStorage.h"

#include <openssl/err.h>

#include <strings.h>

#include <cstring>

namespace tavrel::server {

namespace {

bool IsTls13Name(const char* openssl) { return strncmp(openssl, "TLS_", 4) == 0; }

void ApplyVersions(SSL_CTX* ctx, TSslTlsVersions versions) {
    if (versions == 0) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
        return;
    }
    struct Step {
        unsigned bit;
        int version;
        uint64_t off;
    };
    // SSL 2 has no support at all in OpenSSL 3; it can only be left out.
    static const Step steps[] = {
        {kSSL3, SSL3_VERSION, SSL_OP_NO_SSLv3},      {kTLS1, TLS1_VERSION, SSL_OP_NO_TLSv1},
        {kTLS11, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1}, {kTLS12, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
        {kTLS13, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
    };
    int lo = 0, hi = 0;
    for (const Step& s : steps) {
        if (versions & s.bit) {
            if (lo == 0) lo = s.version;
            hi = s.version;
        }
    }
    if (lo == 0) throw ETlsNoVersionError("No TLS version that this server supports is enabled");
    SSL_CTX_set_min_proto_version(ctx, lo);
    SSL_CTX_set_max_proto_version(ctx, hi);
    // A set with holes (TLS 1.0 and 1.2 without 1.1) needs the holes closed.
    for (const Step& s : steps)
        if (s.version > lo && s.version < hi && !(versions & s.bit)) SSL_CTX_set_options(ctx, s.off);
    // OpenSSL 3 refuses TLS 1.0 and 1.1 handshakes above security level 0;
    // enabling them in the settings is meant to make them work.
    if (versions & (kSSL3 | kTLS1 | kTLS11)) SSL_CTX_set_security_level(ctx, 0);
}

void ApplyCipherSuites(SSL_CTX* ctx, const std::string& text) {
    if (text.empty()) return;
    std::string legacy, tls13;
    for (int i : EnabledCipherSuites(text)) {
        const char* name = kCipherSuites[i].OpenSSLName;
        if (!*name) continue;
        std::string& list = IsTls13Name(name) ? tls13 : legacy;
        if (!list.empty()) list += ':';
        list += name;
    }
    // Every suite the text does not name is disabled, also when that leaves
    // one protocol generation with none.
    if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1)
        throw ETlsSetupError("Cannot set the TLS 1.3 cipher suites: " + TakeOpenSSLErrors());
    if (legacy.empty()) {
        // OpenSSL has no way to say "no TLS 1.2 suite" except a list that
        // matches nothing; it then reports failure, which is what we want.
        SSL_CTX_set_cipher_list(ctx, "-ALL");
        ERR_clear_error();
    } else if (SSL_CTX_set_cipher_list(ctx, legacy.c_str()) != 1) {
        ERR_clear_error();
    }
}

}  // namespace

std::vector<int> EnabledCipherSuites(const std::string& text) {
    std::vector<std::string> names = SplitCommaText(text);
    std::vector<int> out;
    for (int i = 0; i < kCipherSuiteCount; ++i) {
        for (const std::string& n : names) {
            if (strcasecmp(n.c_str(), kCipherSuites[i].Name) == 0) {
                out.push_back(i);
                break;
            }
        }
    }
    return out;
}

std::vector<int> DefaultCipherSuites() {
    std::vector<int> out;
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SslCtxDeleter());
    if (!ctx) return out;
    ApplyVersions(ctx.get(), 0);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < kCipherSuiteCount; ++i) {
        for (int k = 0; ciphers && k < sk_SSL_CIPHER_num(ciphers); ++k) {
            if (strcmp(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, k)), kCipherSuites[i].OpenSSLName) == 0) {
                out.push_back(i);
                break;
            }
        }
    }
    return out;
}

SslCtxPtr MakeServerContext(X509* cert, EVP_PKEY* key, const TlsServerSettings& settings) {
    if (!cert || !key) throw ETlsSetupError("No server certificate with a private key");
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SslCtxDeleter());
    if (!ctx) throw ETlsSetupError("Cannot create the TLS context: " + TakeOpenSSLErrors());
    SSL_CTX* c = ctx.get();
    if (SSL_CTX_use_certificate(c, cert) != 1 || SSL_CTX_use_PrivateKey(c, key) != 1 ||
        SSL_CTX_check_private_key(c) != 1)
        throw ETlsSetupError("The server certificate and key cannot be used: " + TakeOpenSSLErrors());
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Browsers drop page connections without a TLS close: that is an
    // ordinary end, not an error to log.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    ApplyVersions(c, settings.Versions);
    ApplyCipherSuites(c, settings.CipherSuites);
    return ctx;
}

}  // namespace tavrel::server
