// The client's dialogs as Qt dialogs, reached through the callbacks the client calls.
#include "console/ClientDialogs.h"

#include "ff/ClientDialogsAccess.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Once the callback's modal dialog is up, hands it to `act`.
void WhenDialogShows(std::function<void(QDialog*)> act) {
    QTimer::singleShot(0, [act = std::move(act)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        act(dialog);
    });
}

TEST(ClientDialogs, ServerSelectionTakesChosenServerOrNoneWhenClosed) {
    InstallClientDialogs();
    const ff::ServerSelectionCallback select = ff::CurrentServerSelectionCallback();
    ASSERT_TRUE(select);

    WhenDialogShows([](QDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("FlashFiler Server Selection"));
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("ServerList"));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 2);
        EXPECT_EQ(list->currentRow(), 0);
        list->setCurrentRow(1);
        dialog->accept();
    });
    EXPECT_EQ(select({"Alpha", "Beta"}), std::optional<std::string>("Beta"));

    WhenDialogShows([](QDialog* dialog) { dialog->reject(); });
    EXPECT_EQ(select({"Alpha", "Beta"}), std::nullopt);

    // The client finds the chosen server by its name's exact bytes, which need not be UTF-8:
    // the name handed back is the one listed, not its decoded and re-encoded form.
    WhenDialogShows([](QDialog* dialog) {
        dialog->findChild<QListWidget*>(QStringLiteral("ServerList"))->setCurrentRow(1);
        dialog->accept();
    });
    EXPECT_EQ(select({"Alpha", "B\xE9ta"}), std::optional<std::string>("B\xE9ta"));
}

TEST(ClientDialogs, LogonAsksUserAndHiddenPassword) {
    InstallClientDialogs();
    const ff::LogonCallback logon = ff::CurrentLogonCallback();
    ASSERT_TRUE(logon);

    WhenDialogShows([](QDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("FlashFiler Server Log On"));
        auto* user = dialog->findChild<QLineEdit*>(QStringLiteral("UserName"));
        auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("Password"));
        ASSERT_NE(user, nullptr);
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(user->text(), QStringLiteral("alice"));
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        user->setText(QStringLiteral("bob"));
        password->setText(QStringLiteral("s3cret"));
        dialog->accept();
    });
    std::string userName = "alice", password;
    EXPECT_TRUE(logon("CorvaneTest", 1, userName, password));
    EXPECT_EQ(userName, "bob");
    EXPECT_EQ(password, "s3cret");

    WhenDialogShows([](QDialog* dialog) { dialog->reject(); });
    std::string again;
    EXPECT_FALSE(logon("CorvaneTest", 2, userName, again));
    EXPECT_TRUE(again.empty());
}

} // namespace
