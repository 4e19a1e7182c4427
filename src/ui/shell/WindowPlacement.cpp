/*
 * Restores a window's saved frame and the sizes of its named splitters when it is installed, then
 * keeps them current in the user defaults. The constructor wires two timers and an event filter,
 * then calls restore. restore reads the geometry record and either fits a kept frame onto today's
 * screens or places a first frame centred on the window's screen, recording the result in placed_.
 * On the next Show, framing_ polls until the window manager has added a frame; if the window has
 * not moved by then, it is refitted to its screen. Moves, resizes and splitter drags restart the
 * single-shot later_ timer, so save runs once after they stop, while hide and close save at once.
 * restoring_ keeps the object's own geometry and splitter changes from scheduling saves.
 */
#include "ui/shell/WindowPlacement.h"

#include <QDataStream>
#include <QEvent>
#include <QResizeEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QWidget>

#include <algorithm>

#include "app/core/UserDefaults.h"
#include "ui/shell/ScreenFit.h"
#include "ui/widgets/ScreenRoom.h"

namespace qm {

namespace {

// The quiet time after the last move, resize or splitter drag before save writes.
constexpr int kSaveDelayMs = 500;
// framing_ checks every 50 ms and gives up after 40 checks, so it waits about two seconds at most.
constexpr int kFramingPollMs = 50;
constexpr int kFramingPolls = 40;

// Joins the sizes with commas and no trailing comma: {200, 0, 350} gives "200,0,350".
QByteArray sizesText(const QList<int>& sizes) {
    QByteArray text;
    for (int s : sizes) text += (text.isEmpty() ? "" : ",") + QByteArray::number(s);
    return text;
}

// Any part that is not an integer, or is negative, empties the whole result: "200,x" and "" both
// give {}. restoreSplitter then rejects it because the count does not match.
QList<int> sizesOf(const QByteArray& text) {
    QList<int> sizes;
    for (const QByteArray& part : text.split(',')) {
        bool ok = false;
        const int s = part.toInt(&ok);
        if (!ok || s < 0) return {};
        sizes << s;
    }
    return sizes;
}

// The splitters whose sizes are kept: those with an object name.
QList<QSplitter*> namedSplitters(const QWidget& window) {
    // findChildren searches recursively, so nested splitters are included; an unnamed splitter is
    // neither restored nor saved.
    QList<QSplitter*> named;
    for (QSplitter* splitter : window.findChildren<QSplitter*>())
        if (!splitter->objectName().isEmpty()) named << splitter;
    return named;
}

// Where and how a window was when it was saved, read from the record
// QWidget::saveGeometry writes (magic, version, frame and normal geometry,
// screen, maximised, full screen, ...): its own check of the screen refuses
// a record from a screen of another width, which a laptop taken off its
// monitor has.
struct SavedFrame {
    QRect normal;
    Qt::WindowStates states;
};

std::optional<SavedFrame> savedFrame(const QByteArray& record) {
    QDataStream in(record);
    // A fixed stream version, so the rects and integers decode the same whatever the current
    // default is.
    in.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0, minor = 0;
    QRect frame, normal;
    qint32 screen = 0;
    quint8 maximized = 0, fullScreen = 0;
    in >> magic >> major >> minor >> frame >> normal >> screen >> maximized >> fullScreen;
    // A short or damaged record fails the stream status; a wrong magic, a major version outside 1
    // to 3, or an invalid normal rect also yields nothing, and restore then falls back to a first
    // placement. The frame and screen fields are read only to reach the flags after them.
    if (in.status() != QDataStream::Ok || magic != 0x1D9D0CB || major < 1 || major > 3 || !normal.isValid()) return {};
    Qt::WindowStates states;
    if (maximized) states |= Qt::WindowMaximized;
    if (fullScreen) states |= Qt::WindowFullScreen;
    return SavedFrame{normal, states};
}

}  // namespace

// The constructor parents the object to window, so the window owns and deletes it.
WindowPlacement* WindowPlacement::install(QWidget& window, UserDefaults& defaults, const QString& id,
                                          std::optional<QSize> firstSize) {
    return new WindowPlacement(window, defaults, id, firstSize);
}

WindowPlacement::WindowPlacement(QWidget& window, UserDefaults& defaults, const QString& id,
                                 std::optional<QSize> firstSize)
    : QObject(&window), window_(window), defaults_(defaults), id_(id), firstSize_(firstSize) {
    later_.setSingleShot(true);
    later_.setInterval(kSaveDelayMs);
    connect(&later_, &QTimer::timeout, this, &WindowPlacement::save);
    // Placed before the window manager framed it, with a guess of its frame:
    // once framed, inside the screen with the frame it has, unless it was
    // moved since. The frame comes without an event of its own.
    framing_.setInterval(kFramingPollMs);
    // polls is captured by value and the lambda is mutable, so the count survives between timer
    // ticks.
    connect(&framing_, &QTimer::timeout, this, [this, polls = 0]() mutable {
        // The window counts as framed once Qt reports a frame geometry that differs from its
        // client geometry.
        const bool framed = window_.frameGeometry() != window_.geometry();
        if (!framed && ++polls < kFramingPolls) return;
        framing_.stop();
        // Refits only while the geometry is still exactly what restore set; a frame the user has
        // moved or resized since is left alone. A timeout without a frame also skips the refit.
        if (framed && window_.geometry() == placed_) {
            // What the content may ask for follows the frame it now has.
            for (ScreenFitArea* area : window_.findChildren<ScreenFitArea*>()) area->updateGeometry();
            // Activating the layout applies the grown minimum before keepOnItsScreen reads
            // minimumSize.
            if (QLayout* layout = window_.layout()) layout->activate();
            keepOnItsScreen();
        }
        // Cleared on every outcome, so later Show events do not poll again (eventFilter checks
        // placed_.isValid()).
        placed_ = QRect();
    });
    window.installEventFilter(this);
    for (QSplitter* splitter : namedSplitters(window)) watchSplitter(splitter);
    // Runs after the filter is installed; restoring_ stops the Move and Resize events that
    // setGeometry sends from scheduling a save.
    restore();
}

QRect WindowPlacement::firstFrame(const QRect& screen, QSize minimum, QSize preferred, int titleBar) {
    // Example: a 1920x1080 screen, preferred 800x600 and minimum 1400x500 give 1280x720, then
    // 1400x720 after expanding, which is then centred on the screen.
    const QSize twoThirds(screen.width() * 2 / 3, screen.height() * 2 / 3);
    return widgets::centredOnScreen(screen, twoThirds.expandedTo(preferred).expandedTo(minimum), titleBar);
}

void WindowPlacement::restore() {
    restoring_ = true;
    const auto record = defaults_.data(QStringLiteral("window.%1.geometry").arg(id_));
    if (const auto saved = record ? savedFrame(*record) : std::nullopt) {
        // keepOnScreen returns early for a maximised window, so the normal frame is fitted before
        // the saved state is applied; a maximised record still gets a normal frame that fits the
        // screens.
        window_.setGeometry(saved->normal);
        keepOnScreen();
        window_.setWindowState(saved->states);
    } else if (const QScreen* screen = widgets::screenOf(window_)) {
        const QRect available = screen->availableGeometry();
        const int titleBar = widgets::frameMargins(window_).top();
        const QSize least = window_.minimumSize();
        window_.setGeometry(firstSize_ ? widgets::centredOnScreen(available, firstSize_->expandedTo(least), titleBar)
                                       : firstFrame(available, least, window_.sizeHint(), titleBar));
    } else if (firstSize_) {
        window_.resize(*firstSize_);
    }
    // framing_ compares against this after Show to tell whether the window was moved since.
    placed_ = window_.geometry();
    for (QSplitter* splitter : namedSplitters(window_)) restoreSplitter(splitter);
    restoring_ = false;
}

QRect WindowPlacement::insideScreens(const QRect& frame, const QList<QRect>& screens, QSize minimum, int titleBar) {
    // With its title bar, which the window manager puts above the frame.
    const QRect whole = frame.adjusted(0, -titleBar, 0, 0);
    QRegion area;
    for (const QRect& screen : screens) area += screen;
    // The frame is unchanged when there are no screens, or when it and its title bar lie within
    // the union, even across two adjacent screens.
    if (area.isEmpty() || QRegion(whole).subtracted(area).isEmpty()) return frame;
    QRect screen = screens.front();
    qint64 most = -1;
    for (const QRect& candidate : screens) {
        const QRect shared = candidate.intersected(whole);
        // 64-bit area, so a large width times height cannot overflow. Because the comparison is
        // strict, ties keep the earlier screen; with no overlap at all, the first screen (area 0 >
        // -1) is chosen.
        const qint64 size = shared.isEmpty() ? 0 : static_cast<qint64>(shared.width()) * shared.height();
        if (size > most) {
            most = size;
            screen = candidate;
        }
    }
    const QRect room = screen.adjusted(0, titleBar, 0, 0);
    // The size is capped to the room and then raised to minimum, so a minimum larger than the room
    // wins and the frame stays larger.
    QRect inside(frame.topLeft(), frame.size().boundedTo(room.size()).expandedTo(minimum));
    // Right and bottom are clamped first, then left and top, so a frame wider than the room ends
    // up aligned to the room's top-left. Example: on 1920x1080 with titleBar 30, (1800,900
    // 400x300) moves to (1520,780).
    if (inside.right() > room.right()) inside.moveRight(room.right());
    if (inside.bottom() > room.bottom()) inside.moveBottom(room.bottom());
    if (inside.left() < room.left()) inside.moveLeft(room.left());
    if (inside.top() < room.top()) inside.moveTop(room.top());
    return inside;
}

void WindowPlacement::keepOnScreen() {
    // A maximised or full-screen window is the window manager's to place.
    if (window_.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    QList<QRect> screens;
    // Each screen's available geometry, without the panels and taskbars the desktop reserves.
    for (const QScreen* screen : QGuiApplication::screens()) screens << screen->availableGeometry();
    if (screens.isEmpty()) return;
    const int titleBar = widgets::frameMargins(window_).top();
    const QRect frame = window_.geometry();
    const QRect inside = insideScreens(frame, screens, window_.minimumSize(), titleBar);
    if (inside != frame) window_.setGeometry(inside);
}

void WindowPlacement::keepOnItsScreen() {
    if (window_.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    const QRect room = widgets::screenRoom(window_);
    if (room.isEmpty()) return;
    const QRect frame = window_.geometry();
    // Only the single room, with no title bar allowance, and only when the room is not empty.
    const QRect inside = insideScreens(frame, {room}, window_.minimumSize(), 0);
    if (inside != frame) window_.setGeometry(inside);
}

QString WindowPlacement::splitterKey(const QSplitter* splitter, int panes) const {
    // Example: id "main", splitter "body" with 3 panes gives "window.main.splitter.body.3", so
    // each pane count keeps its own sizes.
    return QStringLiteral("window.%1.splitter.%2.%3").arg(id_, splitter->objectName()).arg(panes);
}

void WindowPlacement::restoreSplitter(QSplitter* splitter) {
    const auto stored = defaults_.data(splitterKey(splitter, splitter->count()));
    if (!stored) return;
    const QList<int> sizes = sizesOf(*stored);
    // Sizes stored for another number of panes, or unparsable ones, are ignored.
    if (sizes.size() != splitter->count()) return;
    // The splitterMoved handler ignores changes while restoring_ is set.
    restoring_ = true;
    splitter->setSizes(sizes);
    restoring_ = false;
}

void WindowPlacement::watchSplitter(QSplitter* splitter) {
    connect(splitter, &QSplitter::splitterMoved, this, [this] {
        if (!restoring_) later_.start();
    });
    // The filter sees ChildAdded, the moment a pane joins.
    splitter->installEventFilter(this);
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_) {
        switch (event->type()) {
            case QEvent::Resize:
                // Grown to a minimum that grew (the inspector's column came):
                // back inside the screen it is on.
                if (const QSize before = static_cast<QResizeEvent*>(event)->oldSize();
                    !restoring_ && window_.isVisible() && before.isValid() &&
                    (before.width() < window_.minimumWidth() || before.height() < window_.minimumHeight()))
                    keepOnItsScreen();
                // A resize also schedules a save, as a move does.
                [[fallthrough]];
            case QEvent::Move:
                if (!restoring_ && window_.isVisible()) later_.start();
                break;
            case QEvent::Show:
                // Starts only while placed_ is set, that is, on the shows before the first framing
                // has finished.
                if (placed_.isValid()) framing_.start();
                break;
            case QEvent::Hide:
            case QEvent::Close:
                // save stops later_ itself, so a pending delayed save does not write again.
                save();
                break;
            default:
                break;
        }
    } else if (auto* splitter = qobject_cast<QSplitter*>(watched); splitter && event->type() == QEvent::ChildAdded) {
        // A pane that comes (the inspector) takes the width it had, once
        // its owner has given it a first one.
        QPointer<QSplitter> guard(splitter);
        // Deferred to the event loop so the new pane has been inserted and the count picks the
        // right key; the QPointer is null if the splitter was deleted in between.
        QTimer::singleShot(0, this, [this, guard] {
            if (guard) restoreSplitter(guard);
        });
    }
    // Events are only observed, never consumed.
    return QObject::eventFilter(watched, event);
}

void WindowPlacement::save() {
    later_.stop();
    // Writes nothing for a hidden window that has no size yet.
    if (!window_.isVisible() && window_.size().isEmpty()) return;
    defaults_.setData(QStringLiteral("window.%1.geometry").arg(id_), window_.saveGeometry());
    for (QSplitter* splitter : namedSplitters(window_)) {
        QList<int> sizes = splitter->sizes();
        // A hidden pane is 0 wide: nothing worth keeping.
        if (std::any_of(sizes.begin(), sizes.end(), [](int s) { return s <= 0; })) continue;
        defaults_.setData(splitterKey(splitter, splitter->count()), sizesText(sizes));
    }
}

}  // namespace qm
