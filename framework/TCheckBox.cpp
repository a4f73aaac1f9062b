// The check box.
#include "framework/TCheckBox.h"

namespace framework {

TCheckBox::TCheckBox(QWidget* parent) : QCheckBox(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

} // namespace framework
