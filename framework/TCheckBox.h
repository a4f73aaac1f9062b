// A check box that shows the hand-pointer cursor.
#pragma once

#include <QCheckBox>

namespace framework {

class TCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit TCheckBox(QWidget* parent = nullptr);

    bool Checked() const { return isChecked(); }
    void SetChecked(bool checked) { setChecked(checked); }
};

} // namespace framework
