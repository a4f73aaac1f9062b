// A progress bar with a position, a maximum and stepping, that shows a position outside its
// range as the nearest end.
#pragma once

#include <QProgressBar>

namespace framework {

// Range 0..Max (100 at start), position 0, step 1, a smooth bar without text, no focus.
// Setting the position repaints at once, so the bar moves even while the loop does not run.
class TProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit TProgressBar(QWidget* parent = nullptr);

    // The position, always within 0..Max: a value outside the range is stored and shown as
    // the nearest end.
    int Position() const noexcept { return position_; }
    void SetPosition(int position);

    // The upper end of the range (the lower end is 0). A negative value is taken as 0.
    // The position is brought into the new range. A range 0..0 shows an empty bar, never
    // Qt's busy animation.
    int Max() const noexcept { return max_; }
    void SetMax(int max);

    // Moves the position by `delta` (clamped as SetPosition does).
    void StepBy(int delta);

private:
    void Show();

    int position_ = 0;
    int max_ = 100;
};

} // namespace framework
