// A panel with an outer and an inner bevel and a border between them, as the About box's
// panels are drawn.
#pragma once

#include <QWidget>

namespace aboutbox {

// A plain container that draws up to two one-pixel bevels: the outer one on its edge, the
// inner one `borderWidth` pixels inside it. Children are placed by absolute geometry.
// GUI thread only; owned by its Qt parent.
class BevelPanel : public QWidget {
    Q_OBJECT
public:
    enum class Bevel { None, Raised, Lowered };

    // Default: raised outer bevel, lowered inner bevel, border width 3.
    explicit BevelPanel(QWidget* parent = nullptr);

    // Sets both bevels and the border between them (negative counts as 0) and repaints.
    void SetBevels(Bevel outer, Bevel inner, int borderWidth);
    Bevel Outer() const noexcept { return outer_; }
    Bevel Inner() const noexcept { return inner_; }
    int BorderWidth() const noexcept { return borderWidth_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Bevel outer_ = Bevel::Raised;
    Bevel inner_ = Bevel::Lowered;
    int borderWidth_ = 3;
};

} // namespace aboutbox
