// A private world for the certificate tests: a home folder with its
// configuration, a vault folder, a clock, an administrator switch and a
// stand-in for the privilege prompt.  Each test runs in its own process.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Process.h"
#include "security/CertStorage.h"
#include "support/TestSupport.h"

namespace tavrel::test {

class CertFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Home() const { return root_ / "home"; }
    std::string VaultDir() const { return root_ / "install"; }
    std::string VaultPath() const { return VaultDir() + "/vault.db"; }
    std::string Scratch(const std::string& name) const { return root_ / name; }

    // The clock the certificate routines see (seconds since the epoch).
    std::time_t clock_ = std::time(nullptr);
    bool admin_ = true;
    int elevatedRuns_ = 0;
    // What the privilege prompt does; default: nothing (refused).
    std::function<void()> onElevated_;

    // Does what the administrator copy started with "-c" does.
    void RunAdminCopy();

private:
    std::unique_ptr<TempDir> rootHolder_ = std::make_unique<TempDir>("tavrel-cert");
    TempDir& root_ = *rootHolder_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Runs a program found on PATH; stdout captured.
ProcessResult Tool(const std::vector<std::string>& argv);
// The PEM form of a certificate, written to a file.
void WritePem(const std::string& path, const TCertificate& cert);
void WriteKeyPem(const std::string& path, const TCertificate& cert);
// openssl x509 -text of a certificate.
std::string CertText(const TCertificate& cert, const std::string& scratchPath);

constexpr long kDay = 24L * 60 * 60;

}  // namespace tavrel::test
