/*
 * Draws text in as many lines as allowed at the widget's width and shortens what is left over with
 * an ellipsis. linesAt computes the lines and is shared by painting, height for width and the
 * tooltip. setText, setMaximumLines and resizes refresh the tooltip through shownText, which
 * differs from text_ only when something was cut.
 */
#include "ui/widgets/ElidedLabel.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace qm::widgets {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QWidget(parent), mode_(mode) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    updateTip();
    update();
}

void ElidedLabel::setMaximumLines(int lines) {
    // Zero or negative counts become one line.
    lines_ = std::max(lines, 1);
    // Vertically Preferred when several lines are allowed, so a height-for-width layout can give
    // it rows; fixed for one line.
    setSizePolicy(QSizePolicy::Preferred, lines_ > 1 ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    updateGeometry();
    updateTip();
    update();
}

QStringList ElidedLabel::linesAt(int width) const {
    const QFontMetrics m = fontMetrics();
    // One line: the whole text is elided by the mode.
    if (lines_ == 1) return {m.elidedText(text_, mode_, width)};
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList out;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // At the last allowed line, everything from that line's start is elided into one line and
        // layout stops. Example: with 2 lines and a text needing 4, the result is the first line
        // plus the elided rest.
        if (out.size() == lines_ - 1) {
            out << m.elidedText(text_.mid(line.textStart()), mode_, width);
            break;
        }
        out << text_.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return out;
}

// Joined with nothing between, so an unshortened text compares equal to text_.
QString ElidedLabel::shownText() const { return linesAt(width()).join(QString()); }

QSize ElidedLabel::sizeHint() const {
    // The full text's advance plus a rounding pixel, one line high.
    return QSize(fontMetrics().horizontalAdvance(text_) + 1, fontMetrics().height());
}

int ElidedLabel::heightForWidth(int width) const {
    // One lineSpacing per line the text takes at that width, up to lines_.
    return static_cast<int>(linesAt(width).size()) * fontMetrics().lineSpacing();
}

QSize ElidedLabel::minimumSizeHint() const {
    // The text shortened to its least, as the mode shortens it.
    const QFontMetrics m = fontMetrics();
    int least = m.horizontalAdvance(text_);
    if (text_.size() > kLeastCharacters) {
        const QString ellipsis = QStringLiteral("\u2026");
        // Example with 8 characters, head 4: ElideMiddle turns "abcdefghijkl" into "abcd…ijkl".
        // The full text's advance is used when that is narrower.
        const int head = kLeastCharacters / 2;
        const QString shortest = mode_ == Qt::ElideLeft ? ellipsis + text_.right(kLeastCharacters)
                                 : mode_ == Qt::ElideMiddle
                                     ? text_.left(head) + ellipsis + text_.right(kLeastCharacters - head)
                                     : text_.left(kLeastCharacters) + ellipsis;
        least = std::min(least, m.horizontalAdvance(shortest));
    }
    // A pixel for the rounding of the text's advance.
    return QSize(least + 1, m.height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Whether the text is shortened depends on the width, so the tooltip is recomputed.
    updateTip();
}

void ElidedLabel::updateTip() { setToolTip(shownText() != text_ ? text_ : QString()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    const QStringList lines = linesAt(width());
    const int spacing = fontMetrics().lineSpacing();
    // The block of lines is centred vertically in the widget.
    const int top = (height() - static_cast<int>(lines.size()) * spacing) / 2;
    for (qsizetype i = 0; i < lines.size(); ++i)
        p.drawText(QRect(0, top + static_cast<int>(i) * spacing, width(), spacing),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, lines[i]);
}

}  // namespace qm::widgets
