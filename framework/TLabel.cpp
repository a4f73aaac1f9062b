// The label.
#include "framework/TLabel.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

namespace framework {

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignRight | Qt::AlignTop);
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void TLabel::AdjustWidthToText() {
    const int right = geometry().right();
    // The underlined letter is laid out apart from its neighbours, so a scalable font loses
    // its kerning there ("Ta" of "&Table"): the caption is as wide as its pieces together, which
    // may exceed the plain text's width. A bitmap font has no kerning; both widths agree.
    const QString plain = PlainCaption(caption_);
    const QFontMetricsF metrics(font());
    qreal pieces = 0;
    QString piece;
    for (qsizetype i = 0; i < caption_.size(); ++i) {
        if (caption_[i] == u'&' && i + 1 < caption_.size()) {
            pieces += metrics.horizontalAdvance(piece);
            piece.clear();
            const QChar letter = caption_[++i];
            if (letter != u'&') {
                pieces += metrics.horizontalAdvance(letter);
                continue;
            }
        }
        piece += caption_[i];
    }
    pieces += metrics.horizontalAdvance(piece);
    const int width =
        std::max(fontMetrics().horizontalAdvance(plain), static_cast<int>(std::ceil(pieces)));
    setGeometry(right + 1 - width, y(), width, height());
}

QString TLabel::PlainCaption(const QString& caption) {
    QString plain;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == u'&' && i + 1 < caption.size())
            ++i;
        plain += caption[i];
    }
    return plain;
}

void TLabel::SetCaption(const QString& caption) {
    caption_ = caption;
    // Rich text, because a QLabel without a buddy shows "&" literally.
    QString html;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        QChar c = caption[i];
        bool underline = false;
        if (c == u'&' && i + 1 < caption.size()) {
            c = caption[++i];
            underline = c != u'&';
        }
        const QString escaped = QString(c).toHtmlEscaped();
        html += underline ? QStringLiteral("<u>%1</u>").arg(escaped) : escaped;
    }
    setText(html);
    if (accessibleName().isEmpty())
        setAccessibleName(PlainCaption(caption));
}

} // namespace framework
