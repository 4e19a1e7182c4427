// Where a top-level window may lie on its screen: the screen's available
// area (its panels and docks left out) less the frame the window manager
// puts around the window (the title bar above it, the borders), measured
// once the window is framed, else a title bar of the style's height. Sizes
// and places here are the window's own (its frame left out), in logical
// pixels. Main thread only.
#pragma once

#include <QMargins>
#include <QRect>

class QScreen;
class QWidget;

namespace qm::widgets {

// The screen a window is on, else the primary screen (null without one).
const QScreen* screenOf(const QWidget& window);
// The window manager's frame around a top-level window.
QMargins frameMargins(const QWidget& window);
// The room a window has on `screen` (its own screen when null, else the
// primary screen); empty without a screen.
QRect screenRoom(const QWidget& window, const QScreen* screen = nullptr);
// A frame of `size`, no larger than the screen has room for, centred on the
// screen's `available` area with its title bar `titleBar` high on it.
QRect centredOnScreen(const QRect& available, QSize size, int titleBar);
// Places a window that is about to be shown centred on `screen` (the
// primary screen when null), no larger than the room there (a window of
// fixed size keeps its size).
void centreOnScreen(QWidget& window, const QScreen* screen);

}  // namespace qm::widgets
