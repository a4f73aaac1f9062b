// The main window's answering side, in process, reached over the bus by the real corvane as a
// second start (and by direct sends): identification, restore, hand-over with an open dialog,
// and a hand-over that names no atom.
#include "console/PXMain.h"
#include "framework/ErrorBox.h"
#include "framework/TApplication.h"
#include "instance/ApplicationForward.h"
#include "instance/PrevInst.h"
#include "platform/Desktop.h"
#include "tests/desktop/ChildProcess.h"
#include "tests/framework/RecordingPresenter.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

using testing_support::RecordingPresenter;
using testing_support::ShownError;

// Runs `work` on another thread while this thread runs the event loop, until it is done.
void whileLooping(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    worker.join();
}

// Runs the loop until `done()` holds, at most `timeout`; whether it held.
bool loopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// The real program as a second start; its exit code.
int secondStart(const std::vector<std::string>& args) {
    int code = -1;
    whileLooping([&] {
        testutil::ChildProcess corvane(CORVANE_BINARY, args, {}, true);
        corvane.drain(30s);
        code = corvane.wait(30s).value_or(-1);
        if (code != 0)
            std::fprintf(stderr, "second start: %s\n", corvane.transcript().c_str());
    });
    return code;
}

class PXMainAnswer : public testing::Test {
protected:
    void SetUp() override {
        previous_ = framework::Application().SetErrorPresenter(
            std::make_unique<RecordingPresenter>(&shown_));
        // FormCreate publishes the window on this test's private desktop.
        window_ = std::make_unique<TFrmPXMain>();
        window_->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        window_.reset();
        framework::Application().SetErrorPresenter(std::move(previous_));
    }

    // Shows a modal dialog owned by the window, as the About box is shown, and runs `steps`
    // inside its modal loop. Returns the dialog's result; a dialog that `steps` left open is
    // accepted.
    int runInModalDialog(const std::function<void(QDialog&)>& steps) {
        QDialog dialog(window_.get());
        dialog.setObjectName(QStringLiteral("SomeDialog"));
        QTimer::singleShot(0, &dialog, [&] {
            loopUntil([&] { return QApplication::activeModalWidget() == &dialog; });
            steps(dialog);
            if (dialog.isVisible())
                dialog.accept();
        });
        return dialog.exec();
    }

    std::vector<ShownError> shown_;
    std::unique_ptr<TFrmPXMain> window_;

private:
    std::unique_ptr<framework::ErrorPresenter> previous_;
};

TEST_F(PXMainAnswer, RegistersTheThreeMessagesAndAnswersTheQuery) {
    for (std::uint32_t n :
         {PrevInst::wm_KTAppGetID, PrevInst::wm_KTAppRestore, PrevInst::wm_KTAppPrevInstParm})
        EXPECT_GE(n, 0xC000u);
    EXPECT_EQ(PrevInst::wm_KTAppGetID, desktop::registerWindowMessage("wm_KTAppGetID"));
    EXPECT_EQ(window_->Perform(PrevInst::wm_KTAppGetID), PrevInst::AppID);
    EXPECT_EQ(window_->WindowClassName(), QStringLiteral("TFrmPXMain"));

    // Found on the bus under its class name, answering over the bus.
    desktop::WindowId found = 0;
    desktop::enumWindows([&](desktop::WindowId id) {
        char name[30];
        desktop::getClassName(id, name, sizeof name);
        if (std::string(name) == "TFrmPXMain")
            found = id;
        return found == 0;
    });
    ASSERT_NE(found, 0u);
    std::int64_t answer = 0;
    whileLooping([&] { answer = desktop::sendMessage(found, PrevInst::wm_KTAppGetID, 0, 0); });
    EXPECT_EQ(answer, PrevInst::AppID);
}

TEST_F(PXMainAnswer, MessageZeroIsNeverAHandshakeMessage) {
    const std::uint32_t saved = PrevInst::wm_KTAppGetID;
    PrevInst::wm_KTAppGetID = 0; // as after a failed registration
    EXPECT_EQ(window_->Perform(0), 0);
    PrevInst::wm_KTAppGetID = saved;
    EXPECT_TRUE(shown_.empty());
}

TEST_F(PXMainAnswer, SecondStartWithoutArgumentsRestoresAndLeavesTheDialogOpen) {
    window_->showMinimized();
    QApplication::processEvents();
    ASSERT_TRUE(window_->isMinimized());
    EXPECT_EQ(secondStart({}), 0);
    EXPECT_TRUE(loopUntil([&] { return !window_->isMinimized(); }));
    EXPECT_TRUE(window_->isVisible());

    bool stayedOpen = false;
    const int result = runInModalDialog([&](QDialog& dialog) {
        ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
        EXPECT_EQ(secondStart({}), 0);
        loopUntil([] { return false; }, 300ms);
        stayedOpen = dialog.isVisible();
    });
    EXPECT_TRUE(stayedOpen) << "a plain restore closed the dialog";
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_TRUE(shown_.empty());
}

TEST_F(PXMainAnswer, SecondStartLeavesAMainWindowThatIsNotShownYetHidden) {
    // As while the creation step still waits in the client's dialogs, before the start-up
    // sequence shows the window: coming forward must not show it early.
    window_->hide();
    QApplication::processEvents();
    EXPECT_EQ(secondStart({}), 0);
    EXPECT_EQ(secondStart({"text"}), 0);
    loopUntil([] { return false; }, 300ms);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(window_->windowHandle()->isVisible());
    EXPECT_TRUE(shown_.empty());
}

TEST_F(PXMainAnswer, SecondStartWithArgumentsCancelsTheOpenDialog) {
    const int result = runInModalDialog([&](QDialog& dialog) {
        ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
        EXPECT_EQ(secondStart({"first", "second"}), 0);
        EXPECT_TRUE(loopUntil([&] { return !dialog.isVisible(); }));
    });
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(shown_.empty()) << shown_.front().text.toStdString();
}

TEST_F(PXMainAnswer, SecondStartWithArgumentsAndNoActiveFormClosesNothing) {
    // Another form is open, and the form that had the focus after it is gone: there is no
    // active form, so nothing may be closed.
    QWidget other;
    other.show();
    {
        QWidget gone;
        gone.show();
        gone.activateWindow();
        ASSERT_TRUE(loopUntil([&] { return QApplication::activeWindow() == &gone; }));
    }
    QApplication::processEvents();
    ASSERT_EQ(PrevInst::ActiveForm(), nullptr);

    EXPECT_EQ(secondStart({"text"}), 0);
    loopUntil([] { return false; }, 300ms);
    EXPECT_TRUE(other.isVisible()) << "a form that was not active was closed";
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(loopUntil([&] { return QApplication::activeWindow() == window_.get(); }))
        << "the application did not come forward";
    EXPECT_TRUE(shown_.empty());
}

TEST_F(PXMainAnswer, SecondStartWithArgumentsLeavesAnOpenErrorBox) {
    // The standard error box, as a user meets it: not a form of the application.
    auto recording = framework::Application().SetErrorPresenter(nullptr);
    QWidget* box = nullptr;
    bool stayedOpen = false;
    int code = -1;
    QTimer::singleShot(0, [&] {
        loopUntil([&] {
            box = QApplication::activeModalWidget();
            return box != nullptr;
        });
        EXPECT_TRUE(framework::IsErrorBox(box));
        if (box == nullptr)
            return;
        code = secondStart({"text"});
        loopUntil([] { return false; }, 300ms);
        stayedOpen = box->isVisible();
        box->close();
    });
    framework::Application().ShowErrorMessage(QStringLiteral("Table is in use by another client"));
    framework::Application().SetErrorPresenter(std::move(recording));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(stayedOpen) << "the hand-over closed the error box unread";
    EXPECT_TRUE(window_->isVisible());
}

TEST_F(PXMainAnswer, HandOverNamingNoAtomShowsTheErrorAndClosesNothing) {
    desktop::WindowId found = 0;
    desktop::enumWindows([&](desktop::WindowId id) {
        found = id;
        return false;
    });
    ASSERT_NE(found, 0u);
    bool answered = false;
    bool stayedOpen = false;
    const int result = runInModalDialog([&](QDialog& dialog) {
        whileLooping([&] {
            std::int64_t ignored = 0;
            // 0xBEEF was never added to the atom table; the high bits of wParam are not part
            // of the atom.
            answered = desktop::sendMessageTimeout(found, PrevInst::wm_KTAppPrevInstParm,
                                                   0x70000BEEFULL, 0, 5s, &ignored);
        });
        loopUntil([&] { return !shown_.empty(); });
        stayedOpen = dialog.isVisible();
    });
    EXPECT_TRUE(answered);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].caption, QStringLiteral("Corvane"));
    EXPECT_EQ(shown_[0].text, QStringLiteral("System Error. Code: 2. No such file or directory."));
    EXPECT_TRUE(stayedOpen) << "the dialog was closed";
    EXPECT_EQ(result, QDialog::Accepted);
}

} // namespace
