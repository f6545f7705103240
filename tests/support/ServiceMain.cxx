// The service as the process-level tests run it: the product's program with
// its certificate vault in the build tree (TAVREL_TEST_VAULT_DIR), so that a
// test run never reads or writes the machine's own vault.
#include "security/Certificates.h"
#include "ui/QtMain.h"

int main(int argc, char** argv) {
    tavrel::CertEnvironment().VaultDir = TAVREL_TEST_VAULT_DIR;
    return tavrel::ui::RunTavrel(argc, argv);
}
