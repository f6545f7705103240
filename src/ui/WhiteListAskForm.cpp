/*
 * Runs a modal prompt with a fixed layout and turns its outcome into an allow or block answer for
 * one site. The constructor makes and places the controls; Ask then derives the site from the URL,
 * runs the dialog and, if the box is ticked, passes the answer to AddSiteToList. AskSiteWithPrompt
 * does this with a form on the stack and reads Remembered after Ask, which sets it.
 */
#include "ui/WhiteListAskForm.h"

#include <QCheckBox>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "core/AppIdentity.h"
#include "core/SiteAccess.h"
#include "core/UIStrings.h"
#include "core/UserInterface.h"
#include "ui/UiResources.h"

namespace tavrel::ui {

namespace {

constexpr int kWidth = 442;
constexpr int kHeight = 228;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The controls sit at fixed places; a right-to-left window mirrors them.
void Place(QWidget* w, int left, int top, int width, int height) {
    // Mirrors within the window's width: the Allow button, at 16 and 103 wide, moves to 442 - 16 -
    // 103 = 323.
    if (UIRightToLeft) left = kWidth - left - width;
    w->setGeometry(left, top, width, height);
}

}  // namespace

TWhiteListAskForm::TWhiteListAskForm(QWidget* parent) : QDialog(parent) {
    SetUpFixedWindow(*this, kWidth, kHeight);
    setWindowTitle(Q(ProductName()));
    if (UIRightToLeft) setLayoutDirection(Qt::RightToLeft);

    label1_ = new QLabel(Q(UIStrings::lblWebsiteConnect + " " + ProductName()), this);
    Place(label1_, 16, 16, kWidth - 32, 20);

    lblSite_ = new QLabel(this);
    Place(lblSite_, 16, 40, 408, 104);
    lblSite_->setWordWrap(true);
    lblSite_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A label does not fill its background by default, so the white palette colour would not show
    // without this.
    lblSite_->setAutoFillBackground(true);
    QPalette pal = lblSite_->palette();
    pal.setColor(QPalette::Window, Qt::white);
    lblSite_->setPalette(pal);
    QFont f("Arial");
    f.setPixelSize(16);
    lblSite_->setFont(f);
    // A site name is shown as text, never as markup.
    lblSite_->setTextFormat(Qt::PlainText);

    chkRemember_ = new QCheckBox(Q(UIStrings::chkDoNotAskAgain), this);
    Place(chkRemember_, 16, 152, kWidth - 32, 24);

    btnAllow_ = new QPushButton(Q(UIStrings::btnWebsiteAllow), this);
    Place(btnAllow_, 16, 184, 103, 32);
    // Enter presses Allow unless another button has the focus.
    btnAllow_->setDefault(true);
    connect(btnAllow_, &QPushButton::clicked, this, &QDialog::accept);

    btnBlock_ = new QPushButton(Q(UIStrings::btnWebsiteBlock), this);
    Place(btnBlock_, 320, 184, 104, 32);
    connect(btnBlock_, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(chkRemember_, btnAllow_);
    setTabOrder(btnAllow_, btnBlock_);

    CenterOnScreen(*this);
}

bool TWhiteListAskForm::Ask(const std::string& origin) {
    // An earlier call may have hidden or ticked the box, so both are reset before each question.
    chkRemember_->setVisible(true);
    chkRemember_->setChecked(false);
    std::string site;
    try {
        site = SiteOfUrl(origin);
    } catch (const ESiteUrlError&) {
        // Nothing we could name or remember.
    }
    // The name is also empty when SiteOfUrl threw; the box is then hidden, as there is no name to
    // store.
    if (site.empty()) {
        lblSite_->setText(Q(UIStrings::lblWebsiteUnkown));
        chkRemember_->setVisible(false);
    } else {
        lblSite_->setText(Q(site));
    }
    // Escape, Block and closing by the frame all reject.
    const bool allowed = exec() == QDialog::Accepted;
    // Requires a name, so AddSiteToList is never given an empty one; a ticked box counts for a
    // Block answer too.
    remembered_ = !site.empty() && chkRemember_->isChecked();
    if (remembered_) {
        try {
            AddSiteToList(site, allowed);
        } catch (const std::exception& e) {
            UI().MessageBox(ProductName(), UIStrings::msgAllowBlockListError + " " + e.what(), MsgKind::Error,
                            MsgButtons::Ok);
        }
    }
    return allowed;
}

bool AskSiteWithPrompt(const std::string& origin, bool& remember) {
    TWhiteListAskForm form;
    const bool allowed = form.Ask(origin);
    remember = form.Remembered();
    return allowed;
}

}  // namespace tavrel::ui
