/*
 * Keeps a widget's minimum size at a floor, raised to what its layout needs and recomputed on each
 * layout request and show. ContentMinimum is the widget's child, so the widget deletes it, and its
 * first update runs in the constructor.
 */
#include "ui/widgets/ContentMinimum.h"

#include <QEvent>
#include <QLayout>
#include <QWidget>

#include <algorithm>

#include "ui/widgets/ScreenRoom.h"

namespace qm::widgets {

namespace {

class ContentMinimum : public QObject {
public:
    ContentMinimum(QWidget& widget, QSize floor, Floor kind)
        : QObject(&widget), widget_(widget), floor_(floor), kind_(kind) {
        widget.installEventFilter(this);
        update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &widget_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
            update();
        return QObject::eventFilter(watched, event);
    }

private:
    void update() {
        QSize least = floor_;
        // With withinScreen, the floor is capped to the room's size; an empty room leaves the
        // floor as it is.
        if (const QRect room = screenRoom(*widget_.window()); kind_ == Floor::withinScreen && !room.isEmpty())
            least = least.boundedTo(room.size());
        if (QLayout* layout = widget_.layout()) {
            // The layout's own minimum can still raise the result past the room.
            least = least.expandedTo(layout->totalMinimumSize());
            if (layout->hasHeightForWidth())
                least.setHeight(std::max(least.height(), layout->totalHeightForWidth(least.width())));
        }
        // Compares first, so an unchanged minimum is not set again.
        if (widget_.minimumSize() != least) widget_.setMinimumSize(least);
    }

    QWidget& widget_;
    QSize floor_;
    Floor kind_;
};

}  // namespace

void keepMinimumForContent(QWidget& widget, QSize floor, Floor kind) { new ContentMinimum(widget, floor, kind); }

}  // namespace qm::widgets
