/*
 * Sets up the environment the certificate tests run in and wraps the openssl tool for them. SetUp
 * first points the environment variables at the test's own folders, then resets the identity and
 * opens the configuration, and last replaces the clock, vault folder, administrator check and
 * privilege prompt in CertEnvironment(). TearDown puts a default CertEnvironment() back.
 */
#include "security/CertTestSupport.h"

#include <filesystem>

#include <openssl/pem.h>

#include "core/AppIdentity.h"
#include "core/ConfigManager.h"
#include "security/BrowserCertInstall.h"
#include "security/Certificates.h"

namespace tavrel::test {

void CertFixture::SetUp() {
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(root_ / "tmp");
    env_.push_back(std::make_unique<ScopedEnv>("HOME", Home().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("USER", "tester"));
    env_.push_back(std::make_unique<ScopedEnv>("SUDO_USER", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("INSTALL_PKG_SESSION_ID", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", (root_ / "tmp").c_str()));

    AppIdentity() = BuildIdentity();
    AppIdentity().ProductName = "Tavrel";
    ApplyDebugDefaults(AppIdentity());
    OpenConfigAt(GetConfigDir() + TConfigManager::GetConfigFileName());

    TCertEnvironment& env = CertEnvironment();
    // The hooks capture this and read the members when called, so a test can move clock_ or flip
    // admin_ between two loads. They must not outlive the fixture, which is why TearDown drops
    // them.
    env.Now = [this] { return clock_; };
    env.VaultDir = VaultDir();
    env.IsAdmin = [this] { return admin_; };
    env.RunElevated = [this](const std::string& program, const std::string& parameters) {
        ++elevatedRuns_;
        EXPECT_EQ(parameters, "-c");
        EXPECT_FALSE(program.empty());
        if (onElevated_) onElevated_();
        // Success is returned even when onElevated_ is empty. A refused prompt therefore shows
        // only in the vault staying as it was.
        return true;
    };
}

void CertFixture::TearDown() { CertEnvironment() = TCertEnvironment{}; }

void CertFixture::RunAdminCopy() {
    const bool was = admin_;
    admin_ = true;
    TCertInstallReport report = ReinstallCertificates();
    // Put back before returning, because the code that raised the prompt goes on as the ordinary
    // user.
    admin_ = was;
    EXPECT_TRUE(report.Ok()) << report.FailureText();
}

ProcessResult Tool(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.searchPath = true;
    return RunProcess(argv, options);
}

void WritePem(const std::string& path, const TCertificate& cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    // Returns from this helper only; the calling test continues without the file.
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert.Cert());
    std::fclose(f);
}

void WriteKeyPem(const std::string& path, const TCertificate& cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, cert.Key(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

std::string CertText(const TCertificate& cert, const std::string& scratchPath) {
    WritePem(scratchPath, cert);
    ProcessResult r = Tool({"openssl", "x509", "-in", scratchPath, "-noout", "-text"});
    EXPECT_EQ(r.exitCode, 0);
    return r.output;
}

}  // namespace tavrel::test
