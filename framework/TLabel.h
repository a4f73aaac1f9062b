// A label: right-aligned text whose "&" marks an underlined letter without moving focus.
#pragma once

#include <QLabel>

namespace framework {

// The caption's "&x" shows x underlined; "&&" shows "&". The label is linked to no control,
// so the underlined letter is a visual hint only.
class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent = nullptr);

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);

    // Sizes the label to its text, keeping its right edge, top and height: a right-aligned
    // label then ends where it did, whatever the font's widths.
    void AdjustWidthToText();

    // The caption without its "&" markers, as a screen reader should say it.
    static QString PlainCaption(const QString& caption);

private:
    QString caption_;
};

} // namespace framework
