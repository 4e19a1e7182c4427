// A window that fits the screen it is on. Its content sits in a scroll area
// that asks of the window no more than the screen has room for: its least
// is the content's least, bounded by the screen's available area less the
// window's title bar and what the window puts around the area (its menu
// bar). On a screen smaller than the content needs (a small laptop at twice
// the scale) the content scrolls instead of pushing the window past the
// screen's edges or laying its rows over one another; everywhere else no
// scroll bar shows. Its preferred size is the content's. It follows the
// content's least as it changes and the screen the window moves to.
//
// Main thread only.
#pragma once

#include <QScrollArea>

namespace qm {

class ScreenFitArea : public QScrollArea {
    Q_OBJECT

public:
    explicit ScreenFitArea(QWidget* content, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // What the content needs at least.
    QSize contentMinimum() const;
    bool watchingScreen_ = false;
};

}  // namespace qm
