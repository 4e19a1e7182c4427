// Where the floating panel goes for the file manager's window (pure, in
// bottom-left coordinates), and when the controller shows, moves and hides
// it (on the offscreen platform).
#include "ui/shell/HUDController.h"
#include "ui/shell/HUDPanel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>

using namespace qm;

namespace {

// A 1920 x 1080 screen whose lowest 40 points are taken by a panel bar.
const HUDController::Screen kScreen{{0, 0, 1920, 1080}, {0, 40, 1920, 1040}};

// Looks up placement against the single screen, giving it as both the list and the main screen;
// `.value()` throws if no placement comes back, so each case here must land somewhere.
DesktopRect place(const DesktopRect& window, bool ambisonic = false) {
    return HUDController::placement(window, ambisonic, {kScreen}, kScreen).value();
}

}  // namespace

TEST(HUDPlacement, IsAtLeast600WideAndKeptOnTheVisibleScreen) {
    // Panel height is 168 and it sits 2 below the window's lower edge: 500 - 2 - 168 = 330, with
    // the width raised from 500 to 600.
    EXPECT_EQ(place({100, 500, 500, 300}), (DesktopRect{100, 330, 600, 168})) << "500 wide: 600 at its left edge";
    // A 600-wide panel from x 1500 would end at 2100, past 1920, so it is moved to 1920 - 600 =
    // 1320.
    EXPECT_EQ(place({1500, 500, 500, 300}), (DesktopRect{1320, 330, 600, 168})) << "shifted left to end at the edge";
    EXPECT_EQ(place({300, 500, 900, 300}), (DesktopRect{300, 330, 900, 168})) << "as wide as a wider window";
    EXPECT_EQ(place({-80, 500, 2400, 300}), (DesktopRect{0, 330, 1920, 168}))
        << "wider than the screen: the screen's width at its left edge";
    EXPECT_EQ(place({-200, 500, 500, 300}).x, 0) << "a window hanging off the left edge";
}

TEST(HUDPlacement, GoesBelowTheWindowOnlyWhenThereIsRoom) {
    // The window's lower edge at 240 leaves 200 points above the visible bottom of 40, enough for
    // 2 + 168, so y = 240 - 2 - 168 = 70.
    EXPECT_EQ(place({100, 40 + 200, 800, 400}), (DesktopRect{100, 40 + 30, 800, 168})) << "2 points below";
    EXPECT_EQ(place({100, 40 + 170, 800, 400}).y, 40) << "170 points are exactly enough";
    // 169 points are fewer than 2 + 168, so the panel moves up inside the window: 209 + 6 = 215.
    EXPECT_EQ(place({100, 40 + 169, 800, 400}).y, 40 + 169 + 6) << "one short: over the window, 6 above its edge";
    EXPECT_EQ(place({100, 40 + 150, 800, 400}), (DesktopRect{100, 40 + 156, 800, 168}));

    // The Ambisonics panel is 204 high and needs 204 + 2 = 206 points below the window; with 200
    // it goes over the window at 240 + 6.
    EXPECT_EQ(place({100, 40 + 206, 800, 400}, true), (DesktopRect{100, 40, 800, 204})) << "Ambisonics: 206 needed";
    EXPECT_EQ(place({100, 40 + 200, 800, 400}, true), (DesktopRect{100, 40 + 206, 800, 204}));
}

// Left and bottom edges round down and right and top edges round up, so the width becomes 801 -
// 100 = 701 and the height 299 - 130 = 169.
TEST(HUDPlacement, MovesEdgesOutwardToWholePoints) {
    // x 100.4 .. 800.6, bottom 130.6 .. top 298.6
    EXPECT_EQ(place({100.4, 300.6, 700.2, 400}), (DesktopRect{100, 130, 701, 169}));
}

TEST(HUDPlacement, UsesTheFirstScreenTheWindowMeetsElseTheMainOne) {
    const HUDController::Screen right{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}};
    const auto onRight = HUDController::placement({3000, 500, 500, 300}, false, {kScreen, right}, kScreen);
    EXPECT_EQ(onRight, (DesktopRect{2600, 330, 600, 168})) << "kept on the second screen";
    // A window from 1800 to 2100 meets both screens; the first in the list wins and the panel is
    // clamped to end at 1920.
    const auto between = HUDController::placement({1800, 500, 300, 300}, false, {kScreen, right}, kScreen);
    EXPECT_EQ(between, (DesktopRect{1320, 330, 600, 168})) << "the first screen in the list that it meets";
    // Off every screen, the main screen passed last is used: x 5000 is pulled back to 3200 - 600 =
    // 2600.
    const auto nowhere = HUDController::placement({5000, 500, 500, 300}, false, {kScreen, right}, right);
    EXPECT_EQ(nowhere, (DesktopRect{2600, 330, 600, 168})) << "off every screen: the main one";
    EXPECT_FALSE(HUDController::placement({5000, 500, 500, 300}, false, {kScreen}, std::nullopt))
        << "no screen at all";
}

TEST(HUDPlacement, AtTwiceTheScaleTheFileManagersDevicePixelsAreHalvedFromItsScreensCorner) {
    // Two screens of 2560 x 1600 device pixels side by side at 2x: 1280 x
    // 800 points each, a 20-point bar at the bottom; the right one's corner
    // stays at x 2560, as the toolkit keeps it.
    const HUDController::Screen left{{0, 0, 1280, 800}, {0, 20, 1280, 780}, 2};
    // The right screen's frame starts at 2560, the device-pixel position of its corner, not at the
    // 1280 points of the left screen's width.
    const HUDController::Screen right{{2560, 0, 1280, 800}, {2560, 20, 1280, 780}, 2};
    const auto place = [&](const DesktopRect& device) {
        // logicalFrame turns the file manager's device-pixel rectangle into points before the
        // placement is worked out.
        const auto window = HUDController::logicalFrame(device, {left, right}, 800, 1600);
        return HUDController::placement(window, false, {left, right}, left).value();
    };
    // A 1600 x 900 window 300 device pixels from the top: 800 x 450 points
    // whose lower edge is 200 points above the screen's.
    EXPECT_EQ(place({200, 1600 - 300 - 900, 1600, 900}), (DesktopRect{100, 200 - 2 - 168, 800, 168}));
    // x 2760 is 200 device pixels past the corner at 2560, so 100 points past it; y 400 halves to
    // 200, giving 200 - 2 - 168 = 30.
    EXPECT_EQ(place({2560 + 200, 400, 1600, 900}), (DesktopRect{2560 + 100, 30, 800, 168})) << "on the right";
}

namespace {

// The panel's frame the controller should give, in the toolkit's top-left
// coordinates.
QRect expectedFrame(const DesktopRect& window, bool ambisonic) {
    // currentScreens fills `main` with the main screen, and `.value()` below needs at least one
    // screen to be present.
    std::optional<HUDController::Screen> main;
    const auto screens = HUDController::currentScreens(&main);
    const auto frame = HUDController::placement(window, ambisonic, screens, main).value();
    // The main screen's top edge in bottom-left coordinates; the panel's top-left y is this minus
    // the panel's top, since the axis is flipped.
    const double height = main->frame.y + main->frame.height;
    return QRect(int(frame.x), int(height - frame.y - frame.height), int(frame.width), int(frame.height));
}

}  // namespace

TEST(HUDController, ShowsFollowsAndHidesWithTheFileManager) {
    HUDController controller;
    HUDPanel& panel = controller.panel();
    EXPECT_FALSE(panel.isVisible());
    // Before any update the panel keeps its built size of 720 x 170 and stays hidden.
    EXPECT_EQ(panel.size(), QSize(720, 170));

    const DesktopRect window{60, 300, 500, 250};
    controller.update(true, window);
    ASSERT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.geometry(), expectedFrame(window, false));

    // Becoming inactive, or active with no window, hides the panel each time.
    controller.update(false, std::nullopt);
    EXPECT_FALSE(panel.isVisible()) << "another application came to the front";
    controller.update(true, std::nullopt);
    EXPECT_FALSE(panel.isVisible()) << "the file manager has no window that counts";

    // After setEnabled(false) no mix of active and inactive updates brings the panel back.
    controller.update(true, window);
    controller.update(false, DesktopRect{0, 0, 10, 10});
    controller.setEnabled(false);
    controller.update(true, std::nullopt);
    controller.update(false, std::nullopt);
    EXPECT_FALSE(panel.isVisible());
}

TEST(HUDController, TheSettingHidesAtOnceAndShowsAgainAtTheLastFrame) {
    HUDController controller;
    const DesktopRect window{60, 300, 700, 250};
    controller.update(true, window);
    controller.update(false, std::nullopt);
    controller.update(true, std::nullopt);
    // Had this rectangle been kept, re-enabling would place the panel for it instead of for
    // `window`.
    controller.update(false, DesktopRect{999, 999, 10, 10});  // not stored while inactive
    controller.setEnabled(false);
    EXPECT_FALSE(controller.enabled());
    controller.update(true, window);
    EXPECT_FALSE(controller.panel().isVisible()) << "off stays off";
    // Re-enabling shows the panel again at once, placed for the last window kept while active.
    controller.setEnabled(true);
    ASSERT_TRUE(controller.panel().isVisible());
    EXPECT_EQ(controller.panel().geometry(), expectedFrame(window, false));
}

TEST(HUDController, GrowsForAnAmbisonicsFileOncePlayerChangesAreMade) {
    HUDController controller;
    bool ambisonic = false;
    controller.setIsAmbisonic([&] { return ambisonic; });
    const DesktopRect window{60, 400, 700, 250};
    controller.update(true, window);
    EXPECT_EQ(controller.panel().height(), 168);

    ambisonic = true;
    // playerChanged only schedules the new placement; the height changes once queued events are
    // processed.
    controller.playerChanged();
    EXPECT_EQ(controller.panel().height(), 168) << "the change is announced before it is made";
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.panel().geometry(), expectedFrame(window, true));
    EXPECT_EQ(controller.panel().height(), 204);

    // An empty query is read as not Ambisonics, so the panel goes back to 168.
    controller.setIsAmbisonic({});
    controller.playerChanged();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.panel().height(), 168) << "no query: not Ambisonics";
}

TEST(HUDPanel, HostsItsContentInsideTheMargins) {
    HUDPanel panel;
    auto* content = new QWidget;
    panel.setContent(content);
    panel.resize(720, 170);
    panel.present();
    QCoreApplication::processEvents();
    // The content sits 12 in from each side and 9 from top and bottom: 720 - 24 by 170 - 18.
    EXPECT_EQ(content->geometry(), QRect(12, 9, 720 - 24, 170 - 18));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));

    // The QPointer clears itself when the widget it tracks is deleted, which shows that setContent
    // deleted the old content.
    QPointer<QWidget> old = content;
    panel.setContent(new QWidget);
    EXPECT_TRUE(old.isNull()) << "the replaced content goes";
}
