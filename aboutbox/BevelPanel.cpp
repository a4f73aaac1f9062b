// Draws the About box's bevelled panels.
#include "aboutbox/BevelPanel.h"

#include <QPainter>

namespace aboutbox {

namespace {

// Paints a panel as two nested one-pixel rectangles. SetBevels stores the settings and requests a
// repaint; paintEvent then calls DrawBevel for the edge and again further in. The bottom and right
// lines are drawn last, so their colour wins at the two corners shared with the top and left
// lines.
void DrawBevel(QPainter& painter, const QRect& rect, BevelPanel::Bevel bevel,
               const QPalette& palette) {
    if (bevel == BevelPanel::Bevel::None || rect.width() < 2 || rect.height() < 2)
        return;
    const bool raised = bevel == BevelPanel::Bevel::Raised;
    const QColor topLeft = raised ? palette.color(QPalette::Light) : palette.color(QPalette::Dark);
    const QColor bottomRight =
        raised ? palette.color(QPalette::Dark) : palette.color(QPalette::Light);
    painter.setPen(topLeft);
    painter.drawLine(rect.topLeft(), rect.topRight());
    painter.drawLine(rect.topLeft(), rect.bottomLeft());
    painter.setPen(bottomRight);
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());
    painter.drawLine(rect.topRight(), rect.bottomRight());
}

} // namespace

BevelPanel::BevelPanel(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
}

void BevelPanel::SetBevels(Bevel outer, Bevel inner, int borderWidth) {
    outer_ = outer;
    inner_ = inner;
    borderWidth_ = borderWidth < 0 ? 0 : borderWidth;
    update();
}

void BevelPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QRect r = rect();
    DrawBevel(painter, r, outer_, palette());
    if (outer_ != Bevel::None)
        r.adjust(1, 1, -1, -1);
    // A 297 x 101 panel with a raised outer bevel and width 3 gets its inner bevel at (4, 4), 289
    // x 93 in size.
    r.adjust(borderWidth_, borderWidth_, -borderWidth_, -borderWidth_);
    DrawBevel(painter, r, inner_, palette());
}

} // namespace aboutbox
