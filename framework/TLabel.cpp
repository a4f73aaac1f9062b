// The label.
#include "framework/TLabel.h"

namespace framework {

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignRight | Qt::AlignTop);
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void TLabel::AdjustWidthToText() {
    const int right = geometry().right();
    const int width = fontMetrics().horizontalAdvance(PlainCaption(caption_));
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
