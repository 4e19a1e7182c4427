/*
 * Wraps the content in a holder widget inside a resizable scroll area whose size hints report what
 * the content needs. The minimum is bounded by the screen's room less a shown menu bar. A layout
 * request on the viewport and a change of the window's screen both call updateGeometry, so the
 * window asks for the hints again.
 */
#include "ui/shell/ScreenFit.h"

#include <QEvent>
#include <QMainWindow>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "ui/widgets/ScreenRoom.h"

namespace qm {

ScreenFitArea::ScreenFitArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("screenFit"));
    setFrameShape(QFrame::NoFrame);
    // The holder grows with the viewport, so a scroll bar appears only when the viewport is
    // smaller than the content's minimum.
    setWidgetResizable(true);
    // Held by a plain widget's layout, which gives the content what it asks
    // for, its height for its width among it.
    auto* holder = new QWidget(this);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    setWidget(holder);
    // A change of what the content needs reaches the viewport, its parent.
    viewport()->installEventFilter(this);
}

QSize ScreenFitArea::contentMinimum() const {
    const QWidget* content = widget();
    // Takes the larger of the explicit minimum and the hint; returns an empty QSize without
    // content.
    return content ? content->minimumSize().expandedTo(content->minimumSizeHint()) : QSize();
}

QSize ScreenFitArea::sizeHint() const {
    const QWidget* content = widget();
    return content ? content->sizeHint().expandedTo(contentMinimum()) : QScrollArea::sizeHint();
}

QSize ScreenFitArea::minimumSizeHint() const {
    const QRect room = widgets::screenRoom(*window());
    // Without known screen room, the content's minimum is not bounded.
    if (room.isEmpty()) return contentMinimum();
    QSize around(0, 0);
    const auto* main = qobject_cast<const QMainWindow*>(window());
    // Example: room 1280 x 752, a menu bar 24 tall and a content minimum of 860 x 900 give 860 x
    // 728.
    if (main && main->menuWidget() && !main->menuWidget()->isHidden())
        around.rheight() += main->menuWidget()->sizeHint().height();
    return contentMinimum().boundedTo(room.size() - around);
}

bool ScreenFitArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == viewport() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

void ScreenFitArea::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // A window handle exists only once the native window is made; the flag keeps this to a single
    // connection.
    if (watchingScreen_ || !window()->windowHandle()) return;
    watchingScreen_ = true;
    connect(window()->windowHandle(), &QWindow::screenChanged, this, [this] { updateGeometry(); });
}

}  // namespace qm
