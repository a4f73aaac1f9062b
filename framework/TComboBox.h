// A drop-down list: the user picks an entry and cannot type one; entries keep the order in
// which they were added; no entry is selected until one is chosen.
#pragma once

#include <QComboBox>
#include <QStringList>
#include <functional>

namespace framework {

// Its "click" is QComboBox::activated: raised when the user changes the choice, by mouse or
// keyboard (also for each entry an arrow key passes in the dropped-down list); SetItemIndex,
// Clear and filling raise none.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComboBox(QWidget* parent = nullptr);

    // The selected position, -1 for none.
    int ItemIndex() const { return currentIndex(); }
    // Selects a position (-1: none) without raising the click event.
    void SetItemIndex(int index);

    // The entries, in order.
    int Count() const { return count(); }
    QStringList Items() const;

    // Empties the list; nothing selected afterwards.
    void Clear() { clear(); }
    // Replaces the entries with `items`, in their order; nothing selected afterwards.
    void SetItems(const QStringList& items);
    // The height of an entry in the dropped-down list, in pixels (13 at start).
    int ItemHeight() const noexcept { return itemHeight_; }
    void SetItemHeight(int pixels);

    // Appends one entry; the selection stays as it was (Qt would select the first entry
    // added to an empty list).
    void AddItem(const QString& item);

    // Drop-down event: runs when the user opens the list, before the entries are shown; it may
    // change them. Given the list as sender. Guarded: what it throws shows in the error box,
    // and the list then does not drop down.
    std::function<void(QObject* sender)> OnDropDown;

    void showPopup() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int itemHeight_ = 13;
};

} // namespace framework
