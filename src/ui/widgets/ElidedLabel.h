// A one-line label that shortens its text with an ellipsis to fit its width
// (at the head for paths, in the middle for file names, at the tail for
// messages) instead of growing the row, and shows the whole text as its
// tooltip when it had to shorten it. Shortened, it still keeps
// kLeastCharacters of its text (its minimum size), so that what is left
// can be read. Given more lines, it wraps its text over them and shortens
// only what the last one cannot hold (a heading's long file name). Main
// thread.
#pragma once

#include <QWidget>

namespace qm::widgets {

class ElidedLabel : public QWidget {
    Q_OBJECT

public:
    static constexpr int kLeastCharacters = 8;

    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    void setText(const QString& text);
    // At most `lines` lines, as many as the text needs at the label's width.
    void setMaximumLines(int lines);
    const QString& text() const { return text_; }
    // What the label shows at its present width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return lines_ > 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateTip();
    // The lines the text takes at `width`, the last shortened where the
    // text needs more than the label has.
    QStringList linesAt(int width) const;

    Qt::TextElideMode mode_;
    QString text_;
    int lines_ = 1;
};

}  // namespace qm::widgets
