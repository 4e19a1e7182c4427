/*
 * Keeps the tracker's last front-window frame and the enabled and active flags, and reposition
 * turns them into the panel's geometry. It reads the screens in bottom-left coordinates, brings
 * the device-pixel frame into logical pixels, computes the panel frame with placement, then flips
 * that frame to top-left and applies it. hostPlayer puts a PlayerView into the panel and routes
 * the player's changes to a queued reposition.
 */
#include "ui/shell/HUDController.h"

#include "ui/shell/HUDPanel.h"

#include "app/player/PlayerModel.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// Empty rectangles never meet, and the comparisons are strict, so edges that only touch do not
// count: a at x 0 width 100 and b at x 100 give 100 < 100, which is false.
bool intersects(const DesktopRect& a, const DesktopRect& b) {
    return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.x < b.x + b.width &&
           b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Edges outward to whole points.
DesktopRect integral(const DesktopRect& r) {
    // Example: x 10.4 and width 600.2 give left 10 and right ceil(610.6) = 611, so the width
    // becomes 601.
    const double left = std::floor(r.x), bottom = std::floor(r.y);
    const double right = std::ceil(r.x + r.width), top = std::ceil(r.y + r.height);
    return {left, bottom, right - left, top - bottom};
}

// Logical pixels; 0 when there is no primary screen.
double primaryHeight() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().height() : 0;
}

// The H of the tracker's frames: the primary screen's height in X11's pixels.
double primaryDeviceHeight() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().height() * primary->devicePixelRatio() : 0;
}

// Flips a top-left rectangle over the screen height: with height 1080, a rectangle at y 0 that is
// 40 tall lands at y 1040.
DesktopRect bottomLeft(const QRect& r, double screenHeight) {
    return {double(r.x()), screenHeight - r.y() - r.height(), double(r.width()), double(r.height())};
}

}  // namespace

// The panel is a top-level window with no Qt parent, so the controller deletes it itself in the
// destructor.
HUDController::HUDController(DesktopWindows* windows, QObject* parent)
    : QObject(parent), panel_(new HUDPanel(windows)) {}

HUDController::~HUDController() { delete panel_; }

PlayerView& HUDController::hostPlayer(PlayerModel& player, SettingsStore& settings, EditorModel* editor,
                                      PlayerView::WindowOpener openWindow) {
    // setContent hands the view to the panel and deletes the previous content.
    auto* view = new PlayerView(WaveformView::Style::hud, player, settings, editor, std::move(openWindow));
    panel_->setContent(view);
    PlayerModel* p = &player;
    // The query reads the player's source each time it is asked, so the height follows whatever is
    // loaded.
    setIsAmbisonic([p] {
        const auto source = p->source();
        return source && source->isAmbisonic();
    });
    // Drops the connections of any earlier hosted player so that only the current one triggers
    // placement.
    for (const auto& c : playerConnections_) disconnect(c);
    playerConnections_.clear();
    for (auto signal : {&PlayerModel::infoChanged, &PlayerModel::formatOverrideChanged})
        playerConnections_.push_back(connect(&player, signal, this, &HUDController::playerChanged));
    return *view;
}

void HUDController::setEnabled(bool enabled) {
    enabled_ = enabled;
    reposition();
}

void HUDController::update(bool active, const std::optional<DesktopRect>& window) {
    active_ = active;
    // Only an active update replaces the stored frame; an inactive one keeps it while reposition
    // hides the panel.
    if (active) lastWindow_ = window;
    reposition();
}

void HUDController::setIsAmbisonic(std::function<bool()> query) {
    // A null query falls back to false, so reposition can call isAmbisonic_ without a check.
    isAmbisonic_ = query ? std::move(query) : [] { return false; };
}

// Queued so that reposition runs after the player has applied its change and sees the new source.
void HUDController::playerChanged() {
    // The player announces a change before making it.
    QMetaObject::invokeMethod(this, &HUDController::reposition, Qt::QueuedConnection);
}

std::optional<DesktopRect> HUDController::placement(const DesktopRect& window, bool ambisonic,
                                                    const std::vector<Screen>& screens,
                                                    const std::optional<Screen>& mainScreen) {
    // The first screen in list order whose frame meets the window wins.
    const auto found = std::find_if(screens.begin(), screens.end(),
                                    [&](const Screen& screen) { return intersects(screen.frame, window); });
    std::optional<Screen> screen = found != screens.end() ? std::optional<Screen>(*found) : mainScreen;
    if (!screen) return std::nullopt;
    const DesktopRect& visible = screen->visible;

    // A window 400 wide on a visible width of 1920 gives 600; on a visible width of 500 it gives
    // 500.
    const double w = std::min(std::max(window.width, kMinimumWidth), visible.width);
    double x = window.x;
    // w never exceeds the visible width, so after both clamps the panel lies fully inside it
    // horizontally: visible x 0, width 1920, window x 1500, w 600 gives x 1320.
    if (x + w > visible.x + visible.width) x = visible.x + visible.width - w;
    if (x < visible.x) x = visible.x;
    const double h = ambisonic ? kAmbisonicHeight : kHeight;
    // Bottom-left coordinates put the panel below the window: window y 300 and h 168 give y 130.
    // With visible y 50 and window y 100, y would be -70, so it becomes 106.
    double y = window.y - h - kGapBelow;
    if (y < visible.y) y = window.y + kOverlapAbove;
    return integral({x, y, w, h});
}

DesktopRect HUDController::logicalFrame(const DesktopRect& device, const std::vector<Screen>& screens, double height,
                                       double deviceHeight) {
    // Without screens, the frame is returned unchanged, still in device pixels.
    if (screens.empty()) return device;
    // Top-left coordinates, where a screen's corner has the same numbers in
    // device and in logical pixels.
    const double top = deviceHeight - device.y - device.height;
    // A screen's top edge in top-left coordinates, which is the same number in device and logical
    // pixels.
    const auto corner = [height](const Screen& s) { return height - s.frame.y - s.frame.height; };
    const auto found = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) {
        // The screen's extent in device pixels, measured from its unmoved corner.
        return intersects({s.frame.x, corner(s), s.frame.width * s.ratio, s.frame.height * s.ratio},
                          {device.x, top, device.width, device.height});
    });
    const Screen& on = found != screens.end() ? *found : screens.front();
    // A non-positive ratio is treated as 1.
    const double ratio = on.ratio > 0 ? on.ratio : 1;
    const double w = device.width / ratio, h = device.height / ratio;
    // Example: screen x 1920 at ratio 2 and device x 2920 give 1920 + 1000 / 2 = 2420.
    const double x = on.frame.x + (device.x - on.frame.x) / ratio;
    // Shrinks the top towards the screen's corner, then turns it back to bottom-left over the
    // logical height.
    const double y = height - (corner(on) + (top - corner(on)) / ratio) - h;
    return {x, y, w, h};
}

std::vector<HUDController::Screen> HUDController::currentScreens(std::optional<Screen>* mainScreen) {
    const double height = primaryHeight();
    std::vector<Screen> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        screens.push_back({bottomLeft(screen->geometry(), height), bottomLeft(screen->availableGeometry(), height),
                           screen->devicePixelRatio()});
    }
    if (mainScreen) {
        // Reset first, so a missing primary screen leaves the main screen empty.
        mainScreen->reset();
        if (const QScreen* primary = QGuiApplication::primaryScreen()) {
            *mainScreen = Screen{bottomLeft(primary->geometry(), height), bottomLeft(primary->availableGeometry(), height),
                                 primary->devicePixelRatio()};
        }
    }
    return screens;
}

void HUDController::reposition() {
    // Missing any of the three conditions hides the panel.
    if (!enabled_ || !active_ || !lastWindow_) {
        if (panel_->isVisible()) panel_->hide();
        return;
    }
    std::optional<Screen> mainScreen;
    const auto screens = currentScreens(&mainScreen);
    const double height = primaryHeight();
    const auto window = logicalFrame(*lastWindow_, screens, height, primaryDeviceHeight());
    const auto frame = placement(window, isAmbisonic_(), screens, mainScreen);
    if (!frame) return;  // no screen at all: the panel stays where it was
    // With H 1080, a frame at y 130 that is 168 tall gets a top of 1080 - 130 - 168 = 782; the
    // values are already whole, so int loses nothing.
    const QRect target(int(frame->x), int(height - frame->y - frame->height), int(frame->width),
                       int(frame->height));
    // The panel is only moved and repainted when its geometry actually changes.
    if (panel_->geometry() != target) {
        panel_->setGeometry(target);
        panel_->update();
    }
    // present returns at once when the panel is already visible.
    panel_->present();
}

}  // namespace qm
