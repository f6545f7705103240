/*
 * Tests the tray menu, the about box, and the reporting of exceptions thrown in code that Qt
 * calls. The menu test gives the tray a guard callback and an action recorder, triggers menu
 * entries and checks which of the two each click reached. The last two tests install an error
 * handler through ReportedErrors, queue throwing work on a QObject and pump the event loop by hand
 * until the reports arrive. All of this needs the application object that main creates before the
 * tests run.
 */
#include "ui/TrayWindow.h"

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "support/TestSupport.h"
#include "ui/QtUserInterface.h"

using namespace tavrel;
using namespace tavrel::ui;

namespace {

// ExitClick throws instead of recording, so one menu entry exercises the error path and leaves no
// trace in clicks.
struct RecordingActions : ITrayActions {
    std::vector<std::string> clicks;
    void AboutClick() override { clicks.push_back("about"); }
    void SettingsClick() override { clicks.push_back("settings"); }
    void ViewLogsClick() override { clicks.push_back("logs"); }
    void AutoRestartClick() override { clicks.push_back("autorestart"); }
    void ExitClick() override { throw std::runtime_error("stop failed"); }
};

// What reaches the unhandled-error handler while it lives.
struct ReportedErrors {
    std::vector<std::string> what;
    ReportedErrors() {
        // The handler keeps a pointer to this object, so the object must neither move nor die
        // while it is installed. Rethrowing is how the message is read back out of an
        // exception_ptr.
        mainthread::SetPostedErrorHandler([this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what.push_back(ex.what());
            }
        });
    }
    ~ReportedErrors() { mainthread::SetPostedErrorHandler(nullptr); }
    // A copy's destructor would remove the handler while the original still relies on it.
    ReportedErrors(const ReportedErrors&) = delete;
    ReportedErrors& operator=(const ReportedErrors&) = delete;
};

}  // namespace

TEST(TrayWindow, MenuHasTheItemsInOrderAndClicksReachTheActionsGuarded) {
    std::vector<std::string> caught;
    // The guard runs the work it is handed and keeps the message of what that throws, so caught
    // shows which clicks failed under it.
    TTrayWindow tray([&](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            caught.push_back(e.what());
        }
    });
    RecordingActions actions;
    tray.SetActions(&actions);

    std::vector<std::string> captions;
    // Separators are written as "-" so that one comparison covers captions, order and grouping.
    for (QAction* a : tray.Menu()->actions()) captions.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    const std::vector<std::string> expected = {
        "Master/Worker", "Version:", "Waiting port to be ready...", "-", "About", "Settings...", "Logs...", "-",
        "Autostart",     "Quit"};
    EXPECT_EQ(expected, captions);
    EXPECT_FALSE(tray.Action(TrayItem::InstanceType)->isEnabled());
    EXPECT_FALSE(tray.Action(TrayItem::SrvStatus)->isEnabled());
    EXPECT_TRUE(tray.Action(TrayItem::AutoRestart)->isChecked());

    tray.Action(TrayItem::About)->trigger();
    tray.Action(TrayItem::Logs)->trigger();
    // ExitClick throws inside the guard: "stop failed" lands in caught, and clicks stays at the
    // two entries recorded before.
    tray.Action(TrayItem::Exit)->trigger();
    EXPECT_EQ((std::vector<std::string>{"about", "logs"}), actions.clicks);
    EXPECT_EQ((std::vector<std::string>{"stop failed"}), caught) << "nothing crosses Qt's dispatch";

    for (auto image : {TrayImage::Online, TrayImage::Download, TrayImage::Offline}) {
        tray.SetImage(image);
        EXPECT_EQ(static_cast<int>(image), tray.ImageIndex());
        EXPECT_FALSE(tray.Icon()->icon().isNull());
    }
}

TEST(TrayWindow, AboutBoxRendersPictureAndText) {
    TAboutBox box;
    box.SetText("Version: 1.0.0.0\n\n2026 COMPANY\n\nhttps://www.example.com");
    box.resize(500, 300);
    // grab() paints the widget without showing it. The size checks also pin a device pixel ratio
    // of 1, which the fixed pixel coordinates below depend on.
    const QImage shot = box.grab().toImage();
    ASSERT_EQ(500, shot.width());
    ASSERT_EQ(300, shot.height());
    tavrel::test::TempDir dir;
    const QString file = QString::fromStdString(dir / "about.png");
    ASSERT_TRUE(shot.save(file));
    if (const char* keep = std::getenv("TAVREL_KEEP_SCREENSHOTS")) shot.save(QString(keep) + "/about.png");

    // The background picture is there (its orange badge on the left) ...
    const QColor badge = shot.pixelColor(60, 150);
    EXPECT_GT(badge.red(), 180);
    EXPECT_LT(badge.blue(), 120);
    // ... and the text box on the right holds dark text pixels.
    int dark = 0;
    // The scan covers exactly the label's rectangle: x runs from 255 to 255 + 233 - 1 = 487, y
    // from 88 to 88 + 104 - 1 = 191. If the label moves, change these bounds together with the
    // geometry check.
    for (int y = 88; y < 192; ++y)
        for (int x = 255; x < 488; ++x)
            if (shot.pixelColor(x, y).lightness() < 100) ++dark;
    EXPECT_GT(dark, 50);
    EXPECT_EQ(QRect(255, 88, 233, 104), box.TextLabel()->geometry());
}

// Whatever a Qt handler lets escape (a widget of another module, a timer, a
// queued call) reaches the unhandled-error handler instead of ending the
// program inside Qt.
TEST(TrayWindow, ExceptionsNeverCrossQtsEventDispatch) {
    ASSERT_NE(nullptr, dynamic_cast<TGuardedApplication*>(QCoreApplication::instance()));
#if defined(__arm__)
    GTEST_SKIP() << "Debian's armhf Qt widget library has no unwind tables: an exception thrown below its "
                    "frames ends the program before any handler above them; our slots guard themselves "
                    "(TrayWindow.GuardedSlotsReportWhatEscapesAndPassTheArguments)";
#endif
    ReportedErrors errors;
    const std::vector<std::string>& reported = errors.what;
    // Context object for both calls; Qt drops calls still pending for it once it is destroyed.
    QObject target;
    QTimer::singleShot(0, &target, [] { throw std::runtime_error("from a timer"); });
    QMetaObject::invokeMethod(
        &target, [] { throw std::runtime_error("from a queued call"); }, Qt::QueuedConnection);
    // processEvents() returns when nothing is pending, so the loop is capped at five passes: a
    // lost report fails the comparison instead of hanging.
    for (int i = 0; i < 5 && reported.size() < 2; ++i) QCoreApplication::processEvents();
    EXPECT_EQ((std::vector<std::string>{"from a timer", "from a queued call"}), reported);
}

// Our own slots keep their exceptions from Qt's frames, where a platform
// whose Qt cannot be unwound (armhf) would end the program: a timer, a
// queued call and a signal emitted straight from our code, one with an
// argument for the slot.
TEST(TrayWindow, GuardedSlotsReportWhatEscapesAndPassTheArguments) {
    ReportedErrors errors;
    const std::vector<std::string>& reported = errors.what;
    QObject target;
    QTimer::singleShot(0, &target, GuardedSlot([] { throw std::runtime_error("from a timer"); }));
    QMetaObject::invokeMethod(&target, GuardedSlot([] { throw std::runtime_error("from a queued call"); }),
                              Qt::QueuedConnection);
    QString named;
    // The name is stored before the throw, so one emission proves both that the argument arrived
    // and that the exception was reported.
    QObject::connect(&target, &QObject::objectNameChanged, &target, GuardedSlot([&](const QString& name) {
        named = name;
        throw std::runtime_error("from a signal");
    }));
    // The signal runs the slot directly, before any event is processed. That is why "from a
    // signal" is expected first although the timer and the queued call were set up earlier.
    target.setObjectName("renamed");
    EXPECT_EQ(named, "renamed");
    for (int i = 0; i < 5 && reported.size() < 3; ++i) QCoreApplication::processEvents();
    EXPECT_EQ((std::vector<std::string>{"from a signal", "from a timer", "from a queued call"}), reported);
}
