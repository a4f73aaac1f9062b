// The frame around every rebuild run: the window and the run's controls disabled and the
// hourglass shown while it lasts, all restored when it ends, normally or by an exception.
#pragma once

#include <QWidget>
#include <initializer_list>
#include <vector>

namespace framework {
class TForm;
}

// Construction disables the whole form, shows the hourglass and disables `controls` in the
// order given. Destruction enables the same controls again in the same order, without a test
// of their own, then sets the default cursor and enables the form. Never throws. The form and
// the controls are not owned and must outlive the frame.
class RunFrame {
public:
    RunFrame(framework::TForm& form, std::initializer_list<QWidget*> controls);
    ~RunFrame();
    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;

private:
    void Restore() noexcept;

    framework::TForm& form_;
    std::vector<QWidget*> controls_;
};
