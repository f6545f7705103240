#include "security/Cms.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/CommonUtils.h"
#include "security/CertStorage.h"

namespace tavrel {

TCertificateWithKey TCertificateWithKey::Share(X509* cert, EVP_PKEY* key) {
    TCertificateWithKey out;
    if (cert && X509_up_ref(cert) == 1) out.cert.reset(cert, X509_free);
    if (key && EVP_PKEY_up_ref(key) == 1) out.key.reset(key, EVP_PKEY_free);
    return out;
}

std::string DecryptCmsBase64(const std::string& base64, const TCertificateWithKey& recipient) {
    if (!recipient) throw EDecryptError("No session certificate");
    bool valid = false;
    const std::string der = Base64DecodeText(base64, &valid);
    if (!valid || der.empty()) throw EDecryptError("Invalid Base64 data");
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!in || !out) throw EDecryptError("Out of memory");
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(d2i_CMS_bio(in.get(), nullptr),
                                                                          CMS_ContentInfo_free);
    if (!cms) throw EDecryptError("Not a CMS message: " + TakeOpenSSLErrors());
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
        throw EDecryptError("Not a CMS enveloped-data message");
    // Naming the certificate makes OpenSSL decrypt for that recipient only.
    if (CMS_decrypt(cms.get(), recipient.key.get(), recipient.cert.get(), nullptr, out.get(), 0) != 1)
        throw EDecryptError(TakeOpenSSLErrors());
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace tavrel
