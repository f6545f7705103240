/*
 * Builds the settings window in code and saves what the user enters. The constructor builds the
 * four tabs first and FormCreate fills them afterwards, so the filling may touch any widget.
 * Saving happens section by section, from slots that run through GuardedSlot: the site and name
 * lists go to files, the other values to configuration keys. FServerSettingsChanged gathers
 * whether the server has something new to pick up, and ShowSettingsWindow returns it once the
 * window has closed.
 */
#include "ui/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

#include "core/AppIdentity.h"
#include "core/CommonUtils.h"
#include "core/ConfigManager.h"
#include "core/FileUtils.h"
#include "core/SessionUser.h"
#include "core/SiteAccess.h"
#include "core/UIStrings.h"
#include "core/UserInterface.h"
#include "security/BrowserCertInstall.h"
#include "security/Certificates.h"
#include "server/TlsSettings.h"
#include "ui/QtUserInterface.h"
#include "ui/UiResources.h"

namespace tavrel::ui {

namespace {

constexpr int kWidth = 615;
constexpr int kHeight = 447;

// Both directions go through UTF-8, so valid UTF-8 text from the configuration or a list passes
// through a widget unchanged.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Suite numbers of each level, as ranges.
const char* const kLevelSuites[6] = {
    "0-3,5-6,8,10,30-43,49,55,73,83,88,93,98,103-108,119-120,131-132,157-158,161-162,165-166,172,178,197-198,"
    "227-229",
    "4,7,9,11,14-15,18-19,22-23,26-27,56-57,60-61,64-65,74-76,84-85,89-90,94-95,99-100,221-222",
    "12-13,16-17,20-21,24-25,28-29,44-48,50-54,58-59,62-63,66-72,77-82,86-87,91-92,96-97,101-102,223-224",
    "109-112,115-116,135-136,139-140,155-156,163-164,167-169,173-175,181-182,185-188,213-214,217-218",
    "121-122,125-126,129-130,143-144,147-150,153-154,191-192,195-196,201-202,205-208,211-212",
    "113-114,117-118,123-124,127-128,133-134,137-138,141-142,145-146,151-152,159-160,170-171,176-177,179-180,"
    "183-184,189-190,193-194,199-200,203-204,209-210,215-216,219-220,225-226,230-241",
};

// Turns the range strings into one level per suite number, once, at the first call. For "0-3,5-6"
// strtol reads 0, finds '-', reads 3 and marks 0 to 3 with level 1; after the comma 5 and 6
// follow. Number 4 gets level 2 from the next string. A number that no range names keeps level 0,
// and one named twice would take the higher level, since the levels run upwards.
const std::array<int, server::kCipherSuiteCount>& LevelTable() {
    static const auto table = [] {
        std::array<int, server::kCipherSuiteCount> t{};
        for (int level = 1; level <= 6; ++level) {
            const char* p = kLevelSuites[level - 1];
            // The strings must hold nothing but numbers, '-' and ','. At any other character
            // strtol would not advance and this loop would never end.
            while (*p) {
                char* end;
                const long lo = std::strtol(p, &end, 10);
                long hi = lo;
                if (*end == '-') hi = std::strtol(end + 1, &end, 10);
                // The second bound keeps a range that reaches past the suite table from writing
                // outside the array.
                for (long i = lo; i <= hi && i < server::kCipherSuiteCount; ++i) t[static_cast<size_t>(i)] = level;
                p = *end == ',' ? end + 1 : end;
            }
        }
        return t;
    }();
    return table;
}

struct TVersion {
    const char* name;
    unsigned bit;
};
// The order matters: FillSslTlsVersions adds one row for each entry in this order, and
// btnServerApplyClick takes the row number as an index into this table. The names are also the
// text stored under SslTlsVersions.
constexpr TVersion kVersions[] = {{"SSL2", kSslTlsSSL2},   {"SSL3", kSslTlsSSL3},   {"TLS1", kSslTlsTLS1},
                                  {"TLS11", kSslTlsTLS11}, {"TLS12", kSslTlsTLS12}, {"TLS13", kSslTlsTLS13}};

// Columns of the cipher list: check box, name, level name, level number.
enum { kColCheck = 0, kColName = 1, kColLevelName = 2, kColLevel = 3 };

void Info(const std::string& text) { UI().MessageBox(ProductName(), text, MsgKind::Information, MsgButtons::Ok); }

// An empty field removes the key instead of storing an empty text, so later reads fall back to the
// default they are given.
void SetOrDelete(const char* key, const QString& value) {
    if (value.isEmpty())
        ConfigDeleteValue(key);
    else
        ConfigSetString(key, S(value));
}

QPushButton* Button(const std::string& caption, QWidget* parent) { return new QPushButton(Q(caption), parent); }

// The style sheet property takes a character code; 42 shows each typed character as an asterisk.
QLineEdit* PasswordEdit(QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setEchoMode(QLineEdit::Password);
    e->setStyleSheet("lineedit-password-character: 42;");
    return e;
}

}  // namespace

// A number outside the table gives 0, the same answer as for a suite without a level; the window
// shows both as "Unknown".
int CipherSuiteLevel(int suite) {
    if (suite < 0 || suite >= server::kCipherSuiteCount) return 0;
    return LevelTable()[static_cast<size_t>(suite)];
}

TSettingsForm::TSettingsForm(QWidget* parent) : QDialog(parent) {
    SetUpFixedWindow(*this, kWidth, kHeight);

    tabSettings = new QTabWidget(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->addWidget(tabSettings);
    tabSettings->addTab(BuildSitesTab(), Q(UIStrings::lblSitesManagerCaption));
    tabSettings->addTab(BuildProxyTab(), Q(UIStrings::lblProxyCaption));
    tabSettings->addTab(BuildCertTab(), Q(UIStrings::lblSecCertCaption));
    tabSettings->addTab(BuildAdvancedTab(), Q(UIStrings::lblAdvOptionsCaption));

    // Must come after the tabs are built, since it writes into their widgets. If it throws, the
    // constructor fails and the window is never shown.
    FormCreate();

    CenterOnScreen(*this);
}

QWidget* TSettingsForm::BuildSitesTab() {
    auto* tab = new QWidget;
    auto* v = new QVBoxLayout(tab);
    Label1 = new QLabel(tab);
    v->addWidget(Label1);
    pageControl1 = new QTabWidget(tab);
    allowedLst = new QListWidget;
    blockedLst = new QListWidget;
    // The allowed list has to stay the first tab: ShownListIsAllow tells the two lists apart by
    // tab index 0.
    pageControl1->addTab(allowedLst, Q(UIStrings::tabSitesManagerAllowed));
    pageControl1->addTab(blockedLst, Q(UIStrings::tabSitesManagerBlocked));
    v->addWidget(pageControl1);
    auto* row = new QHBoxLayout;
    txtURL = new QLineEdit(tab);
    btnAdd = Button(UIStrings::btnSitesManagerAdd, tab);
    deleteBtn = Button(UIStrings::btnSitesManagerDelete, tab);
    clearBtn = Button(UIStrings::btnSitesManagerClearAll, tab);
    row->addWidget(txtURL, 1);
    row->addWidget(btnAdd);
    row->addWidget(deleteBtn);
    row->addWidget(clearBtn);
    v->addLayout(row);
    // Connected after both tabs were added, so adding them does not call UpdateSitesTitle;
    // FormCreate sets the first title itself.
    connect(pageControl1, &QTabWidget::currentChanged, this, GuardedSlot([this] { UpdateSitesTitle(); }));
    connect(btnAdd, &QPushButton::clicked, this, GuardedSlot([this] { btnAddClick(); }));
    connect(deleteBtn, &QPushButton::clicked, this, GuardedSlot([this] { deleteBtnClick(); }));
    connect(clearBtn, &QPushButton::clicked, this, GuardedSlot([this] { clearBtnClick(); }));
    return tab;
}

QWidget* TSettingsForm::BuildProxyTab() {
    auto* tab = new QWidget;
    auto* v = new QVBoxLayout(tab);
    auto* form = new QFormLayout;
    txtProxyHost = new QLineEdit(tab);
    txtProxyPort = new QLineEdit(tab);
    // Takes digits or nothing at all; an empty port is saved as no port by SetOrDelete.
    txtProxyPort->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), txtProxyPort));
    cboProxyAuth = new QComboBox(tab);
    // The empty first entry stands for no authentication method: btnProxyApply2Click deletes the
    // key when index 0 is chosen.
    cboProxyAuth->addItems({"", "NTLM", "DIGEST", "BASIC"});
    txtProxyUsername = new QLineEdit(tab);
    txtProxyPassword = PasswordEdit(tab);
    form->addRow(Q(UIStrings::lblProxyHost), txtProxyHost);
    form->addRow(Q(UIStrings::lblProxyPort), txtProxyPort);
    form->addRow(Q(UIStrings::lblProxyAuth), cboProxyAuth);
    form->addRow(Q(UIStrings::lblProxyUser), txtProxyUsername);
    form->addRow(Q(UIStrings::lblProxyPwd), txtProxyPassword);
    v->addLayout(form);
    chkProxyAutoDetection = new QCheckBox(Q(UIStrings::chkProxyAutoDetect), tab);
    v->addWidget(chkProxyAutoDetection);
    v->addStretch(1);
    auto* row = new QHBoxLayout;
    btnProxyClearAll2 = Button(UIStrings::btnProxyClearAll, tab);
    btnProxyApply2 = Button(UIStrings::btnProxyApply, tab);
    row->addStretch(1);
    row->addWidget(btnProxyClearAll2);
    row->addWidget(btnProxyApply2);
    v->addLayout(row);
    connect(btnProxyApply2, &QPushButton::clicked, this, GuardedSlot([this] { btnProxyApply2Click(); }));
    connect(btnProxyClearAll2, &QPushButton::clicked, this, GuardedSlot([this] { btnProxyClearAll2Click(); }));
    return tab;
}

QWidget* TSettingsForm::BuildCertTab() {
    auto* tab = new QWidget;
    auto* v = new QVBoxLayout(tab);

    gbCA = new QGroupBox(Q(UIStrings::grpSecCertCACaption), tab);
    auto* ca = new QGridLayout(gbCA);
    txtPFXFilePath = new QLineEdit(gbCA);
    // The path can be changed only through the open and clear buttons, not by typing.
    txtPFXFilePath->setReadOnly(true);
    btnPFXOpen = Button(UIStrings::btnSecCertCAOpen, gbCA);
    lblPFXPassword = new QLabel(Q(UIStrings::lblSecCertCAPFXPwd), gbCA);
    txtPFXPassword = PasswordEdit(gbCA);
    btnPFXClearAll = Button(UIStrings::btnSecCertCAClearAll, gbCA);
    btnPFXApply = Button(UIStrings::btnSecCertCAApply, gbCA);
    ca->addWidget(new QLabel(Q(UIStrings::lblSecCertCAPFXFilePath), gbCA), 0, 0);
    ca->addWidget(txtPFXFilePath, 0, 1);
    ca->addWidget(btnPFXOpen, 0, 2);
    ca->addWidget(lblPFXPassword, 1, 0);
    ca->addWidget(txtPFXPassword, 1, 1);
    auto* caButtons = new QHBoxLayout;
    caButtons->addStretch(1);
    caButtons->addWidget(btnPFXClearAll);
    caButtons->addWidget(btnPFXApply);
    ca->addLayout(caButtons, 2, 0, 1, 3);
    v->addWidget(gbCA);

    auto* san = new QGroupBox(Q(UIStrings::grpSecCertSANCaption), tab);
    auto* sanLayout = new QGridLayout(san);
    lstSAN = new QListWidget(san);
    txtSAN = new QLineEdit(san);
    btnAddSAN = Button(UIStrings::btnSecCertSANAdd, san);
    btnDeleteSAN = Button(UIStrings::btnSecCertSANDelete, san);
    btnClearAllSAN = Button(UIStrings::btnSecCertSANClearAll, san);
    sanLayout->addWidget(lstSAN, 0, 0, 3, 1);
    sanLayout->addWidget(btnDeleteSAN, 0, 1);
    sanLayout->addWidget(btnClearAllSAN, 1, 1);
    sanLayout->addWidget(txtSAN, 3, 0);
    sanLayout->addWidget(btnAddSAN, 3, 1);
    v->addWidget(san, 1);

    auto* row = new QHBoxLayout;
    btnOpenCurServerCert = Button(UIStrings::btnSecCertOpenCert, tab);
    btnGenServerCert = Button(UIStrings::btnSecCertGenCert, tab);
    row->addWidget(btnOpenCurServerCert);
    row->addStretch(1);
    row->addWidget(btnGenServerCert);
    v->addLayout(row);

    connect(btnPFXOpen, &QPushButton::clicked, this, GuardedSlot([this] { btnPFXOpenClick(); }));
    connect(btnPFXApply, &QPushButton::clicked, this, GuardedSlot([this] { btnPFXApplyClick(); }));
    connect(btnPFXClearAll, &QPushButton::clicked, this, GuardedSlot([this] { btnPFXClearAllClick(); }));
    connect(btnAddSAN, &QPushButton::clicked, this, GuardedSlot([this] { btnAddSANClick(); }));
    connect(btnDeleteSAN, &QPushButton::clicked, this, GuardedSlot([this] { btnDeleteSANClick(); }));
    connect(btnClearAllSAN, &QPushButton::clicked, this, GuardedSlot([this] { btnClearAllSANClick(); }));
    connect(btnGenServerCert, &QPushButton::clicked, this, GuardedSlot([this] { btnGenServerCertClick(); }));
    connect(btnOpenCurServerCert, &QPushButton::clicked, this, GuardedSlot([this] { btnOpenCurServerCertClick(); }));
    return tab;
}

QWidget* TSettingsForm::BuildAdvancedTab() {
    auto* tab = new QWidget;
    auto* v = new QVBoxLayout(tab);
    auto* gbServer = new QGroupBox(Q(UIStrings::grpAdvOptionsServerCaption), tab);
    auto* grid = new QGridLayout(gbServer);
    chkUseSSL = new QCheckBox(Q(UIStrings::chkUseSSLCaption), gbServer);
    grid->addWidget(chkUseSSL, 0, 0, 1, 2);
    grid->addWidget(new QLabel(Q(UIStrings::lblSslTlsVersions), gbServer), 1, 0);
    clbSslTlsVersions = new QListWidget(gbServer);
    clbSslTlsVersions->setFixedWidth(120);
    grid->addWidget(clbSslTlsVersions, 2, 0);
    lblUnavailableVersions = new QLabel(gbServer);
    lblUnavailableVersions->setWordWrap(true);
    lblUnavailableVersions->setFixedWidth(120);
    grid->addWidget(lblUnavailableVersions, 3, 0, Qt::AlignTop);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(Q(UIStrings::lblCipherSuites), gbServer));
    top->addStretch(1);
    cmbMinLevel = new QComboBox(gbServer);
    top->addWidget(cmbMinLevel);
    grid->addLayout(top, 1, 1);
    lvCiphers = new QTreeWidget(gbServer);
    // The tree spans rows 2 and 3, beside both the version list and the note under it; row 3 takes
    // the spare height, so the tree grows with the window's layout while the note stays at the
    // top.
    grid->addWidget(lvCiphers, 2, 1, 2, 1);
    grid->setRowStretch(3, 1);
    btnServerApply = Button(UIStrings::btnAdvOptionsServerApply, gbServer);
    grid->addWidget(btnServerApply, 4, 1, Qt::AlignRight);
    v->addWidget(gbServer, 1);

    gbPrintJobsWatcher = new QGroupBox(Q(UIStrings::grpAdvOptionsPJWCaption), tab);
    auto* pjw = new QHBoxLayout(gbPrintJobsWatcher);
    pjw->addWidget(new QLabel(Q(UIStrings::lblAdvOptionsPJWNumProc), gbPrintJobsWatcher));
    sePrintJobsWatcherThreads = new QSpinBox(gbPrintJobsWatcher);
    // The range also limits what FormCreate loads: a configured 0 shows as 1, and 500 shows as
    // 100.
    sePrintJobsWatcherThreads->setRange(1, 100);
    pjw->addWidget(sePrintJobsWatcherThreads);
    btnPrintJobsThreadsApply = Button(UIStrings::btnAdvOptionsPJWApply, gbPrintJobsWatcher);
    pjw->addWidget(btnPrintJobsThreadsApply);
    v->addWidget(gbPrintJobsWatcher);
    gbPrintJobsWatcher->hide();

    // toggled fires only when the state changes. A new check box is unchecked, so loading UseSSL
    // as false sends no signal, and FormCreate therefore calls chkUseSSLChange itself.
    connect(chkUseSSL, &QCheckBox::toggled, this, GuardedSlot([this] { chkUseSSLChange(); }));
    // Only the user's choice filters; setting the item from code does not.
    connect(cmbMinLevel, &QComboBox::activated, this, GuardedSlot([this] { ApplyMinCipherLevel(); }));
    connect(btnServerApply, &QPushButton::clicked, this, GuardedSlot([this] { btnServerApplyClick(); }));
    connect(btnPrintJobsThreadsApply, &QPushButton::clicked, this,
            GuardedSlot([this] { btnPrintJobsThreadsApplyClick(); }));
    return tab;
}

// Loads the lists and configuration values into the finished widgets. The order near the end
// counts: the level names and the tree's columns must be ready before FillCipherList uses them.
void TSettingsForm::FormCreate() {
    if (UIRightToLeft) setLayoutDirection(Qt::RightToLeft);
    chkProxyAutoDetection->setVisible(false);
    // The caption is borrowed from the menu entry, whose trailing dots do not belong in a window
    // title.
    setWindowTitle(Q(ProductName() + " - ") + Q(UIStrings::sysMenuSettings).remove("..."));

    FAllowListFile = SiteListPath(true);
    FBlockListFile = SiteListPath(false);
    FSanListFile = GetExtraNamesPath();
    // Loading creates a missing list empty.
    FAllowList = LoadSiteList(true);
    FBlockList = LoadSiteList(false);
    ShowLines(allowedLst, FAllowList);
    ShowLines(blockedLst, FBlockList);

    txtProxyHost->setText(Q(ConfigGetString("ProxyHost", "")));
    txtProxyPort->setText(Q(ConfigGetString("ProxyPort", "")));
    txtProxyUsername->setText(Q(ConfigGetString("ProxyUser", "")));
    txtProxyPassword->setText(Q(ConfigGetString("ProxyPass", "")));
    // An absent value finds the empty entry at index 0. A stored name that is not in the list
    // gives -1, which leaves the box without a choice; the next apply then deletes the key.
    cboProxyAuth->setCurrentIndex(cboProxyAuth->findText(Q(ConfigGetString("ProxyAuth", "")), Qt::MatchExactly));
    chkProxyAutoDetection->setChecked(ConfigReadBool("ProxyAutoDetect", false));

    try {
        FSanList = LoadLinesFromFile(FSanListFile);
    } catch (const std::exception& e) {
        // Passes the failure on as the program's own exception type with the same text; it leaves
        // the constructor, so no window opens with a name list that could not be read.
        throw Exception(e.what());
    }
    ShowLines(lstSAN, FSanList);

    const bool standard = IsTavrelEdition() || IsFerrowickEdition();
    // Disabling the group also disables the buttons inside it, so in these editions the
    // authority's path is shown but cannot be changed here.
    gbCA->setEnabled(!standard);
    lblPFXPassword->setVisible(!standard);
    txtPFXPassword->setVisible(!standard);
    txtPFXFilePath->setText(Q(GetVaultFilePath()));
    // The build's own password is nobody's to read.
    const std::string password = GetVaultPassword();
    // The field stays empty while the built-in password is in use, and btnPFXApplyClick saves an
    // empty field as no password, so applying without typing stores nothing.
    txtPFXPassword->setText(IsBuiltInVaultPassword(password) ? QString() : Q(password));

    // Starts at false, so merely opening and closing the window reports no change.
    FServerSettingsChanged = false;
    FPrintJobsSettingsChanged = false;
    chkUseSSL->setChecked(ConfigReadBool("UseSSL", true));
    sePrintJobsWatcherThreads->setValue(ConfigGetInt("PrintJobsWatcherMaxThreads", 1));

    const std::string* levelKeys[6] = {&UIStrings::lblLevelInsecure,   &UIStrings::lblLevelLow,
                                       &UIStrings::lblLevelAcceptable, &UIStrings::lblLevelNormal,
                                       &UIStrings::lblLevelHigh,       &UIStrings::lblLevelHighest};
    // Stored under the level itself, 1 to 6, so slot 0 is not filled here; CipherLevelName answers
    // for level 0 without reading it.
    for (int i = 0; i < 6; ++i) FLevelNames[static_cast<size_t>(i + 1)] = Q(*levelKeys[i]);
    // Only sets the starting state, no sort runs: the rows stay in suite number order until a
    // header is clicked. As column 3 counts as sorted downwards, the first click on it sorts
    // upwards.
    FSortColumn = 3;
    FSortAscending = false;

    SetupCipherListView();
    FillCipherList();
    FillSslTlsVersions();
    // Needed although the check box has a slot: see BuildAdvancedTab for the case in which no
    // signal is sent.
    chkUseSSLChange();

    tabSettings->setCurrentIndex(0);
    pageControl1->setCurrentIndex(0);
    // Called directly because setting the index a tab widget already has sends no currentChanged.
    UpdateSitesTitle();
}

void TSettingsForm::UpdateSitesTitle() {
    Label1->setText(Q(ShownListIsAllow() ? UIStrings::lblSitesManagerAllowedTitle
                                         : UIStrings::lblSitesManagerBlockedTitle));
}

void TSettingsForm::SetupCipherListView() {
    lvCiphers->setColumnCount(4);
    lvCiphers->setHeaderLabels({"", Q(UIStrings::lvCiphersHeaderCipherSuite),
                                Q(UIStrings::lvCiphersHeaderSecurityLevel), Q(UIStrings::lvCiphersHeaderLevel)});
    lvCiphers->setRootIsDecorated(false);
    lvCiphers->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The widget's own sorting would order level names by their text. lvCiphersColumnClick sorts
    // instead and compares them by level number.
    lvCiphers->setSortingEnabled(false);
    lvCiphers->setStyleSheet("QTreeView::item { border-right: 1px solid #d0d0d0; border-bottom: 1px solid #d0d0d0; }");
    lvCiphers->setColumnWidth(kColCheck, 20);
    lvCiphers->setColumnWidth(kColName, 250);
    lvCiphers->setColumnWidth(kColLevelName, 70);
    lvCiphers->setColumnWidth(kColLevel, 50);
    lvCiphers->header()->setSectionsClickable(true);
    lvCiphers->header()->setStretchLastSection(false);
    // The level columns grow to their header and level names (FillCipherList);
    // the names take the width that is left, so no column hides behind a
    // horizontal scroll bar.
    lvCiphers->header()->setSectionResizeMode(kColName, QHeaderView::Stretch);
    connect(lvCiphers->header(), &QHeaderView::sectionClicked, this,
            GuardedSlot([this](int column) { lvCiphersColumnClick(column); }));

    const std::string* keys[6] = {&UIStrings::cmbMinLevelAll,        &UIStrings::cmbMinLevelLow,
                                  &UIStrings::cmbMinLevelAcceptable, &UIStrings::cmbMinLevelNormal,
                                  &UIStrings::cmbMinLevelHigh,       &UIStrings::cmbMinLevelHighest};
    cmbMinLevel->clear();
    // Entry i stands for minimum level i + 1; ApplyMinCipherLevel works that out from the
    // position, so entries cannot be reordered freely.
    for (int i = 0; i < 6; ++i) cmbMinLevel->addItem(Q(*keys[i]), i + 1);
    cmbMinLevel->setCurrentIndex(0);
}

// Fills the tree from the stored suite names, or from the default suites when none are stored. It
// replaces the rows, so ticks not yet applied would be lost by calling it again.
void TSettingsForm::FillCipherList() {
    std::string text = ConfigGetString("CipherSuites", "");
    std::vector<int> enabled;
    if (text.empty())
        enabled = server::DefaultCipherSuites();
    else
        enabled = server::EnabledCipherSuites(text);
    lvCiphers->clear();
    for (int i = 0; i < server::kCipherSuiteCount; ++i) {
        const char* name = server::kCipherSuites[i].Name;
        // Numbers without a name get no row, so a row's position is not its suite number. For that
        // reason btnServerApplyClick saves names rather than positions.
        if (!*name) continue;
        const int level = CipherSuiteLevel(i);
        auto* item = new QTreeWidgetItem(QStringList{"", QString::fromLatin1(name), CipherLevelName(level),
                                                     QString::number(level)});
        // The user may tick a row but not edit its texts, which are read back later as the suite
        // name and level.
        item->setFlags((item->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsEditable);
        const bool on = std::find(enabled.begin(), enabled.end(), i) != enabled.end();
        item->setCheckState(kColCheck, on ? Qt::Checked : Qt::Unchecked);
        // The longest names do not fit the column: whole in the tooltip.
        item->setToolTip(kColName, QString::fromLatin1(name));
        const QColor color = CipherLevelColor(level);
        // A suite without a level has no valid colour and keeps the normal text colour.
        if (color.isValid())
            for (int c = 0; c < 4; ++c) item->setForeground(c, color);
        lvCiphers->addTopLevelItem(item);
    }
    // Runs once the rows are in, since it measures their content. The width set before acts as a
    // minimum: with 70 planned, content needing 95 widens the column to 95, while content needing
    // 40 leaves it at 70.
    for (int column : {kColCheck, kColLevelName, kColLevel}) {
        const int planned = lvCiphers->columnWidth(column);
        lvCiphers->resizeColumnToContents(column);
        if (lvCiphers->columnWidth(column) < planned) lvCiphers->setColumnWidth(column, planned);
    }
}

void TSettingsForm::FillSslTlsVersions() {
    const std::string text = ConfigGetString("SslTlsVersions", "");
    const TSslTlsVersions named = text.empty() ? server::kDefaultTlsVersions : ParseSslTlsVersions(text);
    clbSslTlsVersions->clear();
    QStringList unavailable;
    for (const TVersion& v : kVersions) {
        auto* item = new QListWidgetItem(QString::fromLatin1(v.name), clbSslTlsVersions);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState((named & v.bit) ? Qt::Checked : Qt::Unchecked);
        // An unavailable version is only marked and can still be ticked, so a stored choice of it
        // stays visible and is written back on apply. btnServerApplyClick refuses it only when
        // nothing else is chosen.
        if (server::kUnavailableTlsVersions & v.bit) {
            item->setToolTip("Not available");
            unavailable << v.name;
        }
    }
    lblUnavailableVersions->setText(unavailable.join(" and ") + " are not available on this system.");
}

void TSettingsForm::ApplyMinCipherLevel() {
    // Position 3 gives threshold 4, so levels 4, 5 and 6 are ticked and all other rows unticked,
    // whatever the user had ticked before. Even position 0 gives threshold 1, which unticks suites
    // of level 0.
    const int threshold = cmbMinLevel->currentIndex() + 1;
    for (int i = 0; i < lvCiphers->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lvCiphers->topLevelItem(i);
        item->setCheckState(kColCheck, item->text(kColLevel).toInt() >= threshold ? Qt::Checked : Qt::Unchecked);
    }
}

QString TSettingsForm::CipherLevelName(int level) const {
    if (level < 1 || level > 6) return "Unknown";
    return FLevelNames[static_cast<size_t>(level)];
}

QColor TSettingsForm::CipherLevelColor(int level) const {
    static const QColor colors[6] = {QColor(192, 0, 0),  QColor(255, 85, 0),  QColor(176, 128, 0),
                                     QColor(96, 96, 96), QColor(64, 176, 64), QColor(32, 128, 32)};
    // An invalid colour means "no colour of its own"; the caller has to test isValid before using
    // it.
    if (level < 1 || level > 6) return QColor();
    return colors[level - 1];
}

// The key is the column number plus one, negative for descending order; without the plus one,
// column 0 could carry no sign. Key -4 means column 3 downwards: abs(-4) - 1 = 3, and the result
// is negated at the end. Rows compared by the check box column count as equal, so sorting by it
// changes nothing.
int TSettingsForm::CompareCipherItems(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int key) {
    const int column = std::abs(key) - 1;
    int r = 0;
    if (column == kColName) {
        r = QString::compare(a->text(kColName), b->text(kColName), Qt::CaseInsensitive);
    } else if (column == kColLevelName || column == kColLevel) {
        // An unreadable number counts as 0.
        const int la = a->text(kColLevel).toInt();
        const int lb = b->text(kColLevel).toInt();
        r = la < lb ? -1 : (la > lb ? 1 : 0);
    }
    return key < 0 ? -r : r;
}

// A second click on the same header turns the direction round; a click on another header starts
// upwards.
void TSettingsForm::lvCiphersColumnClick(int column) {
    if (column == FSortColumn) {
        FSortAscending = !FSortAscending;
    } else {
        FSortColumn = column;
        FSortAscending = true;
    }
    const int key = FSortAscending ? FSortColumn + 1 : -(FSortColumn + 1);
    // Taking an item out of the tree does not delete it, so its tick, colour and tooltip survive
    // the sort. Until the items are added again this vector holds the only pointers to them.
    std::vector<QTreeWidgetItem*> items;
    while (lvCiphers->topLevelItemCount() > 0) items.push_back(lvCiphers->takeTopLevelItem(0));
    // Stable on purpose: rows of equal level keep their earlier order, also downwards. Clicking
    // the name header and then the level header thus leaves the names sorted within each level.
    std::stable_sort(items.begin(), items.end(), [key](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
        return CompareCipherItems(a, b, key) < 0;
    });
    for (QTreeWidgetItem* item : items) lvCiphers->addTopLevelItem(item);
}

bool TSettingsForm::ShownListIsAllow() const { return pageControl1->currentIndex() == 0; }

QListWidget* TSettingsForm::ShownListBox() const { return ShownListIsAllow() ? allowedLst : blockedLst; }

// Row n of the box shows line n of the list. btnDeleteSANClick relies on this when it uses a row
// as an index.
void TSettingsForm::ShowLines(QListWidget* box, const std::vector<std::string>& lines) {
    box->clear();
    for (const std::string& line : lines) box->addItem(Q(line));
}

// The list edits read the file again under the lists' lock, so an entry that
// the prompt or a page added while the window was open is kept.
void TSettingsForm::btnAddClick() {
    const std::string text = S(txtURL->text());
    std::string entry;
    // A hardware address is stored as typed and never reaches the URL parser.
    if (IsMacAddress(text)) {
        entry = text;
    } else {
        try {
            const TSiteUrl url = ParseSiteUrl(text);
            // Only the host and a given port are kept: host example.com with port 8443 becomes
            // "example.com:8443", without a port just "example.com". Path and scheme play no part
            // in the entry.
            entry = url.host;
            if (url.port) entry += ":" + std::to_string(*url.port);
        } catch (const std::exception& e) {
            UI().MessageBox(ProductName(), UIStrings::msgInvalidURL + " " + e.what(), MsgKind::Warning, MsgButtons::Ok);
            // The field is not cleared here, so the user can correct the rejected text.
            return;
        }
    }
    const bool allow = ShownListIsAllow();
    std::vector<std::string>& shown = allow ? FAllowList : FBlockList;
    // The list that comes back replaces the copy shown, including entries added elsewhere
    // meanwhile. No search for an equal entry is made here; deleteBtnClick can deal with repeated
    // ones.
    shown = EditSiteList(allow, [&](std::vector<std::string>& lines) { lines.push_back(entry); });
    ShowLines(ShownListBox(), shown);
    txtURL->clear();
}

void TSettingsForm::deleteBtnClick() {
    QListWidget* box = ShownListBox();
    const int row = box->currentRow();
    // A row can be current without being selected, and then nothing is deleted. The row test comes
    // first because there is no current item to ask when the row is -1.
    if (row < 0 || !box->currentItem()->isSelected()) return;
    const std::string entry = S(box->item(row)->text());
    // Which of several equal entries was chosen: the same one is removed from
    // the list as it now stands.
    int nth = 0;
    for (int i = 0; i < row; ++i)
        if (S(box->item(i)->text()) == entry) ++nth;
    const bool allow = ShownListIsAllow();
    std::vector<std::string>& shown = allow ? FAllowList : FBlockList;
    shown = EditSiteList(allow, [&](std::vector<std::string>& lines) {
        // For the lines a, b, a with row 2 chosen, nth is 1: the first a sets last and raises seen
        // to 1, the second sets last again and ends the loop, so the second a is erased. If fewer
        // equal entries are left by now, the last one found goes; if none is left, last stays at
        // the end and nothing is erased.
        auto last = lines.end();
        int seen = 0;
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if (*it != entry) continue;
            last = it;
            if (seen++ == nth) break;
        }
        if (last != lines.end()) lines.erase(last);
    });
    ShowLines(box, shown);
}

void TSettingsForm::clearBtnClick() {
    const bool allow = ShownListIsAllow();
    std::vector<std::string>& shown = allow ? FAllowList : FBlockList;
    // Empties the list as it stands now, so entries added since the window opened go as well,
    // though the user may not have seen them.
    shown = EditSiteList(allow, [](std::vector<std::string>& lines) { lines.clear(); });
    ShowLines(ShownListBox(), shown);
}

void TSettingsForm::btnProxyApply2Click() {
    SetOrDelete("ProxyHost", txtProxyHost->text());
    SetOrDelete("ProxyPort", txtProxyPort->text());
    SetOrDelete("ProxyUser", txtProxyUsername->text());
    SetOrDelete("ProxyPass", txtProxyPassword->text());
    // Covers index 0, the empty entry, and -1, no choice at all; both mean that no method is
    // stored.
    if (cboProxyAuth->currentIndex() <= 0)
        ConfigDeleteValue("ProxyAuth");
    else
        ConfigSetString("ProxyAuth", S(cboProxyAuth->currentText()));
    if (chkProxyAutoDetection->isChecked())
        ConfigSetString("ProxyAutoDetect", "true");
    else
        ConfigDeleteValue("ProxyAutoDetect");
    Info(UIStrings::msgProxySettingsSaved);
}

// Takes effect at once: the apply step runs on the emptied fields, deletes the proxy keys and
// shows its saved message. btnPFXClearAllClick, by contrast, only empties its fields and waits for
// apply.
void TSettingsForm::btnProxyClearAll2Click() {
    txtProxyHost->clear();
    txtProxyPort->clear();
    txtProxyUsername->clear();
    txtProxyPassword->clear();
    cboProxyAuth->setCurrentIndex(0);
    chkProxyAutoDetection->setChecked(false);
    btnProxyApply2Click();
}

void TSettingsForm::btnPFXOpenClick() {
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), "PFX (*.pfx)");
    // A cancelled dialog returns an empty path and leaves the field as it was. The chosen path is
    // only shown here; btnPFXApplyClick stores it.
    if (!path.isEmpty() && QFileInfo::exists(path)) txtPFXFilePath->setText(path);
}

void TSettingsForm::btnPFXApplyClick() {
    SetOrDelete("VaultFilePath", txtPFXFilePath->text());
    // Typing the build's password is the same as choosing none: it is not stored.
    const QString password = txtPFXPassword->text();
    SetOrDelete("VaultPassword", IsBuiltInVaultPassword(S(password)) ? QString() : password);
    Info(UIStrings::msgCASettingsSaved);
}

void TSettingsForm::btnPFXClearAllClick() {
    txtPFXFilePath->clear();
    txtPFXPassword->clear();
}

// Writes the names that its callers have changed in memory. All lines are checked before the
// write, because the list holds one name per line and a break inside a name would read back as
// two.
void TSettingsForm::SaveSanList() {
    for (const std::string& line : FSanList)
        if (line.find_first_of("\r\n") != std::string::npos) throw Exception("A name cannot contain a line break");
    std::string text;
    // Each name ends with a line feed, the last one too; a cleared list writes an empty text.
    for (const std::string& line : FSanList) text += line + "\n";
    std::string error;
    if (!WriteFileReplacing(FSanListFile, text, 0644, &error))
        throw Exception("Cannot write " + FSanListFile + ": " + error);
    // Reached only when the write succeeded, so the box never shows a change that did not get to
    // the disk.
    ShowLines(lstSAN, FSanList);
    // The authority may sign only for the names of the list: other names
    // need a new authority in the browsers, and the server a certificate
    // from it (it restarts when the window closes).  An authority of the
    // user's own choosing is never replaced; its server picks the names up
    // at the next start.
    if (IsRenewableVault() && ReinstallCertificatesShowingResult()) FServerSettingsChanged = true;
}

void TSettingsForm::btnAddSANClick() {
    FSanList.push_back(S(txtSAN->text()));
    SaveSanList();
    // Cleared last: when SaveSanList throws, the typed name is still in the field.
    txtSAN->clear();
}

void TSettingsForm::btnDeleteSANClick() {
    const int row = lstSAN->currentRow();
    // The row is used as an index into FSanList, so it is checked against the list's size as well
    // as for a current and selected item.
    if (row < 0 || row >= static_cast<int>(FSanList.size()) || !lstSAN->currentItem()->isSelected()) return;
    FSanList.erase(FSanList.begin() + row);
    SaveSanList();
}

void TSettingsForm::btnClearAllSANClick() {
    FSanList.clear();
    SaveSanList();
}

void TSettingsForm::btnGenServerCertClick() { ReinstallCertificatesShowingResult(); }

// Brings both kinds of failure, a report that is not Ok and an exception, into one text and shows
// a single message. It returns true only on success, which SaveSanList uses to decide whether the
// server must restart with a new certificate.
bool TSettingsForm::ReinstallCertificatesShowingResult() {
    std::string failure;
    try {
        const TCertInstallReport report = ReinstallCertificates();
        if (!report.Ok()) failure = report.FailureText();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) {
        Info(UIStrings::msgWSSInstalledCertsOK);
        return true;
    }
    UI().MessageBox(ProductName() + "- Error", UIStrings::msgWSSInstalledCertsError + " " + failure, MsgKind::Error,
                    MsgButtons::Ok);
    return false;
}

void TSettingsForm::btnOpenCurServerCertClick() {
    // Opens the certificate's copy in whatever program the desktop has set for such files.
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(GetServerCertCopyPath())));
}

// Only greys the lists out. Their ticks stay, and btnServerApplyClick saves them even while SSL is
// off, so switching it on again brings back the same choice.
void TSettingsForm::chkUseSSLChange() {
    const bool on = chkUseSSL->isChecked();
    clbSslTlsVersions->setEnabled(on);
    lvCiphers->setEnabled(on);
    cmbMinLevel->setEnabled(on);
}

// Collects and checks everything before the first write, so a refused choice leaves the
// configuration untouched and the window open.
void TSettingsForm::btnServerApplyClick() {
    QStringList versions;
    TSslTlsVersions chosen = 0;
    for (int i = 0; i < clbSslTlsVersions->count(); ++i) {
        if (clbSslTlsVersions->item(i)->checkState() != Qt::Checked) continue;
        versions << clbSslTlsVersions->item(i)->text();
        chosen |= kVersions[i].bit;
    }
    // Versions named but none of them offered would start a server no page
    // can reach; none named keeps the defaults.
    if (chosen != 0 && (chosen & ~server::kUnavailableTlsVersions) == 0) {
        // Example: if SSL3 is unavailable and the only one ticked, chosen is not 0, but nothing
        // remains once the unavailable bits are masked out.
        UI().MessageBox(ProductName(), "Choose at least one of the TLS versions TLS1, TLS11, TLS12 or TLS13.",
                        MsgKind::Warning, MsgButtons::Ok);
        return;
    }
    // The names are stored in the order in which the rows are shown, so sorting the tree changes
    // the order of the stored text.
    QStringList suites;
    for (int i = 0; i < lvCiphers->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lvCiphers->topLevelItem(i);
        if (item->checkState(kColCheck) == Qt::Checked) suites << item->text(kColName);
    }
    ConfigSetString("UseSSL", chkUseSSL->isChecked() ? "true" : "false");
    // With nothing ticked this stores an empty text, and so does the next line for the suites. The
    // window reads either one as the defaults when it opens again.
    ConfigSetString("SslTlsVersions", S(versions.join(",")));
    ConfigSetString("CipherSuites", S(suites.join(",")));
    Info(UIStrings::msgServerSettingsSaved);
    // Set before done ends the dialog, because ShowSettingsWindow reads it as soon as exec
    // returns.
    FServerSettingsChanged = true;
    done(QDialog::Accepted);
}

void TSettingsForm::btnPrintJobsThreadsApplyClick() {
    ConfigSetString("PrintJobsWatcherMaxThreads", std::to_string(sePrintJobsWatcherThreads->value()));
    Info(UIStrings::msgPJWSettingsSaved);
    // Kept apart from the server flag: a new thread count alone does not make ShowSettingsWindow
    // return true.
    FPrintJobsSettingsChanged = true;
    done(QDialog::Accepted);
}

bool ShowSettingsWindow() {
    TSettingsForm form;
    form.exec();
    // The answer comes from the flag and not from exec's result: a changed name list can set it as
    // well, and after that the user may close the window without applying anything.
    return form.ServerSettingsChanged();
}

}  // namespace tavrel::ui
