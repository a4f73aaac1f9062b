// The drop-down list.
#include "framework/TComboBox.h"

#include <QAbstractItemView>
#include <QStyledItemDelegate>
#include <algorithm>

namespace framework {

namespace {

// Draws the dropped-down entries as usual, each `height` pixels high.
class FixedHeightDelegate final : public QStyledItemDelegate {
public:
    FixedHeightDelegate(int height, QObject* parent)
        : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
    }

private:
    int height_;
};

} // namespace

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    setInsertPolicy(QComboBox::NoInsert);
    setFocusPolicy(Qt::StrongFocus);
    setCurrentIndex(-1);
    SetItemHeight(itemHeight_);
}

void TComboBox::SetItemHeight(int pixels) {
    itemHeight_ = std::max(1, pixels);
    setItemDelegate(new FixedHeightDelegate(itemHeight_, this));
}

void TComboBox::SetItemIndex(int index) {
    setCurrentIndex(index >= 0 && index < count() ? index : -1);
}

QStringList TComboBox::Items() const {
    QStringList items;
    items.reserve(count());
    for (int i = 0; i < count(); ++i)
        items << itemText(i);
    return items;
}

void TComboBox::SetItems(const QStringList& items) {
    const QSignalBlocker noChangeSignals(this);
    clear();
    addItems(items);
    setCurrentIndex(-1);
}

void TComboBox::AddItem(const QString& item) {
    const int before = currentIndex();
    const QSignalBlocker noChangeSignals(this);
    addItem(item);
    setCurrentIndex(before);
}

} // namespace framework
