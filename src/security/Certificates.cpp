#include "security/Certificates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "BuildConfig.h"
#include "core/AppIdentity.h"
#include "core/CommonUtils.h"
#include "core/ConfigManager.h"
#include "core/SessionIdentity.h"
#include "core/SessionUser.h"

static_assert(sizeof(std::time_t) == 8, "certificate dates pass 2038: 64-bit time_t needed");

namespace tavrel {

namespace fs = std::filesystem;

namespace {

constexpr std::time_t kSecondsPerDay = 24 * 60 * 60;
constexpr int kCAValidDays = 3650;
constexpr int kServerValidDays = 195;
constexpr int kRenewWithinDays = 15;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct AsnIntFree {
    void operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct GeneralNameFree {
    void operator()(GENERAL_NAME* n) const { GENERAL_NAME_free(n); }
};
struct NameConstraintsFree {
    void operator()(NAME_CONSTRAINTS* n) const { NAME_CONSTRAINTS_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, GeneralNameFree>;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, NameConstraintsFree>;

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

bool IsStandardProductName() { return IsTavrelEdition() || IsFerrowickEdition(); }

std::time_t Now() {
    const auto& env = CertEnvironment();
    return env.Now ? env.Now() : std::time(nullptr);
}

// The administrator copy reinstalls the certificates ("-c") and ends.
bool RunElevatedCopy() {
    const auto& env = CertEnvironment();
    if (env.RunElevated) return env.RunElevated(OwnExecutablePath(), "-c");
    return RunElevated(OwnExecutablePath(), "-c");
}

// Validity times carry the local clock's reading as if it were UTC, the way
// existing certificates were made; expiry is judged the same way.
std::time_t LocalWallTime(std::time_t t, bool startOfDay) {
    struct tm tm {};
    localtime_r(&t, &tm);
    if (startOfDay) tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return timegm(&tm);
}

void Random(unsigned char* out, size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw ECertificateError("The random generator failed");
}

// Uniform in [0, bound) without modulo bias.
uint64_t RandomBelow(uint64_t bound) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        unsigned char b[8];
        Random(b, sizeof b);
        uint64_t v = 0;
        for (unsigned char c : b) v = (v << 8) | c;
        if (v < limit) return v % bound;
    }
}

// A random integer in [1000, 2^63 - 2], its 8 bytes least significant first
// taken as the serial's digits.  Written as a valid positive DER INTEGER: a
// first byte with its top bit set gets a 0x00 in front (else the serial would
// read as negative), and leading zero bytes are dropped.
void SetRandomSerial(X509* cert) {
    const uint64_t low = 1000, high = (uint64_t(1) << 63) - 2;
    const uint64_t value = low + RandomBelow(high - low + 1);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    std::unique_ptr<ASN1_INTEGER, AsnIntFree> serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
    if (!serial || X509_set_serialNumber(cert, serial.get()) != 1)
        throw ECertificateError("Could not set the certificate serial number: " + TakeOpenSSLErrors());
}

// Handed to OpenSSL as text: its time_t entry points (ASN1_TIME_adj and the
// like) have the platform's default width, which on 32-bit builds is not
// ours, and dates past 2038 must survive.  UTCTime up to 2049, then
// GeneralizedTime, as certificates require.
bool SetTime(ASN1_TIME* field, std::time_t when) {
    struct tm tm {};
    char text[32];
    if (!gmtime_r(&when, &tm) || std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm) == 0) return false;
    return ASN1_TIME_set_string_X509(field, text) == 1;
}

void SetValidity(X509* cert, int days) {
    const std::time_t now = Now();
    if (!SetTime(X509_getm_notBefore(cert), LocalWallTime(now, true) - kSecondsPerDay) ||
        !SetTime(X509_getm_notAfter(cert), LocalWallTime(now, false) + days * kSecondsPerDay))
        throw ECertificateError("Could not set the certificate validity: " + TakeOpenSSLErrors());
}

bool IsPrintableString(const std::string& text) {
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 128) continue;
        if (std::strchr(" '()+,-./:=?", c) && c != 0) continue;
        return false;
    }
    return true;
}

// PrintableString when the text allows it, else UTF8String.
void AddNameEntry(X509_NAME* name, int nid, const std::string& text) {
    const int type = IsPrintableString(text) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()), -1, 0) != 1)
        throw ECertificateError("Could not set the certificate name: " + TakeOpenSSLErrors());
}

void SetSubject(X509* cert, const std::string& commonName) {
    X509_NAME* name = X509_get_subject_name(cert);
    AddNameEntry(name, NID_countryName, AppIdentity().CompanyCountry);
    AddNameEntry(name, NID_organizationName, AppIdentity().CompanyName);
    AddNameEntry(name, NID_commonName, commonName);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ok) throw ECertificateError("Could not add a certificate extension: " + TakeOpenSSLErrors());
}

PKeyPtr NewRsaKey() {
    PKeyPtr key(EVP_RSA_gen(2048));
    if (!key) throw ECertificateError("Could not generate an RSA key: " + TakeOpenSSLErrors());
    return key;
}

X509Ptr NewCertificate(int days) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        throw ECertificateError("Could not create a certificate: " + TakeOpenSSLErrors());
    SetRandomSerial(cert.get());
    SetValidity(cert.get(), days);
    return cert;
}

// Gives the certificate a new key pair and signs it: by the issuer, or by
// its own key when there is none (the authority).
TCertificate Issue(X509Ptr cert, const TCertificate* issuer) {
    PKeyPtr key = NewRsaKey();
    X509_NAME* issuerName = X509_get_subject_name(issuer ? issuer->Cert() : cert.get());
    if (X509_set_issuer_name(cert.get(), issuerName) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), issuer ? issuer->Key() : key.get(), EVP_sha256()) <= 0)
        throw ECertificateError("Could not sign the certificate: " + TakeOpenSSLErrors());
    return TCertificate(cert.release(), key.release());
}

// The address's four bytes when IsIPv4Address holds for the text.
bool IPv4Bytes(const std::string& text, unsigned char out[4]) {
    if (!IsIPv4Address(text)) return false;
    std::string rest = text;
    for (int i = 0; i < 3; ++i) out[i] = static_cast<unsigned char>(std::stoi(SplitFirstTrimmed(rest, ".")));
    out[3] = static_cast<unsigned char>(std::stoi(rest));
    return true;
}

// The lines of the extra-names list (created empty when missing).
std::vector<std::string> LoadExtraNames() {
    std::vector<std::string> lines;
    try {
        lines = LoadLinesFromFile(GetExtraNamesPath());
    } catch (const std::exception&) {
        // No configuration folder yet: no extra names.
    }
    // A blank line names nothing; written as a name it would be an invalid entry.
    std::erase_if(lines, [](const std::string& l) { return l.find_first_not_of(" \t") == std::string::npos; });
    return lines;
}

GeneralNamePtr NewGeneralName(int type, const void* data, size_t len) {
    GeneralNamePtr gn(GENERAL_NAME_new());
    ASN1_STRING* value = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    if (!gn || !value || ASN1_STRING_set(value, data, static_cast<int>(len)) != 1) {
        ASN1_STRING_free(value);
        throw ECertificateError("Out of memory");
    }
    GENERAL_NAME_set0_value(gn.get(), type, value);
    return gn;
}

// One name the server certificate may carry, as text for the log and as the
// general name that goes into it.
struct TServerName {
    std::string text;
    GeneralNamePtr name;
};

// In the certificate's order: localhost, the loopback addresses the server
// listens on, then the extra names in file order (an IP address when
// IsIPv4Address holds, else a DNS name as it stands).  The machine's other
// addresses are not among them: the server listens on loopback only.
std::vector<TServerName> ServerNames() {
    static const unsigned char loopback4[4] = {127, 0, 0, 1};
    static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<TServerName> out;
    out.push_back({"localhost", NewGeneralName(GEN_DNS, "localhost", 9)});
    out.push_back({"127.0.0.1", NewGeneralName(GEN_IPADD, loopback4, 4)});
    out.push_back({"::1", NewGeneralName(GEN_IPADD, loopback6, 16)});
    unsigned char ip[4];
    for (const std::string& line : LoadExtraNames()) {
        if (IPv4Bytes(line, ip))
            out.push_back({line, NewGeneralName(GEN_IPADD, ip, 4)});
        else
            out.push_back({line, NewGeneralName(GEN_DNS, line.data(), line.size())});
    }
    return out;
}

// A host name browsers take as a name constraint: letters, digits, '-',
// '_', '.' and the '*' of a wildcard name.  Anything else (a blank, an IPv6
// address, a URL) is left out rather than make the authority one that some
// browser refuses altogether.
bool IsConstrainableDnsName(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c < 128 && std::isalnum(c)) || c == '-' || c == '_' || c == '.' || c == '*';
    });
}

// The authority's permitted subtrees: DNS localhost, 127.0.0.0/8, ::1/128
// and each extra name (an IPv4 address as a single address).  Nothing else
// can be signed by its key, so a copy of the vault cannot intercept other
// sites.
std::vector<GeneralNamePtr> PermittedSubtrees() {
    static const unsigned char net127[8] = {127, 0, 0, 0, 255, 0, 0, 0};
    static const unsigned char net6[32] = {0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                           0,   0,   0,   0,   1,   255, 255, 255, 255, 255, 255,
                                           255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    std::vector<GeneralNamePtr> out;
    out.push_back(NewGeneralName(GEN_DNS, "localhost", 9));
    out.push_back(NewGeneralName(GEN_IPADD, net127, 8));
    out.push_back(NewGeneralName(GEN_IPADD, net6, 32));
    unsigned char ip[8] = {0, 0, 0, 0, 255, 255, 255, 255};
    for (const std::string& line : LoadExtraNames()) {
        if (IPv4Bytes(line, ip))
            out.push_back(NewGeneralName(GEN_IPADD, ip, 8));
        else if (IsConstrainableDnsName(line))
            out.push_back(NewGeneralName(GEN_DNS, line.data(), line.size()));
    }
    return out;
}

std::string DerOf(const GENERAL_NAME* name) {
    unsigned char* der = nullptr;
    const int len = i2d_GENERAL_NAME(name, &der);
    if (len <= 0) throw ECertificateError("Could not encode a certificate name: " + TakeOpenSSLErrors());
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

void AddNameConstraints(X509* cert) {
    NameConstraintsPtr nc(NAME_CONSTRAINTS_new());
    if (!nc || !(nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null())) throw ECertificateError("Out of memory");
    std::set<std::string> seen;
    for (GeneralNamePtr& name : PermittedSubtrees()) {
        if (!seen.insert(DerOf(name.get())).second) continue;
        GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
        if (!subtree) throw ECertificateError("Out of memory");
        GENERAL_NAME_free(subtree->base);
        subtree->base = name.release();
        if (!sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree)) {
            GENERAL_SUBTREE_free(subtree);
            throw ECertificateError("Out of memory");
        }
    }
    if (X509_add1_ext_i2d(cert, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT) != 1)
        throw ECertificateError("Could not add the name constraints: " + TakeOpenSSLErrors());
}

// The authority's name constraints; null when it has none.
NameConstraintsPtr NameConstraintsOf(const TCertificate& ca, bool* critical = nullptr) {
    int crit = -1;
    NameConstraintsPtr nc(static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca.Cert(), NID_name_constraints, &crit,
                                                                          nullptr)));
    if (critical) *critical = crit == 1;
    return nc;
}

// Whether the authority's constraints let it sign for the name: the same
// test a verifier makes, on a certificate that carries only this name.
bool Permits(NAME_CONSTRAINTS* nc, const GENERAL_NAME* name) {
    if (!nc) return true;
    X509Ptr probe(X509_new());
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* copy = GENERAL_NAME_dup(name);
    if (!probe || !names || !copy || !sk_GENERAL_NAME_push(names.get(), copy)) {
        GENERAL_NAME_free(copy);
        throw ECertificateError("Out of memory");
    }
    if (X509_add1_ext_i2d(probe.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        throw ECertificateError("Could not add the subject alternative names: " + TakeOpenSSLErrors());
    // Reads the extensions into the fields the check looks at.
    X509_get_extension_flags(probe.get());
    return NAME_CONSTRAINTS_check(probe.get(), nc) == X509_V_OK;
}

// The server's names that ca may sign for; the others are listed in leftOut.
void AddSubjectAltNames(X509* cert, const TCertificate& ca, std::vector<std::string>* leftOut) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
    if (!names) throw ECertificateError("Out of memory");
    NameConstraintsPtr nc = NameConstraintsOf(ca);
    for (TServerName& entry : ServerNames()) {
        if (!Permits(nc.get(), entry.name.get())) {
            if (leftOut) leftOut->push_back(entry.text);
            continue;
        }
        if (!sk_GENERAL_NAME_push(names.get(), entry.name.get())) throw ECertificateError("Out of memory");
        entry.name.release();
    }
    // A chosen vault's authority may be constrained to other names.
    if (sk_GENERAL_NAME_num(names.get()) == 0)
        throw ECertificateError("The certificate authority may not sign for localhost or the loopback addresses");
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        throw ECertificateError("Could not add the subject alternative names: " + TakeOpenSSLErrors());
}

// Folders in the user's configuration folder: an administrator copy makes
// them as the desktop user (ActAsSessionUserForFiles), so they are the
// user's without any change of owner afterwards.
void EnsureDir(const std::string& dir) {
    std::error_code ec;
    if (fs::exists(dir, ec)) return;
    fs::create_directories(dir);
}

void WriteCopyIgnoringFailure(const std::string& path, const std::string& der) { WriteFileReplacing(path, der, 0644); }

std::string ReadVaultFile(const std::string& path) {
    const std::string message = "Could not open the Certificate Storage file path `" + path + "`";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ECertificateError(message);
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            throw ECertificateError(message);
        }
    }
    ::close(fd);
    return data;
}

// not-after as local wall seconds; 0 when it cannot be read (treated as expired).
std::time_t NotAfterWallTime(const TCertificate& cert) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.Cert()), &tm) != 1) return 0;
    return timegm(&tm);
}

// The vault in the installation folder is the administrator's own file.  A
// vault at a path the user's settings chose (any path ending in "vault.db"
// is recreated) is reached by an administrator copy only as the user: the
// settings are the user's to write and could name any file.
bool IsInstallationVault(const std::string& path) { return path == GetVaultDir() + "vault.db"; }

void CreateVault(bool& elevatedRan) {
    if (!IsCertAdmin()) {
        // One privilege prompt per load is enough; a refused prompt leaves
        // the vault missing and the caller reports that.
        if (!elevatedRan) RunElevatedCopy();
        elevatedRan = true;
        return;
    }
    try {
        std::error_code ec;
        {
            TAdministratorFiles admin;
            if (!fs::exists(GetVaultDir(), ec)) fs::create_directories(GetVaultDir());
        }
        EnsureDir(GetCADir());
        TCertificate ca = CreateCACertificate();
        if (!WriteFileReplacing(GetCACopyPath(), ca.Der(), 0644))
            throw ECertificateError("Could not create the CA certificate copy.");
        TCertStorage storage;
        storage.Add(std::move(ca));
        std::string pkcs12;
        try {
            pkcs12 = storage.ToPkcs12(GetVaultPassword());
        } catch (const std::exception&) {
            throw ECertificateError("Could not create the certificates vault.");
        }
        // Every user reads the vault; only the administrator writes it.
        const std::string vaultPath = GetVaultFilePath();
        TAdministratorFiles admin(IsInstallationVault(vaultPath));
        if (!WriteFileReplacing(vaultPath, pkcs12, 0644))
            throw ECertificateError("Could not create the certificates vault.");
    } catch (const std::exception& e) {
        throw ECertificateError(
            "Could not create the certificates vault. Try to run the certificates reconfiguration in admin mode. "
            "Error:\r\n" +
            std::string(e.what()));
    }
}

}  // namespace

TCertEnvironment& CertEnvironment() {
    static TCertEnvironment env;
    return env;
}

bool IsCertAdmin() {
    const auto& env = CertEnvironment();
    return env.IsAdmin ? env.IsAdmin() : IsRootUser();
}

std::string GetCAFileName() { return LowerCase(InternalName()) + "_ca.cer"; }
std::string GetServerCertFileName() { return LowerCase(InternalName()) + "_server.cer"; }

std::string GetVaultDir() {
    const auto& env = CertEnvironment();
    return WithSlash(env.VaultDir.empty() ? std::string(TAVREL_BUILD_VAULT_DIR) : env.VaultDir);
}

std::string GetCADir() { return GetConfigDir() + "ca/"; }
std::string GetCACopyPath() { return GetCADir() + GetCAFileName(); }
std::string GetCertTempDir() { return GetConfigDir() + "tmp/"; }
std::string GetServerCertCopyPath() { return GetCertTempDir() + GetServerCertFileName(); }
std::string GetExtraNamesPath() { return GetConfigDir() + "san"; }

std::string GetVaultFilePath() {
    if (!IsStandardProductName()) {
        std::string chosen = ConfigGetString("VaultFilePath", "");
        if (!chosen.empty()) return chosen;
    }
    return GetVaultDir() + "vault.db";
}

std::string GetVaultPassword() {
    if (!IsStandardProductName()) {
        std::string chosen = ConfigGetString("VaultPassword", "");
        if (!chosen.empty()) return chosen;
    }
    return TAVREL_BUILD_VAULT_PASSWORD;
}

bool IsBuiltInVaultPassword(const std::string& text) { return text == TAVREL_BUILD_VAULT_PASSWORD; }

std::string CACommonNamePrefix() { return ProductName() + " CA Root - "; }

std::string MakeCACommonName() {
    std::string name = CACommonNamePrefix();
    for (int i = 0; i < 8; ++i) {
        int code;
        do {
            code = 48 + static_cast<int>(RandomBelow(121 - 48 + 1));
        } while ((code >= 58 && code <= 64) || (code >= 91 && code <= 96));
        name += static_cast<char>(code);
    }
    return name;
}

TCertificate CreateCACertificate() {
    X509Ptr cert = NewCertificate(kCAValidDays);
    SetSubject(cert.get(), MakeCACommonName());
    AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddNameConstraints(cert.get());
    return Issue(std::move(cert), nullptr);
}

bool HasCurrentNameConstraints(const TCertificate& ca) {
    bool critical = false;
    NameConstraintsPtr nc = NameConstraintsOf(ca, &critical);
    if (!nc || !critical || sk_GENERAL_SUBTREE_num(nc->excludedSubtrees) > 0) return false;
    std::set<std::string> has, wanted;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
        const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
        if (subtree->minimum || subtree->maximum) return false;
        has.insert(DerOf(subtree->base));
    }
    for (const GeneralNamePtr& name : PermittedSubtrees()) wanted.insert(DerOf(name.get()));
    return has == wanted;
}

TCertificate CreateServerCertificate(const TCertificate& ca, std::vector<std::string>* leftOut) {
    if (!ca || !ca.HasKey()) throw ECertificateError("The CA certificate has no private key");
    X509Ptr cert = NewCertificate(kServerValidDays);
    SetSubject(cert.get(), "localhost");
    AddExtension(cert.get(), ca.Cert(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddSubjectAltNames(cert.get(), ca, leftOut);
    AddExtension(cert.get(), ca.Cert(), NID_ext_key_usage, "critical,serverAuth,clientAuth");
    TCertificate server = Issue(std::move(cert), &ca);

    try {
        EnsureDir(GetCertTempDir());
    } catch (const std::exception&) {
        // The copy is a convenience for the settings window; the server runs without it.
    }
    WriteCopyIgnoringFailure(GetServerCertCopyPath(), server.Der());
    return server;
}

TCertStorage MakeServerStorage(TCertStorage vault, std::vector<std::string>* leftOut) {
    TCertificate server = CreateServerCertificate(vault.Entry(0), leftOut);
    vault.RemoveFirst();
    // Further certificates of a chosen vault stay, as the chain the server sends.
    TCertStorage out;
    out.Add(std::move(server));
    for (const TCertificate& other : vault.Entries()) out.Add(other);
    return out;
}

void CreateCertificatesVault() {
    bool elevatedRan = false;
    CreateVault(elevatedRan);
}

void DeleteFileOrFail(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    throw ECertificateError("Could not delete file \"" + path +
                            "\". The file may be locked by another process or you may lack write permissions on the "
                            "directory. Please close any application that might be using it and retry.");
}

bool IsRenewableVault() {
    const std::string path = GetVaultFilePath();
    return path.size() >= 8 && path.compare(path.size() - 8, 8, "vault.db") == 0;
}

TCertStorage getCertificateStorage() {
    const std::string path = GetVaultFilePath();
    const bool recreate = IsRenewableVault();
    bool elevatedRan = false;

    for (int pass = 1; pass <= 2; ++pass) {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            if (!recreate)
                throw ECertificateError("The specified Certificate Storage file path `" + path + "` does not exist!");
            CreateVault(elevatedRan);
        }
        std::string vault;
        {
            TAdministratorFiles admin(IsInstallationVault(path));
            vault = ReadVaultFile(path);
        }
        std::optional<TCertStorage> loaded = TCertStorage::FromPkcs12(vault, GetVaultPassword());
        if (!loaded) {
            if (!recreate)
                throw ECertificateError("The specified Certificate Storage file path `" + path +
                                        "` is not valid. Verify the file is PFX format and the specified password is "
                                        "correct.");
            if (pass == 2)
                throw ECertificateError("The Certificate Storage file `" + path +
                                        "` could not be loaded even after recreation. Please run the certificates "
                                        "reconfiguration in admin mode.");
            {
                TAdministratorFiles admin(IsInstallationVault(path));
                DeleteFileOrFail(path);
            }
            DeleteFileOrFail(GetCACopyPath());
            CreateVault(elevatedRan);
            continue;
        }
        TCertStorage storage = std::move(*loaded);

        // The copy is what the browsers' databases get; refreshed at every load.
        try {
            std::error_code dirEc;
            if (!fs::exists(GetCADir(), dirEc)) fs::create_directories(GetCADir());
            WriteCopyIgnoringFailure(GetCACopyPath(), storage.Entry(0).Der());
        } catch (const std::exception&) {
        }

        bool renewal = false;
        if (recreate) {
            const std::time_t now = LocalWallTime(Now(), false);
            const std::time_t notAfter = NotAfterWallTime(storage.Entry(0));
            // An authority that may sign for more than the server's names is
            // replaced as urgently as an expired one: every local user can
            // read its key.
            if (notAfter < now || !HasCurrentNameConstraints(storage.Entry(0))) {
                if (IsCertAdmin()) {
                    renewal = true;
                } else if (pass == 1 && !elevatedRan) {
                    // The administrator copy renews the vault; load what it wrote.
                    RunElevatedCopy();
                    elevatedRan = true;
                    continue;
                }
                // Renewal refused or failed: the old authority is all there is.
            } else if (notAfter < now + kRenewWithinDays * kSecondsPerDay) {
                renewal = IsCertAdmin();
            }
        }

        if (renewal) {
            if (pass == 2)
                throw ECertificateError("Could not renew the CA Root Certificate after " + std::to_string(pass) +
                                        " attempt(s). Ensure the vault directory is writable and retry.");
            {
                TAdministratorFiles admin(IsInstallationVault(path));
                DeleteFileOrFail(path);
            }
            DeleteFileOrFail(GetCACopyPath());
            CreateVault(elevatedRan);
            continue;
        }

        return storage;
    }
    // Every second pass returns or throws.
    throw ECertificateError("The Certificate Storage file `" + path + "` could not be loaded.");
}

}  // namespace tavrel
