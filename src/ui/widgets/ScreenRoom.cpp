/*
 * Works out where a top-level window may sit on a screen: the screen's available area less the
 * window manager's frame. The frame is read from the window's real frame once it is shown, and is
 * otherwise taken to be just a title bar of the style's height. centreOnScreen sizes the window to
 * its contents, bounds it to that room and centres it.
 */
#include "ui/widgets/ScreenRoom.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace qm::widgets {

QMargins frameMargins(const QWidget& window) {
    if (window.windowFlags() & Qt::FramelessWindowHint) return {};
    const QRect outer = window.frameGeometry(), inner = window.geometry();
    // A hidden or not yet framed window has frameGeometry equal to geometry, so measuring it would
    // give no frame; such a window falls through to the style's title bar height.
    if (window.isVisible() && outer != inner)
        return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                outer.bottom() - inner.bottom()};
    return {0, window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window), 0, 0};
}

const QScreen* screenOf(const QWidget& window) {
    return window.screen() ? window.screen() : QGuiApplication::primaryScreen();
}

QRect screenRoom(const QWidget& window, const QScreen* screen) {
    if (!screen) screen = screenOf(window);
    return screen ? screen->availableGeometry().marginsRemoved(frameMargins(window)) : QRect();
}

QRect centredOnScreen(const QRect& available, QSize size, int titleBar) {
    // Example: available 0,0 1920x1080, titleBar 30, size 800x1200 gives 800x1050; centred, its
    // top lands at 15, above 0 + 30, so it moves down to 30 and ends at 1079.
    QRect frame(QPoint(0, 0), size.boundedTo(available.size() - QSize(0, titleBar)));
    frame.moveCenter(available.center());
    if (frame.top() < available.top() + titleBar) frame.moveTop(available.top() + titleBar);
    return frame;
}

void centreOnScreen(QWidget& window, const QScreen* screen) {
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    window.adjustSize();
    const QRect frame = centredOnScreen(screen->availableGeometry(), window.size(), frameMargins(window).top());
    // A fixed-size window is only moved to the frame's top left and keeps its own size, even where
    // the frame was bounded smaller.
    const bool fixed = window.minimumSize() == window.maximumSize();
    window.setGeometry(fixed ? QRect(frame.topLeft(), window.size()) : frame);
}

}  // namespace qm::widgets
