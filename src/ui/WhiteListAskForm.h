// The prompt that asks whether a site the user has not judged may connect.
#pragma once

#include <QDialog>

#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tavrel::ui {

class TWhiteListAskForm : public QDialog {
    Q_OBJECT
public:
    explicit TWhiteListAskForm(QWidget* parent = nullptr);

    // Shows the site of origin modally; true when the user allows it.  With
    // "Don't ask again" the answer is added to the allow or block list; a
    // list that cannot be written is reported in a box, the answer stands.
    bool Ask(const std::string& origin);
    // Whether the last answer was to be remembered.
    bool Remembered() const { return remembered_; }

    QLabel* SiteLabel() const { return lblSite_; }
    QCheckBox* RememberBox() const { return chkRemember_; }
    QPushButton* AllowButton() const { return btnAllow_; }
    QPushButton* BlockButton() const { return btnBlock_; }

private:
    QLabel* label1_;
    QLabel* lblSite_;
    QCheckBox* chkRemember_;
    QPushButton* btnAllow_;
    QPushButton* btnBlock_;
    bool remembered_ = false;
};

// What the Qt user interface's site question runs (main thread): a fresh
// prompt for origin, freed afterwards.  remember tells whether the answer
// was kept in a list.
bool AskSiteWithPrompt(const std::string& origin, bool& remember);

}  // namespace tavrel::ui
