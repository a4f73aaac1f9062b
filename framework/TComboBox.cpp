// The drop-down list.
#include "framework/TComboBox.h"

namespace framework {

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    setInsertPolicy(QComboBox::NoInsert);
    setFocusPolicy(Qt::StrongFocus);
    setCurrentIndex(-1);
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
