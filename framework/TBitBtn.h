// A push button that shows the hand-pointer cursor; its "click" is QAbstractButton::clicked.
#pragma once

#include <QPushButton>

namespace framework {

// "&x" in the caption underlines x and makes Alt+x press the button while it is enabled.
class TBitBtn : public QPushButton {
    Q_OBJECT
public:
    explicit TBitBtn(QWidget* parent = nullptr);
};

} // namespace framework
