/*
 * Drives the settings window as a user would: a test writes settings or list files, builds the
 * form, fills its controls and clicks, then compares the files on disk and the message boxes. The
 * fixture gives each test its own configuration folder and a recorder in place of real boxes. The
 * form picks up stored values when it is built, so a test writes them first and builds another
 * form to see later changes. Signals that Qt raises only for real user input are emitted by hand.
 */
#include "ui/SettingsForm.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QValidator>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/AppIdentity.h"
#include "core/ConfigManager.h"
#include "core/Process.h"
#include "core/SiteAccess.h"
#include "core/UIStrings.h"
#include "security/BrowserCertInstall.h"
#include "security/Certificates.h"
#include "server/TlsSettings.h"
#include "support/ScopedConfigHome.h"
#include "support/ScopedProductName.h"
#include "support/TestSupport.h"
#include "ui/BoxRecorder.h"

namespace tavrel::ui {
namespace {

using test::ReadFile;

// The data members build on one another in their order of declaration: the home gives the folder,
// and the folder gives the config path. Reordering them would use a member before it is
// initialised.
class SettingsFormTest : public ::testing::Test {
protected:
    // By the time this body runs the members exist, so the recorder and the config path can be
    // used. The recorder answers Ok at once, so no box waits for a user.
    SettingsFormTest() {
        SetUI(ui_);
        OpenConfigAt(configPath_);
    }
    // Takes the recorder out of the global interface, so that the next test does not inherit it.
    ~SettingsFormTest() override { SetUI(nullptr); }

    // The setting as the file on disk holds it (the store is opened again).
    std::string Stored(const char* key) {
        OpenConfigAt(configPath_);
        return ConfigGetString(key, "<none>");
    }
    std::string List(const char* name) { return ReadFile(dir_ + name); }
    static std::vector<std::string> Rows(QListWidget* box) {
        std::vector<std::string> out;
        for (int i = 0; i < box->count(); ++i) out.push_back(box->item(i)->text().toStdString());
        return out;
    }
    // Column 0 carries the check box and column 1 the suite's name. Names come in the current row
    // order, so sorting the tree changes the result.
    static std::vector<std::string> CheckedSuites(QTreeWidget* tree) {
        std::vector<std::string> out;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->checkState(0) == Qt::Checked)
                out.push_back(tree->topLevelItem(i)->text(1).toStdString());
        return out;
    }

    test::ScopedConfigHome home_{"tavrel-settings"};
    std::string dir_ = home_.ConfigDir();
    std::string configPath_ = dir_ + "tvrl.config";
    std::shared_ptr<test::TBoxRecorder> ui_ = std::make_shared<test::TBoxRecorder>();
};

TEST_F(SettingsFormTest, SiteEntriesAreAddedAsTypedToTheShownList) {
    struct Case {
        int page;  // 0 allowed, 1 blocked
        const char* typed;
        const char* allowList;
        const char* blockList;
    } cases[] = {
        {0, "https://A.B:8443/some/path", "A.B:8443\n", ""},
        {0, "AA:BB:CC:DD:EE:0F", "A.B:8443\nAA:BB:CC:DD:EE:0F\n", ""},
        {1, "Example.com", "A.B:8443\nAA:BB:CC:DD:EE:0F\n", "Example.com\n"},
        {1, "http://10.0.0.1:631/printers/x", "A.B:8443\nAA:BB:CC:DD:EE:0F\n", "Example.com\n10.0.0.1:631\n"},
    };
    TSettingsForm form;
    EXPECT_EQ(List("allow_list"), "") << "the window creates missing lists";
    for (const Case& c : cases) {
        // The page shown decides which list Add writes to, and the title label has to follow it.
        form.pageControl1->setCurrentIndex(c.page);
        EXPECT_EQ(form.Label1->text().toStdString(),
                  c.page == 0 ? UIStrings::lblSitesManagerAllowedTitle : UIStrings::lblSitesManagerBlockedTitle);
        form.txtURL->setText(c.typed);
        form.btnAdd->click();
        EXPECT_EQ(form.txtURL->text(), "") << c.typed;
        EXPECT_EQ(List("allow_list"), c.allowList) << c.typed;
        EXPECT_EQ(List("block_list"), c.blockList) << c.typed;
    }
    // The last case leaves the blocked page shown, so the refused entry below would have gone to
    // block_list.
    EXPECT_EQ(Rows(form.blockedLst), (std::vector<std::string>{"Example.com", "10.0.0.1:631"}));
    EXPECT_TRUE(ui_->boxes.empty());

    // A port that is no port: a warning, nothing added, the text stays.
    form.txtURL->setText("https://bad.example:99999");
    form.btnAdd->click();
    // A fatal check, because the next line indexes the first box.
    ASSERT_EQ(ui_->boxes.size(), 1u);
    // rfind from position 0 is a prefix test: the caption and the message's start are fixed, and
    // what follows is left open.
    EXPECT_EQ(ui_->boxes[0].rfind(ProductName() + "|" + UIStrings::msgInvalidURL + " ", 0), 0u) << ui_->boxes[0];
    EXPECT_EQ(List("block_list"), "Example.com\n10.0.0.1:631\n");
    EXPECT_EQ(form.txtURL->text(), "https://bad.example:99999");
}

TEST_F(SettingsFormTest, ListEditsKeepEntriesOthersAddedWhileTheWindowWasOpen) {
    // The first line ends in CR LF and the others in LF. The rows must come out without the CR,
    // and the rewritten file has LF alone.
    test::WriteFile(dir_ + "allow_list", "one.example\r\ntwo.example\ndup.example\nthree.example\ndup.example\n");
    TSettingsForm form;
    EXPECT_EQ(Rows(form.allowedLst),
              (std::vector<std::string>{"one.example", "two.example", "dup.example", "three.example", "dup.example"}));
    // The prompt (or a page) remembers a site meanwhile.
    AddSiteToList("prompt.example", true);

    // The second of two equal entries is chosen and removed.
    form.allowedLst->setCurrentRow(4);
    // The form still shows five rows here while the file already has six entries. Removing row 4
    // must drop the later dup.example, keep the one at row 2 and keep prompt.example; writing the
    // shown rows back would lose the last.
    form.deleteBtn->click();
    EXPECT_EQ(List("allow_list"), "one.example\ntwo.example\ndup.example\nthree.example\nprompt.example\n");
    EXPECT_EQ(Rows(form.allowedLst).back(), "prompt.example") << "the window shows the list as written";

    // The file changes behind the window again, this time before an Add: page.example has to
    // survive and stand ahead of the typed entry.
    AddSiteToList("page.example", true);
    form.txtURL->setText("typed.example");
    form.btnAdd->click();
    EXPECT_EQ(List("allow_list"),
              "one.example\ntwo.example\ndup.example\nthree.example\nprompt.example\npage.example\ntyped.example\n");

    // Nothing selected: Delete changes nothing.
    form.allowedLst->clearSelection();
    // Both the selection and the current row are cleared, as Qt tracks them separately and either
    // could still point at an entry.
    form.allowedLst->setCurrentRow(-1);
    form.deleteBtn->click();
    // Seven is the number of entries in the file checked above, so the window had also taken in
    // page.example.
    EXPECT_EQ(form.allowedLst->count(), 7);

    // Clear all empties only the shown list.
    AddSiteToList("blocked.example", false);
    // The allowed page has been shown since the form was built, so Clear all must leave the entry
    // just added to the other list.
    form.clearBtn->click();
    EXPECT_EQ(List("allow_list"), "");
    EXPECT_EQ(List("block_list"), "blocked.example\n");
    EXPECT_EQ(form.allowedLst->count(), 0);
}

// The two values stored first show that the form loads them; the password also shows that Apply
// keeps a field nobody touched.
TEST_F(SettingsFormTest, ProxyApplyStoresAndClearAllDeletesTheSixSettings) {
    ConfigSetString("ProxyAuth", "DIGEST");
    ConfigSetString("ProxyPass", "old secret");
    {
        // This scope ends the first form before the setting changes again for the second one.
        TSettingsForm form;
        EXPECT_EQ(form.cboProxyAuth->currentText(), "DIGEST");
        EXPECT_EQ(form.txtProxyPassword->text(), "old secret");
        EXPECT_EQ(form.txtProxyPassword->echoMode(), QLineEdit::Password);
        // The box is hidden from the user, yet its state is still stored, as the check of
        // ProxyAutoDetect after Apply shows.
        EXPECT_TRUE(form.chkProxyAutoDetection->isHidden());
        // The port takes digits only.
        for (const char* typed : {"8a", "-1", " 80"}) {
            // validate takes its text and cursor by reference, so it needs named variables.
            // Invalid, unlike Intermediate, means that the line edit refuses the input while it is
            // typed.
            QString t = typed;
            int pos = 0;
            EXPECT_EQ(form.txtProxyPort->validator()->validate(t, pos), QValidator::Invalid) << typed;
        }
        form.txtProxyPort->setText("808");
        form.txtProxyHost->setText("proxy.lan");
        form.cboProxyAuth->setCurrentIndex(3);
        form.txtProxyUsername->setText("");
        form.chkProxyAutoDetection->setChecked(true);
        form.btnProxyApply2->click();
        // Stored opens the config again on each call, so these checks read what Apply wrote to
        // disk.
        EXPECT_EQ(Stored("ProxyHost"), "proxy.lan");
        EXPECT_EQ(Stored("ProxyPort"), "808");
        EXPECT_EQ(Stored("ProxyAuth"), "BASIC");
        EXPECT_EQ(Stored("ProxyUser"), "<none>");
        EXPECT_EQ(Stored("ProxyPass"), "old secret");
        EXPECT_EQ(Stored("ProxyAutoDetect"), "true");
        ASSERT_EQ(ui_->boxes.size(), 1u);
        EXPECT_EQ(ui_->boxes[0], ProductName() + "|" + UIStrings::msgProxySettingsSaved);
        // The form was never shown, so isHidden() is true anyway and the result decides: Apply
        // must not have accepted the dialog.
        EXPECT_FALSE(form.isHidden() && form.result() == QDialog::Accepted) << "the window stays open";

        form.btnProxyClearAll2->click();
        // Clear all deletes the keys at once, without another Apply, and confirms with the second
        // box.
        for (const char* key : {"ProxyHost", "ProxyPort", "ProxyAuth", "ProxyUser", "ProxyPass", "ProxyAutoDetect"})
            EXPECT_EQ(Stored(key), "<none>") << key;
        EXPECT_EQ(ui_->boxes.size(), 2u);
    }
    // An auth value the list does not know selects nothing.
    ConfigSetString("ProxyAuth", "kerberos");
    TSettingsForm form;
    EXPECT_EQ(form.cboProxyAuth->currentIndex(), -1);
}

// The two unreadable values have opposite defaults: "maybe" must give a checked box and
// "sometimes" an unchecked one. A form that read bad text as plain false would fail the first.
TEST_F(SettingsFormTest, UnreadableBooleansOpenTheWindowWithTheirDefaults) {
    ConfigSetString("UseSSL", "maybe");
    ConfigSetString("ProxyAutoDetect", "sometimes");
    TSettingsForm form;
    EXPECT_TRUE(form.chkUseSSL->isChecked());
    EXPECT_FALSE(form.chkProxyAutoDetection->isChecked());
    ConfigSetString("UseSSL", "0");
    // A second form is needed because the first has already read its settings. "0" counts as a
    // readable false.
    TSettingsForm off;
    EXPECT_FALSE(off.chkUseSSL->isChecked());
    EXPECT_FALSE(off.lvCiphers->isEnabled());
    EXPECT_FALSE(off.clbSslTlsVersions->isEnabled());
    EXPECT_FALSE(off.cmbMinLevel->isEnabled());
    // The dependent controls follow the box at once, without Apply.
    off.chkUseSSL->setChecked(true);
    EXPECT_TRUE(off.lvCiphers->isEnabled());
}

// The expected suites come from the server's own tables rather than a fixed list, because the
// defaults depend on the TLS library in use.
TEST_F(SettingsFormTest, DefaultsShowWhatTheServerEnablesWithoutSettings) {
    TSettingsForm form;
    std::vector<std::string> versions;
    for (int i = 0; i < form.clbSslTlsVersions->count(); ++i) {
        // A row's name and state become one word, such as "TLS12+" for checked, so a single
        // comparison covers order, names and checks.
        versions.push_back(form.clbSslTlsVersions->item(i)->text().toStdString() +
                           (form.clbSslTlsVersions->item(i)->checkState() == Qt::Checked ? "+" : "-"));
    }
    EXPECT_EQ(versions, (std::vector<std::string>{"SSL2-", "SSL3-", "TLS1-", "TLS11-", "TLS12+", "TLS13+"}));
    EXPECT_NE(form.lblUnavailableVersions->text().toStdString().find("SSL2 and SSL3"), std::string::npos);

    std::vector<std::string> defaults;
    // DefaultCipherSuites yields indexes into kCipherSuites, and the form must list the checked
    // suites in that same order before any sorting.
    for (int i : server::DefaultCipherSuites()) defaults.push_back(server::kCipherSuites[i].Name);
    EXPECT_GE(defaults.size(), 3u) << "the default context offers the TLS 1.3 suites at least";
    EXPECT_EQ(CheckedSuites(form.lvCiphers), defaults);
    EXPECT_EQ(form.lvCiphers->topLevelItemCount(), server::kCipherSuiteCount);
    EXPECT_EQ(form.cmbMinLevel->currentIndex(), 0);

    // Applying the window untouched stores the same defaults explicitly.
    form.btnServerApply->click();
    // These keys did not exist before the click, so the values can only come from what the window
    // showed.
    EXPECT_EQ(Stored("UseSSL"), "true");
    EXPECT_EQ(Stored("SslTlsVersions"), "TLS12,TLS13");
    // Both sides are compared after the server's own parsing, so the test does not depend on how
    // the list is spelled in the file.
    EXPECT_EQ(server::EnabledCipherSuites(Stored("CipherSuites")), server::DefaultCipherSuites());
}

// Walks one form through loading, level choice, sorting and Apply; each step starts from the
// checks the step before it left.
TEST_F(SettingsFormTest, ServerApplyStoresTheChoiceAndClosesTheWindow) {
    // Names are matched without regard to case, and an unknown suite is skipped without spoiling
    // the known one. Rows 2 and 4 of the version list are TLS1 and TLS12, so a stored choice
    // replaces the defaults instead of adding to them.
    ConfigSetString("SslTlsVersions", "tls1,TLS13");
    ConfigSetString("CipherSuites", "ecdhe_rsa_aes128_gcm_sha256,UNKNOWN_SUITE");
    TSettingsForm form;
    EXPECT_EQ(form.clbSslTlsVersions->item(2)->checkState(), Qt::Checked);
    EXPECT_EQ(form.clbSslTlsVersions->item(4)->checkState(), Qt::Unchecked);
    EXPECT_EQ(CheckedSuites(form.lvCiphers), std::vector<std::string>{"ECDHE_RSA_AES128_GCM_SHA256"});

    // The minimum level "High" leaves exactly the suites of levels 5 and 6.
    form.cmbMinLevel->setCurrentIndex(4);
    // setCurrentIndex does not raise activated, which Qt keeps for a user's choice, so the test
    // emits it for the form to react.
    emit form.cmbMinLevel->activated(4);
    std::vector<std::string> high;
    // Built in table order, which matches the rows because nothing has been sorted yet.
    for (int i = 0; i < server::kCipherSuiteCount; ++i)
        if (CipherSuiteLevel(i) >= 5) high.push_back(server::kCipherSuites[i].Name);
    EXPECT_EQ(CheckedSuites(form.lvCiphers), high);
    // "All" checks every suite.
    form.cmbMinLevel->setCurrentIndex(0);
    emit form.cmbMinLevel->activated(0);
    EXPECT_EQ(CheckedSuites(form.lvCiphers).size(), static_cast<size_t>(server::kCipherSuiteCount));
    form.cmbMinLevel->setCurrentIndex(5);
    emit form.cmbMinLevel->activated(5);

    // Sorted by name the stored order follows the rows.
    emit form.lvCiphers->header()->sectionClicked(1);
    // Taken after the sort, so it holds both the suites left by choice 5 and the order in which
    // Apply has to write them.
    std::vector<std::string> highest = CheckedSuites(form.lvCiphers);
    ASSERT_FALSE(highest.empty());
    // The comparison ignores case, as the tree's order by name does; a plain byte comparison could
    // disagree with it.
    EXPECT_TRUE(std::is_sorted(highest.begin(), highest.end(), [](const std::string& a, const std::string& b) {
        return QString::compare(QString::fromStdString(a), QString::fromStdString(b), Qt::CaseInsensitive) < 0;
    }));

    // Switching SSL off disables the lists, but their choices must still be stored, as the checks
    // below show.
    form.chkUseSSL->setChecked(false);
    // Leaves row 3, TLS11, as the sole checked version.
    for (int i = 0; i < 6; ++i) form.clbSslTlsVersions->item(i)->setCheckState(i == 3 ? Qt::Checked : Qt::Unchecked);
    // Shown first, because a form that was never visible would pass the later check that it has
    // closed.
    form.show();
    form.btnServerApply->click();
    EXPECT_EQ(Stored("UseSSL"), "false");
    EXPECT_EQ(Stored("SslTlsVersions"), "TLS11");
    std::string joined;
    for (const std::string& s : highest) joined += (joined.empty() ? "" : ",") + s;
    EXPECT_EQ(Stored("CipherSuites"), joined);
    EXPECT_TRUE(form.ServerSettingsChanged());
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(ui_->boxes, std::vector<std::string>{ProductName() + "|" + UIStrings::msgServerSettingsSaved});
}

TEST_F(SettingsFormTest, VersionChoicesTheServerCannotOfferAreRefused) {
    struct Case {
        std::vector<int> checked;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {{0}, nullptr},
        {{0, 1}, nullptr},
        {{1, 5}, "SSL3,TLS13"},
        // None checked: empty, the server keeps its defaults.
        {{}, ""},
    };
    for (const Case& c : cases) {
        // Removes what an earlier case stored; otherwise a refusal could not be told from an old
        // value.
        ConfigDeleteValue("SslTlsVersions");
        ui_->boxes.clear();
        TSettingsForm form;
        form.show();
        // A new form starts with the default versions checked, so they are cleared before the case
        // sets its own.
        for (int i = 0; i < 6; ++i) form.clbSslTlsVersions->item(i)->setCheckState(Qt::Unchecked);
        for (int i : c.checked) form.clbSslTlsVersions->item(i)->setCheckState(Qt::Checked);
        form.btnServerApply->click();
        // A refusal and a success both show exactly one box, so the count alone does not tell them
        // apart.
        ASSERT_EQ(ui_->boxes.size(), 1u);
        if (c.stored) {
            EXPECT_EQ(Stored("SslTlsVersions"), c.stored);
            EXPECT_TRUE(form.ServerSettingsChanged());
        } else {
            EXPECT_EQ(Stored("SslTlsVersions"), "<none>");
            EXPECT_FALSE(form.ServerSettingsChanged());
            EXPECT_TRUE(form.isVisible()) << "the window stays open for another choice";
            // The refusal has to mention TLS12, a version that is on by default.
            EXPECT_NE(ui_->boxes[0].find("TLS12"), std::string::npos) << ui_->boxes[0];
        }
    }
}

TEST_F(SettingsFormTest, LevelColumnSortsAscendingFirstThenDescending) {
    TSettingsForm form;
    // Reads the level column in the present row order, so calling it again after a click shows the
    // new sorting.
    auto levels = [&] {
        std::vector<int> out;
        for (int i = 0; i < form.lvCiphers->topLevelItemCount(); ++i)
            out.push_back(form.lvCiphers->topLevelItem(i)->text(3).toInt());
        return out;
    };
    // Emits the header's signal in place of a mouse click. The first click on a column sorts
    // upwards, and a second on the same column turns the order round.
    emit form.lvCiphers->header()->sectionClicked(3);
    EXPECT_TRUE(form.SortAscending());
    std::vector<int> up = levels();
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
    EXPECT_EQ(up.front(), 1);
    emit form.lvCiphers->header()->sectionClicked(3);
    std::vector<int> down = levels();
    // Ascending when read from the back means descending from the front, with equal levels
    // allowed.
    EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
    EXPECT_EQ(down.front(), 6);
    // Another column starts ascending.
    emit form.lvCiphers->header()->sectionClicked(1);
    EXPECT_EQ(form.SortColumn(), 1);
    EXPECT_TRUE(form.SortAscending());

    // Names, colours and an unknown level.
    QTreeWidgetItem* first = form.lvCiphers->topLevelItem(0);
    // Name and colour are checked against whichever suite the sort put first, so the test does not
    // depend on a particular one.
    const int level = first->text(3).toInt();
    EXPECT_EQ(first->text(2), form.CipherLevelName(level));
    EXPECT_EQ(first->foreground(1).color(), form.CipherLevelColor(level));
    // Levels run from 1 to 6, so 7 and 0 test both sides of the range: the one has the name
    // "Unknown", the other an invalid colour.
    EXPECT_EQ(form.CipherLevelName(7), "Unknown");
    EXPECT_FALSE(form.CipherLevelColor(0).isValid());
    EXPECT_EQ(form.CipherLevelColor(5), QColor(64, 176, 64));
    // The level table covers every suite.
    for (int i = 0; i < server::kCipherSuiteCount; ++i) EXPECT_GE(CipherSuiteLevel(i), 1) << i;
    // These are row numbers in kCipherSuites. Moving entries in that table without moving their
    // levels would break these fixed pairs.
    EXPECT_EQ(CipherSuiteLevel(4), 2);
    EXPECT_EQ(CipherSuiteLevel(241), 6);
    EXPECT_EQ(CipherSuiteLevel(188), 4);
}

TEST_F(SettingsFormTest, VaultGroupFollowsTheProductNameAndHidesTheBuiltInPassword) {
    {
        // Under the build's own product name the group is disabled and the password row is hidden,
        // while the path field still shows the vault in use.
        TSettingsForm form;
        EXPECT_FALSE(form.gbCA->isEnabled());
        // The form is not shown, so isVisible would be false for everything. isVisibleTo asks
        // whether the field would appear if its group did.
        EXPECT_FALSE(form.txtPFXPassword->isVisibleTo(form.gbCA));
        EXPECT_FALSE(form.lblPFXPassword->isVisibleTo(form.gbCA));
        EXPECT_EQ(form.txtPFXFilePath->text().toStdString(), GetVaultFilePath());
        EXPECT_EQ(form.txtPFXPassword->text(), "");
    }
    // Must precede the form, which adapts the group to the name when it is built; the name then
    // holds to the end of the test.
    test::ScopedProductName product("Acme Device Bridge");
    TSettingsForm form;
    EXPECT_TRUE(form.gbCA->isEnabled());
    EXPECT_TRUE(form.txtPFXPassword->isVisibleTo(form.gbCA));
    EXPECT_EQ(form.txtPFXPassword->text(), "") << "the build's password is never shown";

    // The rows run on one form, so each also has to undo the last. Typing the built-in password
    // deletes the stored "chosen" instead of saving a copy, and empty fields delete both keys.
    // GetVaultPassword is called while the table is built, before any Apply.
    struct Case {
        const char* path;
        std::string password;
        const char* storedPath;
        const char* storedPassword;
    } cases[] = {
        {"/srv/acme.pfx", "chosen", "/srv/acme.pfx", "chosen"},
        {"/srv/acme.pfx", GetVaultPassword(), "/srv/acme.pfx", "<none>"},
        {"", "", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        form.txtPFXFilePath->setText(c.path);
        form.txtPFXPassword->setText(QString::fromStdString(c.password));
        form.btnPFXApply->click();
        EXPECT_EQ(Stored("VaultFilePath"), c.storedPath);
        EXPECT_EQ(Stored("VaultPassword"), c.storedPassword);
    }
    EXPECT_EQ(ui_->boxes.back(), ProductName() + "|" + UIStrings::msgCASettingsSaved);
    // The last case left no password stored, so one is put back for the next form to load and
    // clear.
    ConfigSetString("VaultPassword", "chosen");
    TSettingsForm again;
    EXPECT_EQ(again.txtPFXPassword->text(), "chosen");
    // This Clear all empties the fields alone, unlike the proxy page's, which deletes the stored
    // keys at once.
    again.btnPFXClearAll->click();
    EXPECT_EQ(again.txtPFXFilePath->text(), "");
    EXPECT_EQ(Stored("VaultPassword"), "chosen") << "nothing is stored before Apply";
}

// The authority may sign only for the listed names: each change of the list
// makes a new authority, installs it into the browsers' databases at once,
// and has the server restarted (with a certificate from it) when the window
// closes.
TEST_F(SettingsFormTest, ExtraNamesAreWrittenToTheSanFileAndRenewTheAuthority) {
    // Declared before restore, and so destroyed after it: the certificate environment is reset
    // while the vault folder still exists.
    test::TempDir vault("tavrel-settings-vault");
    struct Restore {
        ~Restore() { CertEnvironment() = TCertEnvironment{}; }
    } restore;
    CertEnvironment().VaultDir = vault.path();
    // Claims administrator rights for the first part of the test; the last part turns this to
    // false.
    CertEnvironment().IsAdmin = [] { return true; };
    const std::string nssdb = home_.Home() + "/.pki/nssdb";
    // certutil needs an existing folder to create a database in. It lies under the test's own
    // home, and the empty password keeps the later calls from prompting.
    std::filesystem::create_directories(nssdb);
    ProcessOptions search;
    search.searchPath = true;
    ASSERT_EQ(RunProcess({"certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"}, search).exitCode, 0);
    auto installed = [&](const std::string& nickname) {
        // certutil -L with a nickname exits with an error when the database has no such
        // certificate, so the exit code is the answer.
        return RunProcess({"certutil", "-L", "-d", "sql:" + nssdb, "-n", nickname}, search).exitCode == 0;
    };
    const std::string ok = ProductName() + "|" + UIStrings::msgWSSInstalledCertsOK;

    // The first authority's name, read before the form can change anything. A renewed authority
    // has another common name, which is how renewal is detected.
    std::string previous = getCertificateStorage().Entry(0).CommonName();
    TSettingsForm form;
    EXPECT_EQ(ReadFile(GetExtraNamesPath()), "");
    // previous is captured by reference and moved on at each call, so a step is compared with the
    // authority of the step before. The calls therefore have to follow the clicks in order.
    auto expectRenewed = [&](const char* step, const std::string& file) {
        SCOPED_TRACE(step);
        EXPECT_EQ(ReadFile(GetExtraNamesPath()), file);
        const TCertificate ca = getCertificateStorage().Entry(0);
        EXPECT_TRUE(HasCurrentNameConstraints(ca));
        EXPECT_NE(ca.CommonName(), previous);
        EXPECT_TRUE(installed(ca.CommonName()));
        previous = ca.CommonName();
        // Fatal because the next line reads the last box, but inside a lambda it leaves the lambda
        // alone and not the test.
        ASSERT_FALSE(ui_->boxes.empty());
        EXPECT_EQ(ui_->boxes.back(), ok);
    };
    for (const char* name : {"printer.lan", "10.1.2.3", "Host.Example"}) {
        form.txtSAN->setText(name);
        form.btnAddSAN->click();
        EXPECT_EQ(form.txtSAN->text(), "");
    }
    expectRenewed("added", "printer.lan\n10.1.2.3\nHost.Example\n");
    // Three boxes for three names show that an authority was made on each Add, not once at the
    // end.
    EXPECT_EQ(ui_->boxes, std::vector<std::string>(3, ok));
    EXPECT_TRUE(form.ServerSettingsChanged());
    form.lstSAN->setCurrentRow(1);
    form.btnDeleteSAN->click();
    expectRenewed("deleted", "printer.lan\nHost.Example\n");
    form.btnClearAllSAN->click();
    expectRenewed("cleared", "");
    EXPECT_EQ(form.lstSAN->count(), 0);

    // A refused privilege prompt: the list is kept, the user learns that the
    // authority was not renewed, and the running server stays as it is.
    CertEnvironment().IsAdmin = [] { return false; };
    // Reports true without doing any work, so the authority stays the same; the checks below still
    // expect the error box.
    CertEnvironment().RunElevated = [](const std::string&, const std::string&) { return true; };
    // The first form already reports changed server settings, so a new one is needed to show that
    // a failed renewal leaves that flag false.
    TSettingsForm refused;
    refused.txtSAN->setText("scanner.lan");
    refused.btnAddSAN->click();
    EXPECT_EQ(ReadFile(GetExtraNamesPath()), "scanner.lan\n");
    EXPECT_EQ(getCertificateStorage().Entry(0).CommonName(), previous);
    ASSERT_FALSE(ui_->boxes.empty());
    // A prefix test again: the caption gains "- Error", and the text after the fixed message is
    // checked separately.
    EXPECT_EQ(ui_->boxes.back().rfind(ProductName() + "- Error|" + UIStrings::msgWSSInstalledCertsError, 0), 0u)
        << ui_->boxes.back();
    EXPECT_NE(ui_->boxes.back().find("was not renewed"), std::string::npos);
    EXPECT_FALSE(refused.ServerSettingsChanged());
}

// Renders the shown tab, keeps the picture in build/test-output/ and checks
// that it is a laid-out window: many colours (text and frames, not one flat
// fill), every visible control inside the window, and texts on one line
// given the width they need.
void CheckRenderedTab(TSettingsForm& form, const std::string& picture) {
    SCOPED_TRACE(picture);
    const QImage image = form.grab().toImage();
    // Fatal for this function alone; the calling test goes on with its next tab.
    ASSERT_EQ(image.size(), QSize(615, 447));
    std::set<QRgb> colours;
    // Every third pixel both ways is enough to count colours: 205 columns by 149 rows, or 30545
    // samples.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8u);
    const std::string out = std::string(TAVREL_BINARY_DIR) + "/test-output/";
    std::filesystem::create_directories(out);
    // Saved before the layout checks, so a failure there leaves a picture to look at.
    EXPECT_TRUE(image.save(QString::fromStdString(out + picture)));

    const QRect window(QPoint(0, 0), form.size());
    // The search goes through all descendants of the current page, including those inside group
    // boxes; hidden ones are skipped, so the form must be on screen.
    for (QWidget* w : form.tabSettings->currentWidget()->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        // Reading the property works for any widget class. One without a text gives an invalid
        // value, and the failure message then shows an empty string.
        const QVariant text = w->property("text");
        const std::string what = std::string(w->metaObject()->className()) + " \"" +
                                 (text.isValid() ? text.toString().toStdString() : std::string()) + "\"";
        // A nested control's position is relative to its parent, so it is translated to the form
        // before the two are compared.
        EXPECT_TRUE(window.contains(QRect(w->mapTo(&form, QPoint(0, 0)), w->size()))) << what;
        const auto* label = qobject_cast<QLabel*>(w);
        // Buttons, check boxes and labels without word wrap would be cut off if too narrow; a
        // wrapping label may be narrower than its text.
        if (qobject_cast<QAbstractButton*>(w) || (label && !label->wordWrap())) {
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << what;
        }
    }
}

TEST_F(SettingsFormTest, EveryTabIsRendered) {
    TSettingsForm form;
    EXPECT_EQ(form.size(), QSize(615, 447));
    EXPECT_EQ(form.windowTitle().toStdString(), ProductName() + " - Settings");
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form.tabSettings->currentIndex(), 0);
    EXPECT_TRUE(form.gbPrintJobsWatcher->isHidden());
    // The fixed properties are checked before this; the rendering checks need visible widgets.
    form.show();
    for (int tab = 0; tab < form.tabSettings->count(); ++tab) {
        form.tabSettings->setCurrentIndex(tab);
        CheckRenderedTab(form, "settings-tab" + std::to_string(tab) + ".png");
    }

    // The cipher list shows its level columns whole, without a horizontal
    // scroll bar; names too long for their column read whole in the tooltip.
    QHeaderView* header = form.lvCiphers->header();
    int total = 0;
    for (int c = 0; c < 4; ++c) total += header->sectionSize(c);
    EXPECT_LE(total, form.lvCiphers->viewport()->width());
    // Column 1, the suite's name, is left out because it may be cut short; the tooltips checked
    // below make up for that.
    for (int c : {0, 2, 3}) EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << c;
    const QFontMetrics metrics(form.lvCiphers->font());
    for (int level = 1; level <= 6; ++level)
        EXPECT_LT(metrics.horizontalAdvance(form.CipherLevelName(level)), header->sectionSize(2)) << level;
    // Counted in one figure, so a broken tooltip rule gives one failure instead of one for each
    // suite.
    int withoutTooltip = 0;
    for (int i = 0; i < form.lvCiphers->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = form.lvCiphers->topLevelItem(i);
        if (item->toolTip(1) != item->text(1)) ++withoutTooltip;
    }
    EXPECT_EQ(withoutTooltip, 0);
}

// Other product names get the vault group with its password row.
TEST_F(SettingsFormTest, VaultGroupOfOtherProductNamesIsRendered) {
    // Name and path are both set before the form is built; the long path tests the layout with
    // more text than the field may show.
    test::ScopedProductName product("Acme Device Bridge");
    ConfigSetString("VaultFilePath", "/srv/acme/a-rather-long-folder-name/for-the-chosen-vault/acme.pfx");
    TSettingsForm form;
    form.show();
    // isVisible needs all parents visible, so the page has to be switched before the password
    // field is checked.
    form.tabSettings->setCurrentIndex(2);
    EXPECT_TRUE(form.txtPFXPassword->isVisible());
    CheckRenderedTab(form, "settings-tab2-other-product.png");
}

}  // namespace
}  // namespace tavrel::ui
