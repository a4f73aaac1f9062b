// The About box tests' main: one application object on the offscreen platform, with the
// error box recorded instead of shown.
#include "TestApp.h"
#include "framework/TApplication.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace aboutbox_test {

namespace {
RecordingPresenter* gPresenter = nullptr;
} // namespace

RecordingPresenter& ErrorBoxes() {
    return *gPresenter;
}

std::vector<std::pair<QString, QString>> Rows(const QTreeWidget* list) {
    std::vector<std::pair<QString, QString>> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows.emplace_back(list->topLevelItem(i)->text(0), list->topLevelItem(i)->text(1));
    return rows;
}

void WhenBoxShows(std::function<void(aboutbox::TFrmKTVersionAbout*)> inspect) {
    QTimer::singleShot(0, [inspect = std::move(inspect)] {
        auto* box = qobject_cast<aboutbox::TFrmKTVersionAbout*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            ADD_FAILURE() << "no modal About box";
            return;
        }
        QPointer<aboutbox::TFrmKTVersionAbout> guard = box;
        inspect(box);
        if (guard && guard->isVisible())
            guard->BitBtnOK->click();
    });
    QTimer::singleShot(20000, [] {
        if (auto* box =
                qobject_cast<aboutbox::TFrmKTVersionAbout*>(QApplication::activeModalWidget())) {
            ADD_FAILURE() << "About box still open";
            box->done(1);
        }
    });
}

QTemporaryDir& FixtureDir() {
    static QTemporaryDir dir;
    return dir;
}

} // namespace aboutbox_test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests at build time runs this program without ctest's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The main window's client and desktop bus look in the user's directories: give them
    // fresh empty ones (no client configuration, no aliases, a private runtime directory).
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
        const QString dir = home.filePath(QString::fromLatin1(var));
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(var, dir.toLocal8Bit());
    }
    qunsetenv("CORVANE_FF_CONFIG");
    framework::TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Corvane"));
    auto presenter = std::make_unique<aboutbox_test::RecordingPresenter>();
    aboutbox_test::gPresenter = presenter.get();
    app.SetErrorPresenter(std::move(presenter));
    return RUN_ALL_TESTS();
}
