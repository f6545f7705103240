// File passwords a page sends encrypted for the service's authority (or a
// session certificate): Base64 of CMS enveloped data.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "core/Exceptions.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EDecryptError, Exception);

// A certificate with its private key (reference-counted OpenSSL objects).
struct TCertificateWithKey {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
    explicit operator bool() const { return cert && key; }
    // Takes one more reference on each (the caller keeps its own).
    static TCertificateWithKey Share(X509* cert, EVP_PKEY* key);
};

// The plain text of Base64 CMS enveloped data, decrypted for recipient only.
// Throws EDecryptError with the library's reason.
std::string DecryptCmsBase64(const std::string& base64, const TCertificateWithKey& recipient);

}  // namespace tavrel
