// Exceptions from handlers are shown once in the error box and the loop goes on.
#include "framework/HandlerGuard.h"

#include "framework/TApplication.h"
#include "framework/TBitBtn.h"
#include "tests/framework/RecordingPresenter.h"

#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using testing_support::ShownError;

class HandlerGuardTest : public testing::Test {
protected:
    testing_support::ErrorBoxRecording recording_;
    // Refers to the recording's own vector, so it must be declared after `recording_`; boxes shown
    // later appear here without copying.
    std::vector<ShownError>& shown_ = recording_.shown;
};

class Receiver : public QObject {
public:
    int calls = 0;
    QObject* lastSender = nullptr;
    // The call and its sender are noted before the throw, so the test can still check them after
    // the exception has been caught elsewhere.
    void Throwing(QObject* sender) {
        ++calls;
        lastSender = sender;
        throw std::runtime_error("Handler failed");
    }
};

TEST_F(HandlerGuardTest, ButtonHandlerThrowShowsBoxOnceAndLoopGoesOn) {
    framework::TBitBtn button;
    Receiver receiver;
    // The clicked signal carries a bool, yet the handler takes a QObject*: the connection supplies
    // the button as sender, which `lastSender` confirms.
    framework::ConnectHandler(&button, &QPushButton::clicked, &receiver, &Receiver::Throwing);

    QEventLoop loop;
    bool ranAfterwards = false;
    QTimer::singleShot(0, &button, [&] { button.click(); });
    // Runs after the click's timer and in the same loop, so it is reached only if the exception
    // did not break out of exec(). It also ends the loop.
    QTimer::singleShot(10, &loop, [&] {
        ranAfterwards = true;
        loop.quit();
    });
    loop.exec();

    EXPECT_TRUE(ranAfterwards);
    EXPECT_EQ(receiver.calls, 1);
    EXPECT_EQ(receiver.lastSender, &button);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].caption, QStringLiteral("Corvane"));
    EXPECT_EQ(shown_[0].text, QStringLiteral("Handler failed."));
}

TEST_F(HandlerGuardTest, RunGuardedReportsAndSaysWhetherHandlerEndedNormally) {
    EXPECT_TRUE(framework::RunGuarded([] {}));
    // The first call adds no box, so the single entry below comes from this one. Its text gains a
    // full stop because the message ends in a letter.
    EXPECT_FALSE(framework::RunGuarded([] { throw std::logic_error("bad state"); }));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, QStringLiteral("bad state."));
}

// An event handler outside any guard: the application's notify is the backstop.
class ThrowingWidget : public QWidget {
protected:
    void keyPressEvent(QKeyEvent*) override { throw std::runtime_error("Key handler failed"); }
};

TEST_F(HandlerGuardTest, NotifyBackstopCatchesThrowFromEventHandler) {
    ThrowingWidget widget;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    // sendEvent delivers at once, through the application's notify, so the box is already recorded
    // on return. A caught throw counts as an event not handled, hence false.
    const bool handled = QCoreApplication::sendEvent(&widget, &press);
    EXPECT_FALSE(handled);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, QStringLiteral("Key handler failed."));
}

} // namespace
