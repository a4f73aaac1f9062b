// The drop-down list.
#include "framework/TComboBox.h"

#include "framework/HandlerGuard.h"

#include <QAbstractItemView>
#include <QKeyEvent>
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
    view()->installEventFilter(this);
}

void TComboBox::showPopup() {
    // A handler that failed has shown its error box; the list does not drop down after it.
    if (OnDropDown && !RunGuarded([this] { OnDropDown(this); }))
        return;
    QComboBox::showPopup();
}

bool TComboBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view() || event->type() != QEvent::KeyPress)
        return QComboBox::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Up && key->key() != Qt::Key_Down) ||
        (key->modifiers() & (Qt::AltModifier | Qt::ControlModifier)))
        return QComboBox::eventFilter(watched, event);
    // In the dropped-down list an arrow key chooses the entry it moves to, as it does with the
    // list closed: the choice is made and the click event raised for each entry passed, not
    // only when the list closes.
    QModelIndex after;
    if (currentIndex() < 0) {
        // Nothing chosen yet: Down takes the first entry, as it does in the closed list,
        // wherever the dropped-down list shows its highlight.
        if (key->key() == Qt::Key_Down && count() > 0)
            after = model()->index(0, modelColumn(), rootModelIndex());
        if (after.isValid())
            view()->setCurrentIndex(after);
    } else {
        // From the entry chosen, wherever the mouse has moved the highlight.
        view()->setCurrentIndex(model()->index(currentIndex(), modelColumn(), rootModelIndex()));
        static_cast<QObject*>(view())->event(event);
        after = view()->currentIndex();
    }
    if (after.isValid() && after.row() != currentIndex()) {
        setCurrentIndex(after.row());
        emit activated(after.row());
    }
    return true;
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
