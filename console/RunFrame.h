// The frame around every rebuild run: the window and the run's controls disabled and the
// hourglass shown while it lasts, all restored when it ends, normally or by an exception.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <initializer_list>
#include <vector>

namespace framework {
class TForm;
}

// Construction disables the whole form, shows the hourglass and disables `controls` in the
// order given. Destruction enables the same controls again in the same order, without a test
// of their own, then sets the default cursor, enables the form and gives the focus back to
// `starter`, the control that started the run (when it is enabled). Never throws. The form and
// the controls are not owned and must outlive the frame.
class RunFrame {
public:
    RunFrame(framework::TForm& form, QWidget* starter, std::initializer_list<QWidget*> controls);
    ~RunFrame();
    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;

    // Draws the window again where the desktop asks for it (uncovered or exposed) and where
    // the run changed a control, and handles nothing else: no input, no close request, no
    // timer, no message of another process. Does the work at most every few milliseconds, so
    // that a run may call it after every answer of the server. Does not block; throws what a
    // paint handler throws.
    void Repaint();

private:
    void Restore() noexcept;

    framework::TForm& form_;
    QPointer<QWidget> starter_;
    std::vector<QWidget*> controls_;
    QElapsedTimer sinceRepaint_;
};
