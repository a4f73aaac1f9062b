// The About box: the program's version resource and the machine's memory figures, with
// Danish captions by default and English ones on request.
#pragma once

#include "platform/MemoryStatus.h"

#include <QDialog>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace aboutbox {

class BevelPanel;

// The roles of the caption set, in the order of the set.
enum class Caption {
    Title,
    VersionLabel,
    ProductLabel,
    DescriptionLabel,
    VersionButton,
    MemoryButton,
    OkButton,
    ResourceColumn,
    ValueColumn,
    MemoryColumn,
    BytesColumn,
    NotAvailable,
    KeyComments,
    KeyCompanyName,
    KeyInternalName,
    KeyLegalCopyright,
    KeyLegalTrademarks,
    KeyOriginalFilename,
    KeyProductVersion,
    MemoryTotalPhys,
    MemoryAvailPhys,
    MemoryTotalPageFile,
    MemoryAvailPageFile,
    MemoryTotalVirtual,
    MemoryAvailVirtual,
    Count
};

// The two caption columns.
enum class CaptionLanguage { Danish, English };

// The About box, a fixed 313 x 325 modal dialog in two views sharing one list: the Version
// view (the entries of the running program's version resource, with version, product and
// description above the list) and the Memory view (six memory figures). Made in the Version
// view with Danish captions. Every control carries its name as objectName. Made anew for each
// showing by ShowVersionAbout; owned by its owner (the Qt parent) until released.
// GUI thread only.
class TFrmKTVersionAbout : public QDialog {
    Q_OBJECT
public:
    // Makes the box owned by `Owner` (may be null) and runs FormCreate. Exceptions of
    // FormCreate are shown in the error box, as for any form.
    explicit TFrmKTVersionAbout(QWidget* Owner);
    // Runs FormDestroy.
    ~TFrmKTVersionAbout() override;

    // The controls, owned by the box through their Qt parents.
    BevelPanel* PanelMain = nullptr;
    BevelPanel* PanelInfo = nullptr;
    BevelPanel* PanelAdditionalInfo = nullptr;
    BevelPanel* PanelButtons = nullptr;
    QLabel* LabelProductTxt = nullptr;
    QLabel* LabelDescriptionTxt = nullptr;
    QTreeWidget* ListViewVersion = nullptr;
    QLabel* LabelProduct = nullptr;
    QLabel* LabelDescription = nullptr;
    QPushButton* BitBtnOK = nullptr;
    QLabel* LabelVersionTxt = nullptr;
    QLabel* LabelVersion = nullptr;
    QLabel* ImageAppIcon = nullptr;
    QPushButton* BitBtnMemory = nullptr;
    QPushButton* BitBtnVersion = nullptr;

    // The executable whose version resource and icon the Version view shows: the running
    // program's own from creation on. Another file set here is shown by the next Version view
    // (BitBtnVersionClick), e.g. to look at a program that is not running.
    const QString& ExecutableFile() const noexcept { return FExeFileName; }
    void SetExecutableFile(const QString& file) { FExeFileName = file; }

    // How many times the Version view tries its reading step before it gives up after a
    // caught error: the first try and one renewed attempt.
    static constexpr int kVersionAttempts = 2;

    // The caption set in force, and the text of one role.
    const std::array<QString, static_cast<int>(Caption::Count)>& Captions() const noexcept {
        return FCaptions;
    }
    const QString& CaptionText(Caption role) const noexcept {
        return FCaptions[static_cast<int>(role)];
    }
    // Replaces the whole caption set by one column (does not apply it: see ApplyCaptions).
    void LoadCaptions(CaptionLanguage language);
    // The text of `role` in the column of `language`.
    static QString CaptionOf(CaptionLanguage language, Caption role);

    // Puts the caption set on the window: caption (title + " - " + application title), the
    // three label captions, the three buttons, and the list's two column headers for the
    // view shown.
    void ApplyCaptions();

    // The extra-label list (lines key=label), kept sorted without regard to case, duplicates
    // accepted. ClearExtraLabels empties it; AddExtraLabel inserts one line in order.
    const QStringList& ExtraLabels() const noexcept { return *FExtraLabels; }
    void ClearExtraLabels();
    void AddExtraLabel(const QString& line);

    // The Version view: the version entries of ExecutableFile(), the executable's first icon,
    // the three labels. An error while reading or filling is caught: the view starts over, at
    // most kVersionAttempts times in all, and then stays as the last attempt left it. Blocks
    // for the file reads; throws nothing from the reading step.
    void BitBtnVersionClick(QObject* Sender);
    // The Memory view: six fresh memory figures in the user's locale's digit grouping.
    // Throws what the memory source throws (the framework's guard shows it).
    void BitBtnMemoryClick(QObject* Sender);

    // The figures the Memory view shows; platform::GlobalMemoryStatus unless replaced (tests
    // give figures of their own, e.g. above 4 GiB).
    using MemorySource = std::function<platform::MemoryStatus()>;
    void SetMemorySource(MemorySource source);

    // True while the Memory view is shown.
    bool InMemoryView() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateControls();
    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void SwitchButtons(QPushButton* show, QPushButton* hide);
    void SetUpList(bool versionView);
    bool ReadVersionEntries();
    void AddVersionRow(const QString& caption, const QString& value);
    QString ExtraLabelFor(const QString& key) const;

    std::array<QString, static_cast<int>(Caption::Count)> FCaptions;
    std::unique_ptr<QStringList> FExtraLabels;
    MemorySource FMemorySource;
    QString FExeFileName; // see ExecutableFile
};

// Makes the About box owned by `Owner`, applies the English captions when `English` is set,
// takes the lines key=label of `ExtraLabels` as its extra labels, rebuilds the Version view
// when either asks for it, and shows the box modally. Blocks until the box closes (OK, Enter,
// Esc or the close button). The box's release is posted (deleteLater) and happens when the
// event loop next runs, also when a step throws; exceptions pass on to the caller.
void ShowVersionAbout(QWidget* Owner, const QStringList& ExtraLabels, bool English);

} // namespace aboutbox
