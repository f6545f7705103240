// In-memory certificate storage: an ordered list of X.509 certificates, each
// with its private key when it has one, plus the PKCS#12 and DER forms the
// vault and the certificate copies use.
//
// Ownership: a TCertificate holds one reference to its X509 and one to its
// EVP_PKEY.  Copying takes new references (the objects are never modified
// after creation, so copies may be used from other threads); moving transfers
// them.  A storage owns its entries the same way.
#pragma once

#include "core/FileUtils.h"

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/Exceptions.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(ECertificateError, Exception);

class TCertificate {
public:
    TCertificate() = default;
    // Takes over one reference of each (key may be null).
    TCertificate(X509* cert, EVP_PKEY* key) : cert_(cert), key_(key) {}
    ~TCertificate();
    TCertificate(const TCertificate& other);
    TCertificate& operator=(const TCertificate& other);
    TCertificate(TCertificate&& other) noexcept;
    TCertificate& operator=(TCertificate&& other) noexcept;

    // New references to objects someone else owns.
    static TCertificate Share(X509* cert, EVP_PKEY* key);

    explicit operator bool() const { return cert_ != nullptr; }
    X509* Cert() const { return cert_; }
    EVP_PKEY* Key() const { return key_; }
    bool HasKey() const { return key_ != nullptr; }

    // The subject's commonName as UTF-8 (empty when absent).
    std::string CommonName() const;
    // The certificate alone, DER-encoded.
    std::string Der() const;
    // The certificate alone as PEM text, as OpenSSL writes it.
    std::string Pem() const;
    // The certificate's RSA public key (PKCS #1) as a PEM block labelled
    // RSA PUBLIC KEY, lines of 64 characters, no line feed after the end
    // marker.  Throws ECertificateError when the key is not an RSA key.
    std::string RsaPublicKeyPem() const;

private:
    void Release();
    X509* cert_ = nullptr;
    EVP_PKEY* key_ = nullptr;
};

class TCertStorage {
public:
    bool Empty() const { return entries_.empty(); }
    size_t Count() const { return entries_.size(); }
    // Entry 0 is the authority in a vault, the server certificate in the
    // server's storage.  Throws ECertificateError when out of range.
    const TCertificate& Entry(size_t index) const;
    void Add(TCertificate cert) { entries_.push_back(std::move(cert)); }
    void RemoveFirst();
    void Clear() { entries_.clear(); }
    const std::vector<TCertificate>& Entries() const { return entries_; }

    // Parses a PKCS#12 file image.  The certificate matching the private key
    // comes first, the other certificates follow in file order.  Files made
    // with old ciphers (RC2, 3DES) are read too.  Empty on a wrong password or
    // damaged data.
    static std::optional<TCertStorage> FromPkcs12(const std::string& data, const std::string& password);
    // Entry 0 with its key and the others as extra certificates, with the
    // library's default protection.  Throws ECertificateError.
    std::string ToPkcs12(const std::string& password) const;

private:
    std::vector<TCertificate> entries_;
};

// Installs entry 0 (with its key) as the certificate of a TLS context and the
// other entries as its chain.  Throws ECertificateError.
void UseCertStorage(SSL_CTX* ctx, const TCertStorage& storage);

// The text of the library's error queue, emptied ("unknown error" when none).
std::string TakeOpenSSLErrors();

}  // namespace tavrel
