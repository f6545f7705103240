/*
 * Checks TCertStorage as a container that survives a round trip through PKCS#12, and the PEM texts
 * of TCertificate against what the openssl tool prints. Certificates come from the program's own
 * creation functions or from the tool, are packed and loaded again, and are then compared by their
 * DER bytes and keys. Wrong passwords and damaged input must give an empty result, while a bad
 * index or an unsuitable key throws.
 */
#include "security/CertStorage.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "security/CertTestSupport.h"
#include "security/Certificates.h"

namespace tavrel::test {
namespace {

using CertStorageTest = CertFixture;

TEST_F(CertStorageTest, Pkcs12KeepsKeyedCertificateFirstAndRejectsWrongInput) {
    TCertificate ca = CreateCACertificate();
    TCertificate server = CreateServerCertificate(ca);
    TCertStorage storage;
    storage.Add(server);
    // Added without its key, so that after loading only entry 0 may report one.
    storage.Add(TCertificate::Share(ca.Cert(), nullptr));

    const std::string pfx = storage.ToPkcs12("pw one");
    auto loaded = TCertStorage::FromPkcs12(pfx, "pw one");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->Count(), 2u);
    EXPECT_EQ(loaded->Entry(0).Der(), server.Der());
    ASSERT_TRUE(loaded->Entry(0).HasKey());
    EXPECT_EQ(EVP_PKEY_eq(loaded->Entry(0).Key(), server.Key()), 1);
    EXPECT_EQ(loaded->Entry(1).Der(), ca.Der());
    EXPECT_FALSE(loaded->Entry(1).HasKey());

    EXPECT_FALSE(TCertStorage::FromPkcs12(pfx, "pw two"));
    // Half of the file is no longer valid PKCS#12; like the wrong password above and the empty
    // input below, it yields no storage instead of an exception.
    EXPECT_FALSE(TCertStorage::FromPkcs12(pfx.substr(0, pfx.size() / 2), "pw one"));
    EXPECT_FALSE(TCertStorage::FromPkcs12("", "pw one"));
    // With two entries the valid indexes are 0 and 1, so an index equal to Count() is already out
    // of range.
    EXPECT_THROW(loaded->Entry(2), ECertificateError);

    // Copies hold their own references: the original may go first.
    TCertStorage copy = *loaded;
    loaded.reset();
    EXPECT_EQ(copy.Entry(0).Der(), server.Der());
    EXPECT_EQ(copy.Entry(0).CommonName(), "localhost");
}

// Vaults written by earlier releases use RC2/3DES protection.
TEST_F(CertStorageTest, ReadsLegacyPfxWithoutOpeningOldCiphersToTls) {
    const std::string key = Scratch("k.pem"), cert = Scratch("c.pem"), pfx = Scratch("old.pfx");
    ASSERT_EQ(Tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-subj",
                    "/C=US/O=Old/CN=Old CA Root - abcdEF12", "-days", "30", "-addext",
                    "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
                  .exitCode,
              0);
    ASSERT_EQ(Tool({"openssl", "pkcs12", "-export", "-legacy", "-in", cert, "-inkey", key, "-out", pfx, "-passout",
                    "pass:legacy secret"})
                  .exitCode,
              0);
    // Proves that the file really depends on the legacy algorithms: if the tool could open it
    // without -legacy, the load below would show nothing.
    ASSERT_NE(Tool({"openssl", "pkcs12", "-in", pfx, "-info", "-noout", "-passin", "pass:legacy secret"}).exitCode, 0)
        << "the fixture should need the legacy provider";

    auto loaded = TCertStorage::FromPkcs12(ReadFile(pfx), "legacy secret");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Entry(0).CommonName(), "Old CA Root - abcdEF12");
    ASSERT_TRUE(loaded->Entry(0).HasKey());

    // The loaded key signs in the program's own context.
    TCertificate server = CreateServerCertificate(loaded->Entry(0));
    WritePem(Scratch("server.pem"), server);
    ProcessResult verify = Tool({"openssl", "verify", "-CAfile", cert, Scratch("server.pem")});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;

    // A null library context means the process-wide default one, which TLS uses unless told
    // otherwise. The fetch finds RC2 only if the legacy provider is active there, so null is the
    // wanted result, and EVP_CIPHER_free accepts null.
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_EQ(rc2, nullptr) << "the legacy provider leaked into the global context";
    EVP_CIPHER_free(rc2);
}

}  // namespace
}  // namespace tavrel::test

namespace tavrel::test {
namespace {

TEST_F(CertStorageTest, PemTextsAreWhatTheOpensslToolWrites) {
    TCertificate ca = CreateCACertificate();
    const std::string der = Scratch("ca.der");
    WriteFile(der, ca.Der());

    // The tool is given DER, so it builds the PEM text itself and the comparison covers line
    // lengths, header and final line feed.
    EXPECT_EQ(ca.Pem(), Tool({"openssl", "x509", "-inform", "DER", "-in", der}).output);

    const std::string pub = Scratch("pub.pem");
    WriteFile(pub, Tool({"openssl", "x509", "-inform", "DER", "-in", der, "-pubkey", "-noout"}).output);
    // The first command prints the key in its general public key form; this one unwraps it to the
    // bare RSA form that RsaPublicKeyPem returns.
    const std::string pkcs1 = Tool({"openssl", "rsa", "-pubin", "-in", pub, "-RSAPublicKey_out"}).output;
    ASSERT_EQ(pkcs1.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << pkcs1;
    // The same block without the tool's final line feed.
    EXPECT_EQ(ca.RsaPublicKeyPem() + "\n", pkcs1);

    // A key of another kind has no RSA form.
    ProcessResult ec = Tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", Scratch("ec.key"), "-subj", "/CN=ec", "-days", "1", "-outform",
                             "PEM"});
    ASSERT_EQ(ec.exitCode, 0);
    BIO* bio = BIO_new_mem_buf(ec.output.data(), static_cast<int>(ec.output.size()));
    // The TCertificate takes over the parsed X509, so only the BIO is freed here. The null second
    // argument means there is no key.
    TCertificate ecCert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
    BIO_free(bio);
    ASSERT_TRUE(ecCert);
    EXPECT_THROW(ecCert.RsaPublicKeyPem(), ECertificateError);
}

}  // namespace
}  // namespace tavrel::test
