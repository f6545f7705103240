// The settings window: the allow and block lists, the proxy, the certificate
// vault and extra server-certificate names, and the server's TLS settings.
// Every change is written at once; the server settings take effect when the
// tray restarts the server after the window has closed.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace tavrel::ui {

// Security level (1-6) of a cipher suite by its number; 0 outside the table.
int CipherSuiteLevel(int suite);

class TSettingsForm : public QDialog {
    Q_OBJECT
public:
    explicit TSettingsForm(QWidget* parent = nullptr);

    // Set by the server group's Apply; the tray reads it after the window closed.
    bool ServerSettingsChanged() const { return FServerSettingsChanged; }

    QString CipherLevelName(int level) const;
    QColor CipherLevelColor(int level) const;
    // column 1: names without letter case; 2 and 3: levels as numbers;
    // a negative key reverses.
    static int CompareCipherItems(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int key);

    // The controls, open to the tray window and the tests.
    QTabWidget* tabSettings;
    QLabel* Label1;
    QTabWidget* pageControl1;
    QListWidget* allowedLst;
    QListWidget* blockedLst;
    QLineEdit* txtURL;
    QPushButton* btnAdd;
    QPushButton* deleteBtn;
    QPushButton* clearBtn;

    QLineEdit* txtProxyHost;
    QLineEdit* txtProxyPort;
    QComboBox* cboProxyAuth;
    QLineEdit* txtProxyUsername;
    QLineEdit* txtProxyPassword;
    QCheckBox* chkProxyAutoDetection;
    QPushButton* btnProxyClearAll2;
    QPushButton* btnProxyApply2;

    QGroupBox* gbCA;
    QLineEdit* txtPFXFilePath;
    QPushButton* btnPFXOpen;
    QLabel* lblPFXPassword;
    QLineEdit* txtPFXPassword;
    QPushButton* btnPFXClearAll;
    QPushButton* btnPFXApply;
    QListWidget* lstSAN;
    QLineEdit* txtSAN;
    QPushButton* btnDeleteSAN;
    QPushButton* btnClearAllSAN;
    QPushButton* btnAddSAN;
    QPushButton* btnOpenCurServerCert;
    QPushButton* btnGenServerCert;

    QCheckBox* chkUseSSL;
    QListWidget* clbSslTlsVersions;
    QLabel* lblUnavailableVersions;
    QComboBox* cmbMinLevel;
    QTreeWidget* lvCiphers;
    QPushButton* btnServerApply;
    QGroupBox* gbPrintJobsWatcher;
    QSpinBox* sePrintJobsWatcherThreads;
    QPushButton* btnPrintJobsThreadsApply;

    int SortColumn() const { return FSortColumn; }
    bool SortAscending() const { return FSortAscending; }

private:
    QWidget* BuildSitesTab();
    QWidget* BuildProxyTab();
    QWidget* BuildCertTab();
    QWidget* BuildAdvancedTab();

    void FormCreate();
    void UpdateSitesTitle();
    void SetupCipherListView();
    void FillCipherList();
    void FillSslTlsVersions();
    void ApplyMinCipherLevel();

    void btnAddClick();
    void deleteBtnClick();
    void clearBtnClick();
    void btnProxyApply2Click();
    void btnProxyClearAll2Click();
    void btnPFXOpenClick();
    void btnPFXApplyClick();
    void btnPFXClearAllClick();
    void btnAddSANClick();
    void btnDeleteSANClick();
    void btnClearAllSANClick();
    void btnGenServerCertClick();
    void btnOpenCurServerCertClick();
    void chkUseSSLChange();
    void btnServerApplyClick();
    void lvCiphersColumnClick(int column);
    void btnPrintJobsThreadsApplyClick();

    bool ShownListIsAllow() const;
    QListWidget* ShownListBox() const;
    void ShowLines(QListWidget* box, const std::vector<std::string>& lines);
    void SaveSanList();
    bool ReinstallCertificatesShowingResult();

    std::string FAllowListFile, FBlockListFile, FSanListFile;
    std::vector<std::string> FAllowList, FBlockList, FSanList;
    std::array<QString, 7> FLevelNames;
    int FSortColumn = 3;
    bool FSortAscending = false;
    bool FServerSettingsChanged = false;
    bool FPrintJobsSettingsChanged = false;
};

// What the Qt user interface's Settings item runs: a fresh window, shown
// modally and freed; true when the server settings were applied.
bool ShowSettingsWindow();

}  // namespace tavrel::ui
