// The About box tests' application object and helpers shared by the test files.
#pragma once

#include "aboutbox/KTAboutVersion.h"
#include "framework/ErrorBox.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <utility>
#include <vector>

class QTreeWidget;

namespace aboutbox_test {

// Records what the error box would show, in place of a modal message box.
class RecordingPresenter : public framework::ErrorPresenter {
public:
    void Present(const QString& caption, const QString& text) override {
        shown.push_back({caption, text});
    }
    std::vector<std::pair<QString, QString>> shown;
};

// The presenter the test program installed; its record is emptied by each test's fixture.
RecordingPresenter& ErrorBoxes();

// The rows of a list view: first and second column of each row, in order.
std::vector<std::pair<QString, QString>> Rows(const QTreeWidget* list);

// Runs `inspect` on the modal About box as soon as it shows, then closes it with OK. A box
// still open after 20 s is closed so that a fault cannot hang the test.
void WhenBoxShows(std::function<void(aboutbox::TFrmKTVersionAbout*)> inspect);

// A fresh temporary directory for fixture files.
QTemporaryDir& FixtureDir();

} // namespace aboutbox_test
