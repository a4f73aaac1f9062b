// The push button.
#include "framework/TBitBtn.h"

namespace framework {

TBitBtn::TBitBtn(QWidget* parent) : QPushButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(false);
}

} // namespace framework
