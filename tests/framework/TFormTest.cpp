// The form base: creation handler inside construction, key preview, the disabled state and
// message dispatch.
#include "framework/TForm.h"

#include "framework/FormAccessible.h"
#include "framework/TApplication.h"
#include "framework/TBitBtn.h"
#include "framework/TComboBox.h"
#include "tests/framework/RecordingPresenter.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using testing_support::ShownError;

// The recording is in place before a test body builds its form, so errors raised inside a form's
// constructor are captured as well.
class TFormTest : public testing::Test {
protected:
    testing_support::ErrorBoxRecording recording_;
    std::vector<ShownError>& shown_ = recording_.shown;
};

// A form whose creation handler sees its control and may throw.
class SampleForm : public framework::TForm {
public:
    explicit SampleForm(bool throwInCreate) {
        button = new framework::TBitBtn(Client());
        // The creation handler looks the button up by this name, so it must be set before
        // DoCreate() runs.
        button->setObjectName(QStringLiteral("Button"));
        OnCreate = [this, throwInCreate](QObject* sender) {
            createSender = sender;
            sawButton = findChild<framework::TBitBtn*>(QStringLiteral("Button")) != nullptr;
            if (throwInCreate)
                throw std::runtime_error("Creation failed");
            createFinished = true;
        };
        // Comes last because it runs the handler at once: the handler must already be assigned,
        // and the button must exist for it to find.
        DoCreate();
    }
    framework::TBitBtn* button = nullptr;
    // These defaults are applied before the constructor's body, so they do not overwrite what the
    // handler stores during construction.
    QObject* createSender = nullptr;
    bool sawButton = false;
    bool createFinished = false;
};

TEST_F(TFormTest, CreateHandlerRunsInsideConstructionAfterControlsExist) {
    SampleForm form(false);
    EXPECT_TRUE(form.sawButton);
    EXPECT_TRUE(form.createFinished);
    EXPECT_EQ(form.createSender, &form);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(shown_.empty());
}

TEST_F(TFormTest, ExceptionInCreateShowsBoxAndFormStillShows) {
    // The handler's exception does not leave the constructor; otherwise there would be no form to
    // show below.
    SampleForm form(true);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].caption, QStringLiteral("Corvane"));
    EXPECT_EQ(shown_[0].text, QStringLiteral("Creation failed."));
    EXPECT_FALSE(form.createFinished);
    form.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_TRUE(form.isVisible());
}

TEST_F(TFormTest, ClientSizeAndBorderFixTheWindowSize) {
    framework::TForm form;
    form.SetBorderWidth(3);
    form.SetClientSize(385, 177);
    EXPECT_EQ(form.ClientSize(), QSize(385, 177));
    EXPECT_EQ(form.Client()->geometry(), QRect(3, 3, 385, 177));
    // The border counts on both sides: 385 + 2 * 3 = 391 and 177 + 2 * 3 = 183. Equal minimum and
    // maximum sizes keep the window from being resized.
    EXPECT_EQ(form.minimumSize(), QSize(391, 183));
    EXPECT_EQ(form.maximumSize(), QSize(391, 183));
}

// A form with a list that counts the keys it gets.
class KeyForm : public framework::TForm {
public:
    KeyForm() {
        list = new framework::TComboBox(Client());
        list->AddItem(QStringLiteral("one"));
        list->AddItem(QStringLiteral("two"));
        list->AddItem(QStringLiteral("three"));
        SetKeyPreview(true);
        OnKeyDown = [this](QObject*, int& key, Qt::KeyboardModifiers shift) {
            seen.push_back(key);
            // The modifiers must be exactly Shift, so F1 alone, or with a further modifier, still
            // goes on to the control.
            if (key == Qt::Key_F1 && shift == Qt::ShiftModifier)
                key = 0;
        };
    }
    framework::TComboBox* list = nullptr;
    std::vector<int> seen;
};

TEST_F(TFormTest, KeyPreviewSeesEachKeyOnceBeforeControlAndMaySwallowIt) {
    KeyForm form;
    QSignalSpy activated(form.list, &QComboBox::activated);

    QTest::keyClick(form.list, Qt::Key_Down);
    // keyClick sends a press and a release, yet one entry is seen: only the press is previewed.
    EXPECT_EQ(form.seen, std::vector<int>{Qt::Key_Down});
    EXPECT_EQ(activated.count(), 1);
    EXPECT_EQ(form.list->ItemIndex(), 0);

    // Swallowed: the list never sees it. F1 is not a key a list takes, so Qt would hand it
    // on to the parents: the form must still see it only once. The Shift key itself goes
    // down first, as it does on a real keyboard.
    QTest::keyClick(form.list, Qt::Key_F1, Qt::ShiftModifier);
    // F2 is not swallowed, so it does go on to the list, and still the form may record it only
    // once.
    QTest::keyClick(form.list, Qt::Key_F2);
    EXPECT_EQ(form.seen, (std::vector<int>{Qt::Key_Down, Qt::Key_Shift, Qt::Key_F1, Qt::Key_F2}));

    form.SetKeyPreview(false);
    // With the preview off the form's count stays at 4, while the list still gets the key and
    // moves from entry 0 to 1.
    QTest::keyClick(form.list, Qt::Key_Down);
    EXPECT_EQ(form.seen.size(), 4u);
    EXPECT_EQ(form.list->ItemIndex(), 1);
}

TEST_F(TFormTest, DisabledFormDropsInputButControlsKeepTheirState) {
    KeyForm form;
    auto* button = new framework::TBitBtn(form.Client());
    button->setGeometry(0, 30, 80, 25);
    QSignalSpy clicked(button, &QPushButton::clicked);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    form.SetEnabled(false);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(form.list, Qt::Key_Down);
    EXPECT_EQ(clicked.count(), 0);
    // -1 means that no entry is chosen: the Down key never reached the list.
    EXPECT_EQ(form.list->ItemIndex(), -1);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(form.list->isEnabled());

    form.SetEnabled(true);
    // The same click now counts, which shows that the form's state, and not the button's position
    // or size, stopped the first one.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
}

TEST_F(TFormTest, DisabledFormSaysSoToAssistiveTechnologyWithoutGreyingControls) {
    KeyForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The interface is fetched once and asked again after each change, so the checks below also
    // show that its state follows the form.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&form);
    ASSERT_NE(accessible, nullptr);
    EXPECT_FALSE(accessible->state().disabled);

    // Each change is announced, with the state as it is after the change.
    std::vector<bool> announced;
    const auto previous = framework::SetFormAccessibleWatcher([&](QAccessibleEvent* event) {
        ASSERT_EQ(event->type(), QAccessible::StateChanged);
        EXPECT_EQ(event->object(), &form);
        // changedStates() tells which flag changed, not its new value; that is read from the
        // interface on the next line.
        EXPECT_TRUE(static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().disabled);
        announced.push_back(event->accessibleInterface()->state().disabled);
    });
    form.SetEnabled(false);
    EXPECT_TRUE(accessible->state().disabled);
    // Qt's own enabled flag stays set on the form. Clearing it would disable the child controls
    // too and draw them grey.
    EXPECT_TRUE(form.isEnabled());
    EXPECT_TRUE(form.list->isEnabled());
    form.SetEnabled(false); // no change, nothing to announce
    form.SetEnabled(true);
    EXPECT_FALSE(accessible->state().disabled);
    // The watcher refers to local variables of this test, so the previous one must be back before
    // they go out of scope.
    framework::SetFormAccessibleWatcher(previous);
    EXPECT_EQ(announced, (std::vector<bool>{true, false}));
}

// A form that answers one message of its own and counts system commands.
class MessageForm : public framework::TForm {
public:
    static constexpr std::uint32_t kOwnMessage = 0xC123;
    std::vector<std::uintptr_t> commands;

    // Answers its own message with WParam + 1, so 41 gives 42, and leaves any other message to the
    // base class.
    void DefaultHandler(framework::TMessage& message) override {
        if (message.Msg == kOwnMessage) {
            message.Result = static_cast<std::intptr_t>(message.WParam) + 1;
            return;
        }
        TForm::DefaultHandler(message);
    }

protected:
    // Every command is recorded before the choice is made; 666 stops here, and the rest keep the
    // base class's behaviour.
    void WMSysCommand(framework::TMessage& message) override {
        commands.push_back(message.WParam);
        if (message.WParam != 666)
            TForm::WMSysCommand(message);
    }
};

TEST_F(TFormTest, MessagesReachOverriddenHandlers) {
    MessageForm form;
    EXPECT_EQ(form.Perform(MessageForm::kOwnMessage, 41), 42);
    // One above the form's own message, so it falls through to the base handler and the result
    // stays 0.
    EXPECT_EQ(form.Perform(0xC124, 41), 0);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.Perform(framework::WM_SYSCOMMAND, 666);
    EXPECT_TRUE(form.isVisible());
    // Passed on to the base class, which closes the form. Command 666 left it visible, so the
    // closing comes from this command alone.
    form.Perform(framework::WM_SYSCOMMAND, framework::SC_CLOSE);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.commands, (std::vector<std::uintptr_t>{666, framework::SC_CLOSE}));
}

} // namespace
