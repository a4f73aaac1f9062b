// The progress bar.
#include "framework/TProgressBar.h"

#include <algorithm>
#include <limits>

namespace framework {

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    setFocusPolicy(Qt::NoFocus);
    Show();
}

void TProgressBar::SetPosition(int position) {
    position_ = std::clamp(position, 0, max_);
    Show();
}

void TProgressBar::SetMax(int max) {
    max_ = std::max(0, max);
    position_ = std::clamp(position_, 0, max_);
    Show();
}

void TProgressBar::StepBy(int delta) {
    const long long next = static_cast<long long>(position_) + delta;
    SetPosition(static_cast<int>(std::clamp<long long>(next, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max())));
}

void TProgressBar::Show() {
    // QProgressBar treats 0..0 as "busy" and resets on values outside its range; keep it
    // on a real range and hand it only values inside it.
    const int shownMax = max_ > 0 ? max_ : 1;
    if (maximum() != shownMax || minimum() != 0)
        setRange(0, shownMax);
    setValue(position_);
}

} // namespace framework
