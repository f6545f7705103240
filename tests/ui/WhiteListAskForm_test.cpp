/*
 * Drives the site prompt through AskSiteWithPrompt and checks the returned answer, the remember
 * flag and the list files left on disk. The call blocks until the prompt is answered, so
 * AnswerWhenShown must run first: it queues a timer that fires inside the prompt's event loop,
 * finds the form and answers it. The fixture supplies the configuration folder and a recorder that
 * collects message boxes. The last test builds the form directly and checks its layout and
 * captions without showing it.
 */
#include "ui/WhiteListAskForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/AppIdentity.h"
#include "core/ConfigManager.h"
#include "core/UserInterface.h"
#include "support/ScopedConfigHome.h"
#include "support/TestSupport.h"
#include "ui/BoxRecorder.h"

namespace tavrel::ui {
namespace {

using test::ReadFile;

using test::TBoxRecorder;

// Enter and AllowClick are expected to allow the site, the other three to refuse it.
enum class Answer { Enter, Escape, AllowClick, BlockClick, CloseFrame };

// Answers the prompt once it is on screen, as a user would.
void AnswerWhenShown(Answer answer, bool remember, std::string* shownSite, bool* checkBoxShown) {
    // Captured by value because this function returns before the timer fires. The two output
    // pointers must stay valid until the prompt closes, which holds when they point to locals of
    // the test blocked on it.
    QTimer::singleShot(0, [=] {
        TWhiteListAskForm* form = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* f = qobject_cast<TWhiteListAskForm*>(w); f && f->isVisible()) form = f;
        }
        // A failed assertion leaves only this lambda; the prompt then stays open until the timer
        // below rejects it.
        ASSERT_NE(form, nullptr) << "the prompt is not shown";
        *shownSite = form->SiteLabel()->text().toStdString();
        *checkBoxShown = form->RememberBox()->isVisible();
        // The box is only ever ticked, so a case with remember false also relies on it starting
        // unticked.
        if (remember) form->RememberBox()->setChecked(true);
        // sendEvent delivers at once, so an event on the stack is fine. A key the check box
        // ignores is passed on to its parent.
        auto press = [](QWidget* target, int key) {
            QKeyEvent ev(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(target, &ev);
        };
        switch (answer) {
            // Keys go to the check box, the first control, and reach the window from there.
            case Answer::Enter:
                press(form->RememberBox(), Qt::Key_Return);
                break;
            case Answer::Escape:
                press(form->RememberBox(), Qt::Key_Escape);
                break;
            case Answer::AllowClick:
                form->AllowButton()->click();
                break;
            case Answer::BlockClick:
                form->BlockButton()->click();
                break;
            case Answer::CloseFrame:
                form->close();
                break;
        }
    });
    // Never hang the suite on a prompt nobody answered.
    QTimer::singleShot(10000, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* f = qobject_cast<TWhiteListAskForm*>(w); f && f->isVisible()) f->reject();
        }
    });
}

class WhiteListFormTest : public ::testing::Test {
protected:
    WhiteListFormTest() { SetUI(ui_); }
    ~WhiteListFormTest() override { SetUI(nullptr); }
    std::string List(const char* name) {
        return std::filesystem::exists(dir_ + name) ? ReadFile(dir_ + name) : "<none>";
    }

    // Declaration order matters: dir_ is read from home_, and all three members exist before the
    // constructor body passes ui_ to SetUI.
    test::ScopedConfigHome home_{"tavrel-prompt"};
    std::string dir_ = home_.ConfigDir();
    std::shared_ptr<TBoxRecorder> ui_ = std::make_shared<TBoxRecorder>();
};

TEST_F(WhiteListFormTest, AnswersAndWhatIsRemembered) {
    struct Case {
        const char* origin;
        Answer answer;
        // Serves both as the tick to make and as the flag expected back.
        bool remember;
        bool allowed;
        const char* shown;
        const char* allowList;
        const char* blockList;
    } cases[] = {
        {"https://10.0.0.5:8443", Answer::Enter, true, true, "10.0.0.5:8443", "10.0.0.5:8443\n", "<none>"},
        {"https://10.0.0.5", Answer::Escape, false, false, "10.0.0.5", "<none>", "<none>"},
        {"https://WWW.Example.COM", Answer::BlockClick, true, false, "www.example.com", "<none>", "www.example.com\n"},
        {"https://a.example", Answer::AllowClick, false, true, "a.example", "<none>", "<none>"},
        // Closing by the frame is a refusal, remembered like Block.
        {"https://b.example:1", Answer::CloseFrame, true, false, "b.example:1", "<none>", "b.example:1\n"},
        // Nothing to name: the box says so and nothing can be remembered.
        {"file:///home/page.html", Answer::Enter, false, true, "Unknown Website", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir_ + "allow_list");
        std::filesystem::remove(dir_ + "block_list");
        std::string shown;
        bool checkBoxShown = false;
        AnswerWhenShown(c.answer, c.remember, &shown, &checkBoxShown);
        // Starts as the opposite of the expected value, so the check below passes only if the call
        // really sets the flag, to true or to false.
        bool remember = !c.remember;
        EXPECT_EQ(AskSiteWithPrompt(c.origin, remember), c.allowed) << c.origin;
        EXPECT_EQ(remember, c.remember) << c.origin;
        EXPECT_EQ(shown, c.shown) << c.origin;
        EXPECT_EQ(checkBoxShown, std::string(c.shown) != "Unknown Website") << c.origin;
        EXPECT_EQ(List("allow_list"), c.allowList) << c.origin;
        EXPECT_EQ(List("block_list"), c.blockList) << c.origin;
    }
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(WhiteListFormTest, AListThatCannotBeWrittenKeepsTheAnswer) {
    // A regular file where the configuration folder should be.
    const auto company = std::filesystem::path(dir_).parent_path().parent_path();
    // With a regular file in the folder's place, nothing can be created beneath it, even by root,
    // which changed permissions would not ensure.
    std::filesystem::remove_all(company);
    test::WriteFile(company.string(), "x");
    std::string shown;
    bool checkBoxShown = false;
    AnswerWhenShown(Answer::Enter, true, &shown, &checkBoxShown);
    bool remember = false;
    // The failed write costs only the remembering: the answer is still "allow", and one message
    // box reports the problem.
    EXPECT_TRUE(AskSiteWithPrompt("https://c.example", remember));
    ASSERT_EQ(ui_->boxes.size(), 1u);
    // rfind with position 0 is a prefix test, leaving the text after the colon free to vary.
    EXPECT_EQ(ui_->boxes[0].rfind(ProductName() + "|Cannot write to Allow/Block Lists: ", 0), 0u) << ui_->boxes[0];
}

TEST_F(WhiteListFormTest, WindowAsTheUserSeesIt) {
    TWhiteListAskForm form;
    EXPECT_EQ(form.size(), QSize(442, 228));
    EXPECT_EQ(form.windowTitle().toStdString(), ProductName());
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    // Being the default button is what makes Enter count as Allow in the cases above.
    EXPECT_TRUE(form.AllowButton()->isDefault());
    EXPECT_EQ(form.AllowButton()->text().toStdString(), "Allow");
    EXPECT_EQ(form.BlockButton()->text().toStdString(), "Block");
    EXPECT_EQ(form.RememberBox()->text().toStdString(), "Don't ask again for this site");
    // The button ends at 320 + 104 = 424 and 184 + 32 = 216, leaving margins of 18 and 12 in the
    // 442 x 228 window.
    EXPECT_EQ(form.BlockButton()->geometry(), QRect(320, 184, 104, 32));
}

}  // namespace
}  // namespace tavrel::ui
