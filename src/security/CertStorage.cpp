/*
 * Moves certificates and keys between PKCS#12 images, OpenSSL objects, DER or PEM text and a TLS
 * context. Reading a vault takes two steps: FromPkcs12 decodes it while a private library context
 * is the thread's default, then, with that default restored, re-encodes each object before it
 * enters the storage. Writing and TLS setup start from the storage and treat entry 0 as the
 * certificate that goes with the key. An unreadable image gives an empty optional, while failures
 * in ToPkcs12 and UseCertStorage throw.
 */
#include "security/CertStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace tavrel {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509StackFree {
    // Drops one reference on each certificate as well as freeing the stack, so a stack held this
    // way must own a reference to each element.
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Old vaults use RC2/3DES, which only the "legacy" provider offers.  Loading
// it into the global context would also offer those ciphers to TLS, so the
// vault is read in a context of its own.
OSSL_LIB_CTX* VaultReadContext() {
    // Built once, on first use, and kept until the process ends. If creation fails it stays null,
    // and the vault is then read in the thread's current default context.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c) {
            OSSL_PROVIDER_load(c, "legacy");
            // Loading a provider explicitly turns off the automatic fallback to "default", so
            // without this line the context would offer only the legacy algorithms.
            OSSL_PROVIDER_load(c, "default");
        }
        return c;
    }();
    return ctx;
}

// Makes the vault context this thread's default for the scope.
class ScopedLibContext {
public:
    explicit ScopedLibContext(OSSL_LIB_CTX* ctx) : active_(ctx != nullptr) {
        // The default context is per thread, so other threads keep theirs while a vault is being
        // read.
        if (active_) previous_ = OSSL_LIB_CTX_set0_default(ctx);
    }
    ~ScopedLibContext() {
        if (active_) OSSL_LIB_CTX_set0_default(previous_);
    }
    ScopedLibContext(const ScopedLibContext&) = delete;
    ScopedLibContext& operator=(const ScopedLibContext&) = delete;

private:
    bool active_;
    OSSL_LIB_CTX* previous_ = nullptr;
};

// Objects decoded in the vault context keep references to its providers;
// re-encoding them binds them to the global context the rest of the program
// (TLS, CMS) uses.
X509* RebindCert(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return nullptr;
    const unsigned char* p = der;
    // Binds to whichever context is the default now, so this must run after ScopedLibContext has
    // ended. The call advances p, which is why der keeps the start for freeing.
    X509* out = d2i_X509(nullptr, &p, len);
    OPENSSL_free(der);
    return out;
}

EVP_PKEY* RebindKey(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key, &der);
    if (len <= 0) return nullptr;
    const unsigned char* p = der;
    EVP_PKEY* out = d2i_AutoPrivateKey(nullptr, &p, len);
    // The buffer holds the private key unencrypted, so it is wiped before it goes back to the
    // heap.
    OPENSSL_cleanse(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::string TakeOpenSSLErrors() {
    std::string text;
    unsigned long code;
    char buf[256];
    // Takes the oldest error first and empties this thread's queue; two queued errors come out as
    // "first; second".
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

TCertificate::~TCertificate() { Release(); }

void TCertificate::Release() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
    cert_ = nullptr;
    key_ = nullptr;
}

TCertificate TCertificate::Share(X509* cert, EVP_PKEY* key) {
    // The constructor takes over a reference without adding one, so the extra ones are taken here
    // and the caller keeps its own.
    if (cert) X509_up_ref(cert);
    if (key) EVP_PKEY_up_ref(key);
    return TCertificate(cert, key);
}

// Both members start out null, so the move assignment used here has nothing to release.
TCertificate::TCertificate(const TCertificate& other) { *this = Share(other.cert_, other.key_); }

TCertificate& TCertificate::operator=(const TCertificate& other) {
    // The temporary takes its references before the old ones are dropped, so an object shared by
    // both sides survives.
    if (this != &other) *this = Share(other.cert_, other.key_);
    return *this;
}

TCertificate::TCertificate(TCertificate&& other) noexcept : cert_(other.cert_), key_(other.key_) {
    other.cert_ = nullptr;
    other.key_ = nullptr;
}

TCertificate& TCertificate::operator=(TCertificate&& other) noexcept {
    // Without this test a self-move would release the objects and then lose the pointers.
    if (this != &other) {
        Release();
        cert_ = other.cert_;
        key_ = other.key_;
        other.cert_ = nullptr;
        other.key_ = nullptr;
    }
    return *this;
}

std::string TCertificate::CommonName() const {
    if (!cert_) return {};
    X509_NAME* name = X509_get_subject_name(cert_);
    // Starting at -1 searches from the first entry, so the first commonName wins when the subject
    // has several.
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

std::string TCertificate::Der() const {
    if (!cert_) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509(cert_, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string TCertificate::Pem() const {
    if (!cert_) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert_) != 1)
        throw ECertificateError("Unable to write the certificate: " + TakeOpenSSLErrors());
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before bio is destroyed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string TCertificate::RsaPublicKeyPem() const {
    EVP_PKEY* key = cert_ ? X509_get0_pubkey(cert_) : nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw ECertificateError("The certificate has no RSA public key");
    // For an RSA key this is the PKCS #1 RSAPublicKey structure.
    unsigned char* der = nullptr;
    const int len = i2d_PublicKey(key, &der);
    if (len <= 0) throw ECertificateError("Unable to encode the public key: " + TakeOpenSSLErrors());
    // Four characters for every three bytes begun, plus the terminator EVP_EncodeBlock writes. For
    // 270 bytes that is 4 * 90 + 1 = 361; the resize below leaves 360, split into five lines of 64
    // and one of 40.
    std::string base64(4 * ((static_cast<size_t>(len) + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, len);
    OPENSSL_free(der);
    base64.resize(static_cast<size_t>(written));
    std::string pem = "-----BEGIN RSA PUBLIC KEY-----\n";
    for (size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
    return pem + "-----END RSA PUBLIC KEY-----";
}

const TCertificate& TCertStorage::Entry(size_t index) const {
    if (index >= entries_.size())
        throw ECertificateError("The certificate storage has no entry " + std::to_string(index));
    return entries_[index];
}

void TCertStorage::RemoveFirst() {
    if (!entries_.empty()) entries_.erase(entries_.begin());
}

std::optional<TCertStorage> TCertStorage::FromPkcs12(const std::string& data, const std::string& password) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    bool parsed = false;
    {
        ScopedLibContext scope(VaultReadContext());
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
        Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
        parsed = p12 && PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &extra) == 1;
    }
    // Errors from a wrong password or damaged data must not linger and turn up in the text of a
    // later, unrelated failure.
    ERR_clear_error();
    // Both owners are set up before the result is tested, so every return below frees what the
    // parser handed out.
    X509StackPtr extraOwner(extra);
    TCertificate loaded(cert, key);
    if (!parsed) return std::nullopt;

    TCertStorage storage;
    // With no certificate matching a key, the first of the extra ones becomes entry 0, without a
    // key.
    if (loaded.Cert()) {
        X509* c = RebindCert(loaded.Cert());
        EVP_PKEY* k = loaded.Key() ? RebindKey(loaded.Key()) : nullptr;
        TCertificate entry(c, k);
        // A key that cannot be carried over rejects the whole image instead of yielding an entry
        // that silently lacks it; entry already owns whichever half succeeded.
        if (!c || (loaded.Key() && !k)) return std::nullopt;
        storage.Add(std::move(entry));
    }
    for (int i = 0; extra && i < sk_X509_num(extra); ++i) {
        X509* c = RebindCert(sk_X509_value(extra, i));
        if (!c) return std::nullopt;
        storage.Add(TCertificate(c, nullptr));
    }
    if (storage.Empty()) return std::nullopt;
    return storage;
}

std::string TCertStorage::ToPkcs12(const std::string& password) const {
    if (entries_.empty()) throw ECertificateError("The certificate storage is empty");
    X509StackPtr extra(sk_X509_new_null());
    if (!extra) throw ECertificateError("Out of memory");
    for (size_t i = 1; i < entries_.size(); ++i) {
        if (!sk_X509_push(extra.get(), entries_[i].Cert())) throw ECertificateError("Out of memory");
        // The push stores the bare pointer. The reference the stack will later drop is taken only
        // once the push has succeeded, so a failed push leaks none.
        X509_up_ref(entries_[i].Cert());
    }
    const TCertificate& first = entries_.front();
    Pkcs12Ptr p12(PKCS12_create(password.c_str(), nullptr, first.Key(), first.Cert(), extra.get(), 0, 0, 0, 0, 0));
    if (!p12) throw ECertificateError("PKCS#12 encoding failed: " + TakeOpenSSLErrors());
    unsigned char* der = nullptr;
    int len = i2d_PKCS12(p12.get(), &der);
    if (len <= 0) throw ECertificateError("PKCS#12 encoding failed: " + TakeOpenSSLErrors());
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

void UseCertStorage(SSL_CTX* ctx, const TCertStorage& storage) {
    const TCertificate& first = storage.Entry(0);
    if (!first.HasKey()) throw ECertificateError("The server certificate has no private key");
    if (SSL_CTX_use_certificate(ctx, first.Cert()) != 1 || SSL_CTX_use_PrivateKey(ctx, first.Key()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        throw ECertificateError("The server certificate cannot be used: " + TakeOpenSSLErrors());
    // The chain belongs to the context's current certificate, so this follows the calls that set
    // it. Clearing first makes a repeated call replace the chain instead of extending it.
    SSL_CTX_clear_chain_certs(ctx);
    for (size_t i = 1; i < storage.Count(); ++i) {
        // The "add1" form takes its own reference, so the storage need not outlive the context.
        if (SSL_CTX_add1_chain_cert(ctx, storage.Entries()[i].Cert()) != 1)
            throw ECertificateError("The certificate chain cannot be used: " + TakeOpenSSLErrors());
    }
}

}  // namespace tavrel
