// The service's own certificate authority, kept in a password-protected
// PKCS#12 vault in the installation folder, and the server certificates it
// issues (a fresh one at every server start).
//
// How the start-up road uses this:
//   if (!std::filesystem::exists(GetVaultFilePath())) ReinstallCertificates();  // BrowserCertInstall.h
//   TCertStorage ca = getCertificateStorage();          // entry 0: authority + key
//   TCertStorage server = MakeServerStorage(ca);
//   UseCertStorage(sslCtx, server);                     // CertStorage.h
// The dispatcher decrypts with ca.Entry(0).Cert() / ca.Entry(0).Key().
//
// Every routine runs on the caller's thread, keeps no state between calls and
// throws ECertificateError with a message meant for the user.  Creating or
// renewing the vault needs the administrator; without it the program re-runs
// itself through the privilege prompt with "-c" and waits.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "security/CertStorage.h"

namespace tavrel {

// What the certificate routines take from the machine.  Members left empty
// use the real thing; tests and tools replace them.
struct TCertEnvironment {
    // The clock, as seconds since the epoch (local wall time is derived).
    std::function<std::time_t()> Now;
    // Replaces the build's vault folder (TAVREL_BUILD_VAULT_DIR).
    std::string VaultDir;
    // Replaces IsRootUser().
    std::function<bool()> IsAdmin;
    // Replaces RunElevated(program, parameters) (the privilege prompt).
    std::function<bool(const std::string& program, const std::string& parameters)> RunElevated;
};
TCertEnvironment& CertEnvironment();
// IsRootUser(), or the environment's replacement.
bool IsCertAdmin();

// Folders and files.  C is the configuration folder (GetConfigDir()).
std::string GetCAFileName();          // "<internal>_ca.cer"
std::string GetServerCertFileName();  // "<internal>_server.cer"
std::string GetVaultDir();            // the build's vault folder (by default the installation folder)
std::string GetCADir();               // C + "ca/"
std::string GetCACopyPath();          // the authority alone, DER
std::string GetCertTempDir();         // C + "tmp/"
std::string GetServerCertCopyPath();  // the current server certificate alone, DER
std::string GetExtraNamesPath();      // C + "san": extra subject alternative names
std::string GetVaultFilePath();
std::string GetVaultPassword();
// Whether text is the password the build gives every standard vault (never
// to be shown or stored as a user's choice).
bool IsBuiltInVaultPassword(const std::string& text);

// ProductName + " CA Root - " + 8 random characters from 0-9, A-Z, a-y.
std::string MakeCACommonName();
// What every authority's name begins with: ProductName + " CA Root - ".
std::string CACommonNamePrefix();
// A new self-signed authority with its key (valid from yesterday 00:00 for
// 3650 days, local time written as it stands).  Its critical name
// constraints permit only DNS localhost, 127.0.0.0/8, ::1 and the current
// extra names, so its key cannot vouch for any other site.
TCertificate CreateCACertificate();
// Whether ca carries exactly the name constraints CreateCACertificate would
// give it now (an authority without them, or made for other extra names, is
// renewed by getCertificateStorage).
bool HasCurrentNameConstraints(const TCertificate& ca);
// A new server certificate with its key signed by ca (which must carry its
// key); also refreshes the DER copy at GetServerCertCopyPath.  Its names are
// localhost, 127.0.0.1, ::1 and the extra names, less those ca's name
// constraints do not permit; those are appended to leftOut.
TCertificate CreateServerCertificate(const TCertificate& ca, std::vector<std::string>* leftOut = nullptr);
// The server's storage: entry 0 of a loaded vault replaced by a fresh server
// certificate issued by it (a standard vault holds nothing else; further
// certificates of a chosen vault follow as the chain).
TCertStorage MakeServerStorage(TCertStorage vault, std::vector<std::string>* leftOut = nullptr);

// As administrator writes a new vault (replacing it whole) and the CA copy;
// otherwise re-runs the program as administrator with "-c".
void CreateCertificatesVault();
// Deletes a file; a missing file is fine, one that stays throws.
void DeleteFileOrFail(const std::string& path);
// Whether the vault's path ends in "vault.db": only such a vault is created,
// recreated or renewed here.
bool IsRenewableVault();
// Loads the vault; creates, recreates or renews it when IsRenewableVault.
// Renewal: the authority expires within 15 days (only as administrator),
// has expired or lacks the current name constraints (as a user, the
// administrator copy is asked to renew it).  Entry 0 is the authority with
// its key.
TCertStorage getCertificateStorage();

}  // namespace tavrel
