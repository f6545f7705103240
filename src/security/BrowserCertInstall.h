// Installs the service's authority as a trusted CA for TLS servers into the
// session user's NSS databases: the shared one (~/.pki/nssdb) and every
// browser profile under ~/.mozilla/firefox.  Earlier authorities of the
// program (nicknames beginning with CACommonNamePrefix) are removed there.  Profile databases are updated on
// private copies and copied back, so a running browser never sees a
// half-written database.
#pragma once

#include <string>
#include <vector>

#include "security/CertStorage.h"

namespace tavrel {

enum class TNSSDatabaseKind { Old = 0, SQL = 1, None = 2 };

// SQL when "cert9.db" and "key4.db" are both there (tested first), Old for
// "cert8.db" and "key3.db", else None.
TNSSDatabaseKind GetNSSDatabaseKind(const std::string& folder);

// What an installation did.  A missing database is no failure; a certutil or
// copy that could not run or failed is one.
struct TCertInstallReport {
    std::vector<std::string> Installed;  // the databases that now hold the authority
    std::vector<std::string> Failures;   // one line per database that does not
    bool Ok() const { return Failures.empty(); }
    std::string FailureText() const;  // the failure lines joined by line feeds
};

// ca: a storage whose entry 0 is the authority (its commonName is the
// nickname; the DER file installed is GetCACopyPath()).
void InstallCAIntoUserNSS(const TCertStorage& ca, TCertInstallReport& report);
void InstallCAIntoFirefoxProfiles(const TCertStorage& ca, TCertInstallReport& report);

// Loads (creating or renewing as needed) the vault, then installs the
// authority into every database.  Throws what getCertificateStorage throws,
// before any database is touched.  An authority that should have been
// renewed and was not (the privilege prompt refused) is reported as a
// failure.
TCertInstallReport ReinstallCertificates();

}  // namespace tavrel
